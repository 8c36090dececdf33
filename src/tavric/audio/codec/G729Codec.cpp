/*
 * Wraps the bcg729 library as a G.729 encoder and decoder. Each class opens a library channel in
 * start and closes it in stop, and without one extract and decode return 0. The encoder takes a
 * packet's worth of cached PCM, has implementationInput bring it to 8000 Hz mono, encodes it in 10
 * ms frames and then drops the used input from the cache. The decoder splits a payload into
 * 10-byte frames and hands the joined PCM to finishDecode.
 */
#include "tavric/audio/codec/G729Codec.h"

extern "C"
{
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include "shared/base/Logger.h"

namespace
{
    constexpr const char* kG729EncoderTag = "G729Encoder";
    constexpr const char* kG729DecoderTag = "G729Decoder";
    // 80 samples at 8000 Hz last 10 ms, which is why framing is divided by 10 to count frames: 20
    // ms gives 2 frames and at most 20 bytes.
    constexpr size_t kFrameSamples = 80;
    constexpr size_t kFrameBytes = 10;
}

G729Encoder::G729Encoder()
{
    setFramingMs(20);
    setRtpTsMultiplier(8);
}

G729Encoder::~G729Encoder()
{
    // During destruction stop resolves to this class's version; the base destructor could no
    // longer reach it, so the channel is closed here.
    if (_context != nullptr)
        stop();
}

void G729Encoder::setFramingMs(uint16_t ms)
{
    if (ms % 20 != 0)
    {
        TAVRIC_LOGW(kG729EncoderTag, "{%p} framingMs is not a multiple of 20 - defaulting to 20", static_cast<void*>(this));
        ms = 20;
    }
    IEncoder::setFramingMs(ms);
}

bool G729Encoder::start()
{
    // A channel that is already open is kept with its history, so a second start repeats just the
    // base class part.
    if (_context == nullptr)
    {
        _context = initBcg729EncoderChannel(0);
        if (_context == nullptr)
        {
            TAVRIC_LOGE(kG729EncoderTag, "failed to create encoder");
            return false;
        }
        TAVRIC_LOGD(kG729EncoderTag, "{%p} created encoder", static_cast<void*>(this));
    }
    return IEncoder::start();
}

bool G729Encoder::stop()
{
    if (_context == nullptr)
        return true;
    closeBcg729EncoderChannel(_context);
    _context = nullptr;
    TAVRIC_LOGD(kG729EncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
    return true;
}

// Without voice activity detection every frame is a full one.
size_t G729Encoder::getMaxPayloadBytes() const { return _framingMs / 10u * kFrameBytes; }

size_t G729Encoder::extract(uint8_t* out, size_t capacity, size_t* count)
{
    *count = 0;
    const size_t input = inputSamplesPerPacket();
    const size_t expected = expectedSamplesPerPacket();
    if (_context == nullptr || input == 0 || _pcmCache.length < input ||
        !fits(kG729EncoderTag, getMaxPayloadBytes(), capacity))
        return 0;
    size_t produced = 0;
    const int16_t* pcm = implementationInput(input, expected, &produced);
    if (pcm == nullptr)
    {
        TAVRIC_LOGD(kG729EncoderTag, "abandoned %zu samples due to resampling", produced);
        // The input is dropped even though nothing was encoded, so the same samples are not tried
        // again on the next call.
        shiftCache(input);
        return 0;
    }
    const size_t frames = _framingMs / 10u;
    size_t bytes = 0;
    for (size_t f = 0; f < frames; ++f)
    {
        uint8_t length = 0;
        bcg729Encoder(_context, pcm + f * kFrameSamples, out + bytes, &length);
        bytes += length;
    }
    shiftCache(input);
    *count = frames * kFrameSamples;
    return bytes;
}

G729Decoder::~G729Decoder()
{
    if (_context != nullptr)
        stop();
}

bool G729Decoder::start()
{
    if (_context == nullptr)
    {
        _context = initBcg729DecoderChannel();
        if (_context == nullptr)
        {
            TAVRIC_LOGE(kG729DecoderTag, "failed to create decoder");
            return false;
        }
        TAVRIC_LOGD(kG729DecoderTag, "{%p} created decoder", static_cast<void*>(this));
    }
    return IDecoder::start();
}

bool G729Decoder::stop()
{
    if (_context == nullptr)
        return true;
    closeBcg729DecoderChannel(_context);
    _context = nullptr;
    TAVRIC_LOGD(kG729DecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
    return true;
}

int G729Decoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _decodeStatus = dsOk;
    if (_context == nullptr || payload == nullptr || pcm == nullptr || length < kFrameBytes)
        return 0;
    // Trailing bytes short of a frame are ignored: 25 bytes give 2 frames and 160 samples.
    const size_t frames = length / kFrameBytes;
    if (refuseBeyondCapacity(frames * kFrameSamples, capacity))
        return 0;
    // The three zeros mark the frame as received, not a silence descriptor and not an RFC 3389
    // payload. Frames go in payload order because the channel carries state from one to the next.
    for (size_t f = 0; f < frames; ++f)
        bcg729Decoder(_context, payload + f * kFrameBytes, kFrameBytes, 0, 0, 0, pcm + f * kFrameSamples);
    return finishDecode(pcm, frames * kFrameSamples, capacity);
}
