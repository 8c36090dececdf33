/*
 * Runs MELPe speech coding at 2400, 1200 or 600 bit/s through the E_IF and D_IF kit functions,
 * with the frame sizes taken from one rate table. start allocates and initialises a state block of
 * the size the kit asks for, and stop frees it. The encoder packs _blockCount frames into a
 * packet, resampling first when a resampler was set up; the decoder handles whole frames in order.
 * A rate outside the table has zero sizes, so both directions return 0.
 */
#include "tavric/audio/codec/MelpeCodec.h"

#include <cmath>

#include "melpe/MelpeKit.h"
#include "shared/base/Logger.h"

namespace
{
    constexpr const char* kMelpeEncoderTag = "MelpeEncoder";
    constexpr const char* kMelpeDecoderTag = "MelpeDecoder";

    // The figures in a row agree with each other: 2400 bit/s for 22.5 ms is 54 bits, rounded up to
    // 7 bytes, and 22.5 ms at 8000 Hz is 180 samples.
    struct MelpeRateRow
    {
        int bitRate;
        double ms;
        int pcmSamples;
        int bytes;
        int bits;
    };
    constexpr MelpeRateRow kMelpeRates[] = {{2400, 22.5, 180, 7, 54}, {1200, 67.5, 540, 11, 81}, {600, 90.0, 720, 7, 54}};
    constexpr MelpeRateRow kNone = {0, 0.0, 0, 0, 0};

    const MelpeRateRow& melpeRowOf(int bitRate)
    {
        for (const MelpeRateRow& row : kMelpeRates)
        {
            if (row.bitRate == bitRate)
                return row;
        }
        // Zeros stand for an unknown rate; extract and decode test for them, and decode must,
        // because it divides by the frame size.
        return kNone;
    }

    // A state block of the size the kit asks for; null when it asks for none.
    std::unique_ptr<uint8_t[]> newState(int (*query)(int*), int (*init)(void*))
    {
        int size = 0;
        query(&size);
        if (size <= 0)
            return nullptr;
        auto state = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
        init(state.get());
        return state;
    }
}

namespace MelpeShared
{
    double msOfRate(int bitRate) { return melpeRowOf(bitRate).ms; }
    int pcmFrameSizeOfRate(int bitRate) { return melpeRowOf(bitRate).pcmSamples; }
    int encodedFrameSizeOfRate(int bitRate) { return melpeRowOf(bitRate).bytes; }
    int encodedBitsPerEncodedFrameOfRate(int bitRate) { return melpeRowOf(bitRate).bits; }
}

MelpeEncoder::MelpeEncoder(int bitRate) : _bitRate(bitRate)
{
    setFramingMs(0);
    setBlockCount(1);
    setRtpTsMultiplier(8);
}

MelpeEncoder::~MelpeEncoder() { stop(); }

bool MelpeEncoder::start()
{
    // Each start builds a new state; assigning it frees any earlier one, so history is not carried
    // over.
    _state = newState(E_IF_melpe_queryBlockSize, E_IF_melpe_init);
    if (_state == nullptr)
    {
        TAVRIC_LOGE(kMelpeEncoderTag, "failed to create encoder");
        return false;
    }
    TAVRIC_LOGD(kMelpeEncoderTag, "{%p} created encoder", static_cast<void*>(this));
    if (_blockCount == 0)
        setBlockCount(1);
    // The cast drops the fraction: one 22.5 ms block becomes 22, three become 67. Sample counts in
    // extract therefore come from the rate table, not from the framing.
    setFramingMs(static_cast<uint16_t>(MelpeShared::msOfRate(_bitRate) * _blockCount));
    if (getImplementationSamplingRate() != _internalRate || getImplementationChannels() != _internalChannels)
    {
        createResampler(_internalRate, _internalChannels, 8000, 1);
        _resampler->prime();
        // The truncated framing would size the converter's area a few samples short of the blocks.
        _resampleMaxSamples = static_cast<size_t>(MelpeShared::pcmFrameSizeOfRate(_bitRate)) * _blockCount;
        // Set after createResampler so this size is the one that holds. The factor of two must
        // match the capacity passed to process in extract; for one block at 2400 bit/s it makes
        // 360 samples.
        _resampleBuffer = std::make_unique<int16_t[]>(2 * _resampleMaxSamples);
    }
    return true;
}

