/*
 * Turns 16-bit PCM into Codec 2 packets and back through the codec2 library. On the transmit side,
 * fed PCM gathers in the inherited cache until extract finds a whole packet's worth, converts it
 * to 8000 Hz mono, encodes it block by block and packs the bits. The decoder cuts a payload into
 * frames of bits, decodes them one after another into the caller's buffer and lets finishDecode
 * convert the result in place. Each side owns a library state that exists between start and stop;
 * without it extract and decode return 0.
 */
#include "tavric/audio/codec/Codec2Codec.h"

#include <algorithm>

#include <codec2/codec2.h>

#include "shared/base/Logger.h"

namespace
{
    constexpr const char* kEncoderTag = "Codec2Encoder";
    constexpr const char* kDecoderTag = "Codec2Decoder";
    constexpr uint16_t kDefaultBlockCount = 4;

    struct _RateRow_t
    {
        int bitRate;
        int mode;
        int ms;
    };
    // ms has to agree with the frame length the library uses for the mode: start paces packets by
    // it, while extract counts samples by codec2_samples_per_frame. A 20 ms row goes with 160
    // samples at 8000 Hz, a 40 ms row with 320.
    constexpr _RateRow_t kRates[] = {{3200, CODEC2_MODE_3200, 20}, {2400, CODEC2_MODE_2400, 20},
                                     {1600, CODEC2_MODE_1600, 40}, {1400, CODEC2_MODE_1400, 40},
                                     {1300, CODEC2_MODE_1300, 40}, {1200, CODEC2_MODE_1200, 40},
                                     {700, CODEC2_MODE_700C, 40},  {450, CODEC2_MODE_450, 40}};
    constexpr _RateRow_t kFallback = {0, CODEC2_MODE_2400, 20};

    const _RateRow_t& rowOf(int bitRate)
    {
        const auto* found = std::find_if(std::begin(kRates), std::end(kRates),
                                         [bitRate](const _RateRow_t& row) { return row.bitRate == bitRate; });
        return found == std::end(kRates) ? kFallback : *found;
    }
}

namespace Codec2Shared
{
    int modeOfRate(int bitRate) { return rowOf(bitRate).mode; }
    int msOfRate(int bitRate) { return rowOf(bitRate).ms; }
}

Codec2Encoder::Codec2Encoder(int bitRate) : _bitRate(bitRate)
{
    // The framing follows from the rate and the block count, so start sets the real value.
    setFramingMs(0);
    setRtpTsMultiplier(8);
    setBlockCount(kDefaultBlockCount);
}

Codec2Encoder::~Codec2Encoder()
{
    if (_state != nullptr)
        stop();
}

bool Codec2Encoder::start()
{
    // A second start keeps the running state, with the packer and framing made for it, and only
    // repeats the base class step.
    if (_state == nullptr)
    {
        _state = codec2_create(Codec2Shared::modeOfRate(_bitRate));
        if (_state == nullptr)
        {
            TAVRIC_LOGE(kEncoderTag, "failed to create encoder");
            return false;
        }
        _samplesPerFrame = codec2_samples_per_frame(_state);
        _bitsPerFrame = codec2_bits_per_frame(_state);
        if (_blockCount == 0)
            setBlockCount(kDefaultBlockCount);
        // Four blocks at 1300 bit/s make 4 * 40 = 160 ms. The product is an int, so a large block
        // count is seen as too long instead of wrapping: 1638 blocks of 40 ms give 65520 and pass,
        // 1639 give 65560 and are refused.
        const int packetMs = Codec2Shared::msOfRate(_bitRate) * _blockCount;
        if (packetMs > UINT16_MAX)
        {
            // The framing is 16 bits: a longer packet would be paced as a short one.
            TAVRIC_LOGE(kEncoderTag, "{%p} %u blocks make %d ms packets, above the 65535 ms a framing holds",
                        static_cast<void*>(this), static_cast<unsigned>(_blockCount), packetMs);
            // The state has to go before failing, or the next start would find it and skip this
            // check.
            stop();
            return false;
        }
        setFramingMs(static_cast<uint16_t>(packetMs));
        // The framing and the packer are sized from the block count here only, so the count has to
        // be set before start.
        _packer.allocate(static_cast<size_t>(_blockCount) * static_cast<size_t>(_bitsPerFrame));
        TAVRIC_LOGD(kEncoderTag, "{%p} created encoder r=%d, ns=%d, nb=%d, sbptx=%u", static_cast<void*>(this),
                    _bitRate, _samplesPerFrame, _bitsPerFrame, static_cast<unsigned>(_blockCount));
    }
    return IEncoder::start();
}

