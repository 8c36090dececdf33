#include "tavric/audio/codec/GsmCodec.h"

#include <algorithm>

#include <gsm.h>

#include "shared/base/Logger.h"

namespace
{
    constexpr const char* kEncoderTag = "GsmEncoder";
    constexpr const char* kDecoderTag = "GsmDecoder";
    constexpr size_t kFrameSamples = 160;
    constexpr size_t kFrameBytes = 33;
}

GsmEncoder::GsmEncoder()
{
    setFramingMs(20);
    setRtpTsMultiplier(8);
}

GsmEncoder::~GsmEncoder()
{
    if (_handle != nullptr)
        stop();
}

void GsmEncoder::setFramingMs(uint16_t ms) { IEncoder::setFramingMs(ms % 20 == 0 ? ms : 20); }

bool GsmEncoder::start()
{
    if (_handle == nullptr)
    {
        _handle = gsm_create();
        if (_handle == nullptr)
        {
            TAVRIC_LOGE(kEncoderTag, "failed to create encoder");
            return false;
        }
        TAVRIC_LOGD(kEncoderTag, "{%p} created encoder", static_cast<void*>(this));
    }
    return IEncoder::start();
}

bool GsmEncoder::stop()
{
    if (_handle == nullptr)
        return true;
    gsm_destroy(_handle);
    _handle = nullptr;
    TAVRIC_LOGD(kEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
    return true;
}

size_t GsmEncoder::getMaxPayloadBytes() const { return _framingMs / 20u * kFrameBytes; }

size_t GsmEncoder::extract(uint8_t* out, size_t capacity, size_t* count)
{
    *count = 0;
    const size_t input = inputSamplesPerPacket();
    const size_t expected = expectedSamplesPerPacket();
    if (_handle == nullptr || _pcmCache.length < input || !fits(kEncoderTag, getMaxPayloadBytes(), capacity))
        return 0;
    size_t produced = 0;
    const int16_t* pcm = implementationInput(input, expected, &produced);
    if (pcm == nullptr)
        return 0;
    gsm_signal frame[kFrameSamples];
    const size_t frames = _framingMs / 20u;
    for (size_t f = 0; f < frames; ++f)
    {
        std::copy(pcm + f * kFrameSamples, pcm + (f + 1) * kFrameSamples, frame);
        gsm_encode(_handle, frame, out + f * kFrameBytes);
    }
    shiftCache(input);
    *count = frames * kFrameSamples;
    return frames * kFrameBytes;
}

GsmDecoder::~GsmDecoder()
{
    if (_handle != nullptr)
        stop();
}

bool GsmDecoder::start()
{
    if (_handle == nullptr)
    {
        _handle = gsm_create();
        if (_handle == nullptr)
        {
            TAVRIC_LOGE(kDecoderTag, "failed to create decoder");
            return false;
        }
        TAVRIC_LOGD(kDecoderTag, "{%p} created decoder", static_cast<void*>(this));
    }
    return IDecoder::start();
}

bool GsmDecoder::stop()
{
    if (_handle == nullptr)
        return true;
    gsm_destroy(_handle);
    _handle = nullptr;
    TAVRIC_LOGD(kDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
    return true;
}

int GsmDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _decodeStatus = dsOk;
    if (_handle == nullptr)
    {
        _decodeStatus = dsCodecError;
        return 0;
    }
    if (payload == nullptr || pcm == nullptr || length < kFrameBytes)
        return 0;
    const size_t frames = length / kFrameBytes;
    if (refuseBeyondCapacity(frames * kFrameSamples, capacity))
        return 0;
    size_t decoded = 0;
    gsm_byte frame[kFrameBytes];
    for (size_t f = 0; f < frames; ++f)
    {
        std::copy(payload + f * kFrameBytes, payload + (f + 1) * kFrameBytes, frame);
        if (gsm_decode(_handle, frame, pcm + decoded) != 0)
        {
            _decodeStatus = dsCodecError;
            break;
        }
        decoded += kFrameSamples;
    }
    const int status = _decodeStatus;
    const int result = finishDecode(pcm, decoded, capacity);
    if (status == dsCodecError)
        _decodeStatus = dsCodecError;
    return result;
}
