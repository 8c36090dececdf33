/*
 * Passes 16-bit PCM through without compression: the encoder copies one packet of samples out of
 * its cache, and the decoder copies a payload back into samples. No codec state is kept between
 * packets.
 */
#include "tavric/audio/codec/PcmCodec.h"

#include <cstring>

#include "shared/base/Logger.h"

namespace
{
    constexpr const char* kPcmEncoderTag = "PcmEncoder";
    constexpr const char* kPcmDecoderTag = "PcmDecoder";
}

PcmEncoder::PcmEncoder()
{
    TAVRIC_LOGD(kPcmEncoderTag, "{%p} created pcm encoder", static_cast<void*>(this));
    setFramingMs(20);
    setRtpTsMultiplier(8);
}

PcmEncoder::~PcmEncoder() { TAVRIC_LOGD(kPcmEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this)); }

size_t PcmEncoder::getMaxPayloadBytes() const { return inputSamplesPerPacket() * sizeof(int16_t); }

size_t PcmEncoder::extract(uint8_t* out, size_t capacity, size_t* count)
{
    const size_t input = inputSamplesPerPacket();
    // A packet leaves only whole: too few cached samples or too small an output returns 0 and
    // leaves the cache as it was, so a later call can still send them.
    if (input == 0 || _pcmCache.length < input || !fits(kPcmEncoderTag, input * sizeof(int16_t), capacity))
    {
        if (count != nullptr)
            *count = 0;
        return 0;
    }
    std::memcpy(out, _pcmCache.data, input * sizeof(int16_t));
    shiftCache(input);
    // The RTP clock runs at 8 ticks per ms whatever the engine format.
    if (count != nullptr)
        *count = 8u * _framingMs;
    return input * sizeof(int16_t);
}

PcmDecoder::PcmDecoder() { TAVRIC_LOGD(kPcmDecoderTag, "{%p} created pcm decoder", static_cast<void*>(this)); }

PcmDecoder::~PcmDecoder() { TAVRIC_LOGD(kPcmDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this)); }

int PcmDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _decodeStatus = dsOk;
    if (payload == nullptr || pcm == nullptr || length == 0)
        return 0;
    // Rounded up because the copy below includes an odd last byte: 321 bytes need room for 161
    // samples, though 160 are returned.
    if ((length + 1) / 2 > capacity)
    {
        _decodeStatus = dsCodecError;
        return 0;
    }
    std::memcpy(pcm, payload, length);
    return static_cast<int>(length / 2);
}