bool Codec2Encoder::stop()
{
    if (_state == nullptr)
        return true;
    codec2_destroy(_state);
    // A null state means stopped to start, stop and the destructor, so clearing it prevents a
    // second destroy.
    _state = nullptr;
    TAVRIC_LOGD(kEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
    return true;
}

size_t Codec2Encoder::getMaxPayloadBytes() const
{
    // Rounds the packet's bits up to whole bytes: four 52-bit frames are 208 bits or 26 bytes,
    // three 28-bit frames are 84 bits or 11 bytes. Before the first start the bits per frame are
    // 0, and so is the result.
    return (static_cast<size_t>(_blockCount) * static_cast<size_t>(std::max(_bitsPerFrame, 0)) + 7u) / 8u;
}

size_t Codec2Encoder::extract(uint8_t* out, size_t capacity, size_t* count)
{
    *count = 0;
    // Four 20 ms blocks need 4 * 160 = 640 samples; for a 48000 Hz stereo engine the input below
    // becomes 640 * 2 * 48000 / 8000 = 7680. Dividing last keeps precision for rates that are not
    // multiples of 8000.
    const size_t needed = static_cast<size_t>(_blockCount) * static_cast<size_t>(_samplesPerFrame);
    if (_state == nullptr || needed == 0)
        return 0;
    // The blocks' 8000 Hz mono samples, in the engine format.
    const auto input = static_cast<size_t>(static_cast<uint64_t>(needed) * static_cast<uint64_t>(getChannels()) *
                                           static_cast<uint64_t>(getSamplingRate()) / 8000u);
    // fits comes last because it drops the cached PCM on failure, which is wanted only once a
    // whole packet is waiting.
    if (input == 0 || _pcmCache.length < input || !fits(kEncoderTag, getMaxPayloadBytes(), capacity))
        return 0;
    size_t produced = 0;
    const int16_t* pcm = implementationInput(input, needed, &produced);
    if (pcm == nullptr)
    {
        TAVRIC_LOGD(kEncoderTag, "abandoned %zu samples due to resampling", produced);
        shiftCache(input);
        return 0;
    }
    _packer.reset();
    for (size_t block = 0; block < _blockCount; ++block)
    {
        // The library takes its input as writable; these samples are dropped after the packet anyway.
        codec2_encode(_state, _frame, const_cast<int16_t*>(pcm) + block * static_cast<size_t>(_samplesPerFrame));
        _packer.appendBlock(_frame, static_cast<size_t>(_bitsPerFrame));
    }
    std::copy(_packer.data(), _packer.data() + _packer.size(), out);
    // pcm may point into the cache itself, so the samples can go only after encoding. The
    // timestamp advance is in 8000 Hz samples whatever the engine rate, 640 for an 80 ms packet.
    shiftCache(input);
    *count = needed;
    return _packer.size();
}

Codec2Decoder::Codec2Decoder(int bitRate) : _bitRate(bitRate) {}

Codec2Decoder::~Codec2Decoder()
{
    if (_state != nullptr)
        stop();
}

bool Codec2Decoder::start()
{
    if (_state == nullptr)
    {
        _state = codec2_create(Codec2Shared::modeOfRate(_bitRate));
        if (_state == nullptr)
        {
            TAVRIC_LOGE(kDecoderTag, "failed to create decoder");
            return false;
        }
        _samplesPerFrame = codec2_samples_per_frame(_state);
        _bitsPerFrame = codec2_bits_per_frame(_state);
        TAVRIC_LOGD(kDecoderTag, "{%p} created decoder", static_cast<void*>(this));
    }
    return IDecoder::start();
}

bool Codec2Decoder::stop()
{
    if (_state == nullptr)
        return true;
    codec2_destroy(_state);
    _state = nullptr;
    TAVRIC_LOGD(kDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
    return true;
}

int Codec2Decoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _decodeStatus = dsOk;
    if (_state == nullptr || payload == nullptr || pcm == nullptr || length == 0 || _bitsPerFrame <= 0)
        return 0;
    // Bits short of a whole frame are left over as padding: 11 bytes hold 88 bits, which is three
    // 28-bit frames and 4 spare bits.
    const size_t frames = length * 8 / static_cast<size_t>(_bitsPerFrame);
    if (frames == 0 || refuseBeyondCapacity(frames * static_cast<size_t>(_samplesPerFrame), capacity))
        return 0;
    _unpacker.assign(payload, length);
    size_t decoded = 0;
    // The capacity was checked for the whole frames only, so the loop counts on pullBlock to stop
    // once fewer bits than a frame are left.
    while (_unpacker.pullBlock(_frame, static_cast<size_t>(_bitsPerFrame)))
    {
        codec2_decode(_state, pcm + decoded, _frame);
        decoded += static_cast<size_t>(_samplesPerFrame);
    }
    return finishDecode(pcm, decoded, capacity);
}
