/*
 * Encodes and decodes GSM full-rate speech through libgsm. start creates a handle, stop destroys
 * it, and in between the handle carries the codec's history from frame to frame. The encoder turns
 * one packet of cached PCM into 33-byte frames; the decoder does the reverse, stops at the first
 * frame the library rejects and keeps what came before it.
 */
#include "tavric/audio/codec/GsmCodec.h"

#include <algorithm>

#include <gsm.h>

#include "shared/base/Logger.h"

namespace
{
    constexpr const char* kGsmEncoderTag = "GsmEncoder";
    constexpr const char* kGsmDecoderTag = "GsmDecoder";
    constexpr size_t kGsmFrameSamples = 160;
    // A frame covers 20 ms, so 40 ms framing gives 2 frames: 320 samples in 66 bytes.
    constexpr size_t kGsmFrameBytes = 33;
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

// Framing has to be a whole number of 20 ms frames, as extract divides by 20: 30 becomes 20, while
// 0 passes and yields no frames.
void GsmEncoder::setFramingMs(uint16_t ms) { IEncoder::setFramingMs(ms % 20 == 0 ? ms : 20); }

bool GsmEncoder::start()
{
    if (_handle == nullptr)
    {
        _handle = gsm_create();
        if (_handle == nullptr)
        {
            TAVRIC_LOGE(kGsmEncoderTag, "failed to create encoder");
            return false;
        }
        TAVRIC_LOGD(kGsmEncoderTag, "{%p} created encoder", static_cast<void*>(this));
    }
    return IEncoder::start();
}

bool GsmEncoder::stop()
{
    if (_handle == nullptr)
        return true;
    gsm_destroy(_handle);
    // Cleared so that a second stop, or the destructor after stop, doesn't destroy the handle
    // again.
    _handle = nullptr;
    TAVRIC_LOGD(kGsmEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
    return true;
}

size_t GsmEncoder::getMaxPayloadBytes() const { return _framingMs / 20u * kGsmFrameBytes; }

size_t GsmEncoder::extract(uint8_t* out, size_t capacity, size_t* count)
{
    *count = 0;
    const size_t input = inputSamplesPerPacket();
    const size_t expected = expectedSamplesPerPacket();
    if (_handle == nullptr || _pcmCache.length < input || !fits(kGsmEncoderTag, getMaxPayloadBytes(), capacity))
        return 0;
    size_t produced = 0;
    const int16_t* pcm = implementationInput(input, expected, &produced);
    if (pcm == nullptr)
        return 0;
    gsm_signal frame[kGsmFrameSamples];
    const size_t frames = _framingMs / 20u;
    for (size_t f = 0; f < frames; ++f)
    {
        // gsm_encode takes a non-const pointer, hence the copy into a local frame instead of
        // casting away const.
        std::copy(pcm + f * kGsmFrameSamples, pcm + (f + 1) * kGsmFrameSamples, frame);
        gsm_encode(_handle, frame, out + f * kGsmFrameBytes);
    }
    shiftCache(input);
    *count = frames * kGsmFrameSamples;
    return frames * kGsmFrameBytes;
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
            TAVRIC_LOGE(kGsmDecoderTag, "failed to create decoder");
            return false;
        }
        TAVRIC_LOGD(kGsmDecoderTag, "{%p} created decoder", static_cast<void*>(this));
    }
    return IDecoder::start();
}

bool GsmDecoder::stop()
{
    if (_handle == nullptr)
        return true;
    gsm_destroy(_handle);
    _handle = nullptr;
    TAVRIC_LOGD(kGsmDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
    return true;
}

int GsmDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _decodeStatus = dsOk;
    if (_handle == nullptr)
    {
        // A missing handle is reported as a codec error, whereas null arguments or a short payload
        // return 0 with dsOk.
        _decodeStatus = dsCodecError;
        return 0;
    }
    if (payload == nullptr || pcm == nullptr || length < kGsmFrameBytes)
        return 0;
    const size_t frames = length / kGsmFrameBytes;
    if (refuseBeyondCapacity(frames * kGsmFrameSamples, capacity))
        return 0;
    size_t decoded = 0;
    gsm_byte frame[kGsmFrameBytes];
    for (size_t f = 0; f < frames; ++f)
    {
        std::copy(payload + f * kGsmFrameBytes, payload + (f + 1) * kGsmFrameBytes, frame);
        if (gsm_decode(_handle, frame, pcm + decoded) != 0)
        {
            // Frames decoded so far are still delivered: if the third of three is rejected, 320
            // samples go to finishDecode.
            _decodeStatus = dsCodecError;
            break;
        }
        decoded += kGsmFrameSamples;
    }
    // The status is saved first and restored after, so a codec error outranks whatever
    // finishDecode leaves in _decodeStatus.
    const int status = _decodeStatus;
    const int result = finishDecode(pcm, decoded, capacity);
    if (status == dsCodecError)
        _decodeStatus = dsCodecError;
    return result;
}