bool MelpeEncoder::stop()
{
    if (_state == nullptr)
        return true;
    _state.reset();
    TAVRIC_LOGD(kMelpeEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
    return true;
}

size_t MelpeEncoder::getMaxPayloadBytes() const
{
    return static_cast<size_t>(_blockCount) * static_cast<size_t>(MelpeShared::encodedFrameSizeOfRate(_bitRate));
}

size_t MelpeEncoder::extract(uint8_t* out, size_t capacity, size_t* count)
{
    const auto frameSamples = static_cast<uint64_t>(MelpeShared::pcmFrameSizeOfRate(_bitRate));
    const auto frameBytes = static_cast<size_t>(MelpeShared::encodedFrameSizeOfRate(_bitRate));
    // Samples to take at the incoming rate and channel count. Multiplying before dividing keeps
    // the result close for rates that 8000 doesn't divide: 180 samples at 44100 Hz mono give 992,
    // where dividing first would give 900. 64 bits leave room for the product.
    const uint64_t input = static_cast<uint64_t>(_blockCount) * static_cast<uint64_t>(getChannels()) *
                           static_cast<uint64_t>(getSamplingRate()) * frameSamples / 8000u;
    *count = 0;
    if (_pcmCache.length < input)
        return 0;
    const size_t needed = static_cast<size_t>(_blockCount * frameSamples);
    if (_state == nullptr || needed == 0 || !fits(kMelpeEncoderTag, getMaxPayloadBytes(), capacity))
        return 0;
    const int16_t* pcm = _pcmCache.data;
    if (_resampler)
    {
        const size_t produced =
            _resampler->process(_pcmCache.data, input, _resampleBuffer.get(), 2 * _resampleMaxSamples);
        if (produced < needed)
            return 0;
        pcm = _resampleBuffer.get();
    }
    for (size_t block = 0; block < _blockCount; ++block)
    {
        E_IF_melpe_encode(_state.get(), pcm + block * frameSamples, 0, static_cast<int16_t>(_bitRate),
                          out + block * frameBytes);
    }
    shiftCache(input);
    *count = needed;
    return _blockCount * frameBytes;
}

// Uses the table's exact duration, so three blocks at 2400 bit/s give 67.5 and not the truncated
// 67.
double MelpeEncoder::getSmoothingTxMs() const { return _blockCount * MelpeShared::msOfRate(_bitRate); }

MelpeDecoder::MelpeDecoder(int bitRate) : _bitRate(bitRate) {}

MelpeDecoder::~MelpeDecoder() { stop(); }

bool MelpeDecoder::start()
{
    _state = newState(D_IF_melpe_queryBlockSize, D_IF_melpe_init);
    if (_state == nullptr)
    {
        TAVRIC_LOGE(kMelpeDecoderTag, "failed to create decoder");
        return false;
    }
    TAVRIC_LOGD(kMelpeDecoderTag, "{%p} created decoder", static_cast<void*>(this));
    return IDecoder::start();
}

bool MelpeDecoder::stop()
{
    if (_state == nullptr)
        return true;
    _state.reset();
    TAVRIC_LOGD(kMelpeDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
    return true;
}

int MelpeDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _decodeStatus = dsOk;
    const auto frameBytes = static_cast<size_t>(MelpeShared::encodedFrameSizeOfRate(_bitRate));
    const auto frameSamples = static_cast<size_t>(MelpeShared::pcmFrameSizeOfRate(_bitRate));
    if (_state == nullptr || payload == nullptr || pcm == nullptr || frameBytes == 0 || length < frameBytes)
        return 0;
    // At 1200 bit/s, 25 bytes give 2 frames of 11 and 1080 samples; the 3 bytes left over are
    // ignored.
    const size_t frames = length / frameBytes;
    if (refuseBeyondCapacity(frames * frameSamples, capacity))
        return 0;
    for (size_t frame = 0; frame < frames; ++frame)
    {
        D_IF_melpe_decode(_state.get(), pcm + frame * frameSamples, 0, static_cast<int>(frameSamples),
                          static_cast<int16_t>(_bitRate), payload + frame * frameBytes);
    }
    return finishDecode(pcm, frames * frameSamples, capacity);
}
