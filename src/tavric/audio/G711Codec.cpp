/*
 * Converts between 16-bit samples and G.711 bytes, mu-law or A-law by the type given at
 * construction. The encoder takes one packet at a time from the cache that feed fills, resampling
 * it first if the engine format differs; the decoder expands a payload and then converts it in
 * place. Both constructors prepare the shared tables the conversions use.
 */
#include "tavric/audio/G711Codec.h"

#include <algorithm>

#include "shared/base/Logger.h"
#include "tavric/audio/G711Tables.h"

G711Encoder::G711Encoder(G711Base::Type type)
    : _type(type), _tag(type == G711Base::tMulaw ? "G711ulawEncoder" : "G711alawEncoder")
{
    g711TablesInit();
    setFramingMs(20);
    setRtpTsMultiplier(8);
}

G711Encoder::~G711Encoder() { TAVRIC_LOGD(_tag, "{%p} destroyed encoder", static_cast<void*>(this)); }

bool G711Encoder::start()
{
    TAVRIC_LOGD(_tag, "{%p} created encoder", static_cast<void*>(this));
    return IEncoder::start();
}

// Gives one packet per call, or 0 while the cache holds less than a packet. There is no capacity
// argument: out needs room for one byte per sample.
size_t G711Encoder::extract(uint8_t* out, size_t* count)
{
    const size_t input = inputSamplesPerPacket();
    // 8 samples per ms at 8000 Hz, so 20 ms make 160 samples and 160 bytes.
    const size_t expected = 8u * _framingMs;
    if (count != nullptr)
        *count = 0;
    if (input == 0 || _pcmCache.length < input)
        return 0;

    const int16_t* source = _pcmCache.data;
    size_t samples = input;
    if (_resampler)
    {
        // A framing raised after start would not fit the converter's output area.
        const size_t produced =
            expected > 2 * _resampleMaxSamples
                ? 0
                : _resampler->process(_pcmCache.data, input, _resampleBuffer.get(), 2 * _resampleMaxSamples);
        if (produced != expected)
        {
            TAVRIC_LOGD(_tag, "abandoned %zu samples due to resampling", produced);
            // Dropping the input lets the next call move on to new audio instead of failing on the
            // same samples again.
            shiftCache(input);
            return 0;
        }
        source = _resampleBuffer.get();
        samples = expected;
    }
    if (_type == G711Base::tMulaw)
        pcm16_to_ulaw(static_cast<int>(samples), source, out);
    else
        pcm16_to_alaw(static_cast<int>(samples), source, out);
    // Has to follow the conversion: without a resampler, source points into the cache that this
    // shifts.
    shiftCache(input);
    if (count != nullptr)
        *count = samples;
    return samples;
}

G711Decoder::G711Decoder(G711Base::Type type)
    : _type(type), _tag(type == G711Base::tMulaw ? "G711ulawDecoder" : "G711alawDecoder")
{
    g711TablesInit();
}

G711Decoder::~G711Decoder() { TAVRIC_LOGD(_tag, "{%p} destroyed decoder", static_cast<void*>(this)); }

bool G711Decoder::start()
{
    TAVRIC_LOGD(_tag, "{%p} created decoder", static_cast<void*>(this));
    return IDecoder::start();
}

// Each byte becomes one sample. With an engine format of 16000 Hz mono, 160 bytes need a capacity
// of 320; less is refused before anything is written. A null or empty input returns 0 with the
// status left at dsOk.
int G711Decoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _decodeStatus = dsOk;
    if (payload == nullptr || pcm == nullptr || length == 0)
        return 0;
    // The output holds the expansion first, then the conversion to the engine format.
    if (std::max(length, engineSamplesFor(length)) > capacity)
    {
        _decodeStatus = dsCodecError;
        return 0;
    }
    if (_type == G711Base::tMulaw)
        ulaw_to_pcm16(static_cast<int>(length), payload, pcm);
    else
        alaw_to_pcm16(static_cast<int>(length), payload, pcm);
    return finishDecode(pcm, length, capacity);
}
