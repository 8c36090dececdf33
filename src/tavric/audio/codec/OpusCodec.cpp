/*
 * Wraps libopus as a mono encoder and decoder running at _internalRate. setFramingMs picks the
 * packet duration, start creates the library state and applies the settings, and extract then
 * turns one packet's worth of cached PCM into one Opus packet. The decoder remembers the size of
 * its last good frame so that decodePlc can ask the library to fill a gap of the same length. On
 * both sides stop frees the state and start can create it again.
 */
#include "tavric/audio/codec/OpusCodec.h"

#include <algorithm>

#include <opus/opus.h>

#include "shared/base/Logger.h"

namespace
{
    constexpr const char* kEncoderTag = "OpusCodecEncoder";
    constexpr const char* kDecoderTag = "OpusCodecDecoder";
    constexpr int kApplication = OPUS_APPLICATION_RESTRICTED_LOWDELAY;
    constexpr int kMaxPacketBytes = 2048;
    // 120 ms at 48000 Hz, the longest frame Opus decodes.
    constexpr size_t kMaxDecodeSamples = 5760;

    // Gives 0 for an unsupported duration; the Opus constants are non-zero, so setFramingMs can
    // test for it.
    int frameDurationOf(uint16_t ms)
    {
        switch (ms)
        {
        case 20: return OPUS_FRAMESIZE_20_MS;
        case 40: return OPUS_FRAMESIZE_40_MS;
        case 60: return OPUS_FRAMESIZE_60_MS;
        case 80: return OPUS_FRAMESIZE_80_MS;
        case 100: return OPUS_FRAMESIZE_100_MS;
        case 120: return OPUS_FRAMESIZE_120_MS;
        default: return 0;
        }
    }
}

OpusCodecEncoder::OpusCodecEncoder(int bitRate) : _bitRate(bitRate), _frameDuration(OPUS_FRAMESIZE_60_MS)
{
    setRtpTsMultiplier(48);
}

OpusCodecEncoder::~OpusCodecEncoder()
{
    if (_state != nullptr)
        stop();
}

void OpusCodecEncoder::setFramingMs(uint16_t ms)
{
    // The milliseconds and the Opus constant are kept in step: 30, for example, ends as 60 and
    // OPUS_FRAMESIZE_60_MS. A running encoder is not told; applySettings passes the duration on
    // when start creates one, so set the framing first.
    _frameDuration = frameDurationOf(ms);
    if (_frameDuration == 0)
    {
        TAVRIC_LOGW(kEncoderTag, "framing rate of %ums is not supported by Opus - selected 60ms", unsigned{ms});
        ms = 60;
        _frameDuration = OPUS_FRAMESIZE_60_MS;
    }
    IEncoder::setFramingMs(ms);
}

bool OpusCodecEncoder::start()
{
    if (_state == nullptr)
    {
        int error = 0;
        _state = opus_encoder_create(_internalRate, 1, kApplication, &error);
        if (error < 0 || _state == nullptr)
        {
            TAVRIC_LOGE(kEncoderTag, "failed to create encoder err=%d, (%s)", error, opus_strerror(error));
            if (_state != nullptr)
                opus_encoder_destroy(_state);
            _state = nullptr;
            return false;
        }
        // Comes before the base start, which then sees the framing even if applySettings had to
        // fall back to 60 ms.
        applySettings();
        TAVRIC_LOGD(kEncoderTag, "{%p} created encoder", static_cast<void*>(this));
    }
    return IEncoder::start();
}

void OpusCodecEncoder::applySettings()
{
    int result = opus_encoder_ctl(_state, OPUS_SET_APPLICATION(kApplication));
    if (result != OPUS_OK)
        TAVRIC_LOGF(kEncoderTag, "OPUS_SET_APPLICATION failed, err=%d, (%s)", result, opus_strerror(result));
    result = opus_encoder_ctl(_state, OPUS_SET_BITRATE(_bitRate));
    if (result != OPUS_OK)
    {
        TAVRIC_LOGE(kEncoderTag, "failed to create encoder - OPUS_SET_BITRATE failed err=%d, (%s)", result,
                    opus_strerror(result));
        return;
    }
    if (opus_encoder_ctl(_state, OPUS_SET_EXPERT_FRAME_DURATION(_frameDuration)) != OPUS_OK)
    {
        TAVRIC_LOGE(kEncoderTag, "opus_encoder_ctl(OPUS_SET_EXPERT_FRAME_DURATION) failed - defaulting to 60ms");
        // Calls the base directly because _frameDuration is set by hand here. Both have to change
        // together, as the samples passed to opus_encode have to match the duration set in the
        // library.
        IEncoder::setFramingMs(60);
        _frameDuration = OPUS_FRAMESIZE_60_MS;
        opus_encoder_ctl(_state, OPUS_SET_EXPERT_FRAME_DURATION(_frameDuration));
    }
    result = opus_encoder_ctl(_state, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    if (result != OPUS_OK)
        TAVRIC_LOGW(kEncoderTag, "opus_encoder_ctl(OPUS_SET_SIGNAL) failed err=%d, (%s)", result,
                    opus_strerror(result));
}

bool OpusCodecEncoder::stop()
{
    if (_state == nullptr)
        return true;
    opus_encoder_destroy(_state);
    _state = nullptr;
    TAVRIC_LOGD(kEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
    return true;
}

size_t OpusCodecEncoder::getMaxPayloadBytes() const { return kMaxPacketBytes; }

size_t OpusCodecEncoder::extract(uint8_t* out, size_t capacity, size_t* count)
{
    *count = 0;
    const size_t input = inputSamplesPerPacket();
    const size_t expected = expectedSamplesPerPacket();
    if (_state == nullptr || input == 0 || _pcmCache.length < input)
        return 0;
    size_t produced = 0;
    const int16_t* pcm = implementationInput(input, expected, &produced);
    if (pcm == nullptr)
        return 0;
    // The library fits the packet into what it is given, or fails.
    const int bytes = opus_encode(_state, pcm, static_cast<int>(expected), out,
                                  static_cast<opus_int32>(std::min<size_t>(capacity, kMaxPacketBytes)));
    if (bytes < 0)
        reset();
    // Zero is treated as a failure too, but just a negative value, the library's error code, calls
    // reset.
    if (bytes <= 0)
    {
        TAVRIC_LOGW(kEncoderTag, "encoder error %d", bytes);
        return 0;
    }
    // Input is dropped and counted once a packet exists; the count is the cached samples used, not
    // the samples given to opus_encode.
    shiftCache(input);
    *count = input;
    return static_cast<size_t>(bytes);
}

OpusCodecDecoder::~OpusCodecDecoder()
{
    if (_state != nullptr)
        stop();
}

bool OpusCodecDecoder::start()
{
    // Cleared even when the decoder is kept, so decodePlc gives nothing until a packet has been
    // decoded after this start.
    _lastFrameSize = 0;
    if (_state == nullptr)
    {
        int error = 0;
        _state = opus_decoder_create(_internalRate, 1, &error);
        if (error < 0 || _state == nullptr)
        {
            TAVRIC_LOGE(kDecoderTag, "failed to create decoder");
            if (_state != nullptr)
                opus_decoder_destroy(_state);
            _state = nullptr;
            return false;
        }
        TAVRIC_LOGD(kDecoderTag, "{%p} created decoder", static_cast<void*>(this));
    }
    return IDecoder::start();
}

bool OpusCodecDecoder::stop()
{
    _lastFrameSize = 0;
    if (_state == nullptr)
        return true;
    opus_decoder_destroy(_state);
    _state = nullptr;
    TAVRIC_LOGD(kDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
    return true;
}

int OpusCodecDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _decodeStatus = dsOk;
    if (_state == nullptr || payload == nullptr || pcm == nullptr || length == 0)
        return 0;
    // The library writes up to the frame limit: never more than the caller's area holds.
    const int limit = static_cast<int>(std::min(capacity, kMaxDecodeSamples));
    const int result = opus_decode(_state, payload, static_cast<opus_int32>(length), pcm, limit, 0);
    // A frame longer than limit also ends here, since Opus reports a buffer that is too small as
    // an error.
    if (result <= 0)
    {
        // The library's error codes are negative; callers take the result as a sample count.
        _decodeStatus = dsCodecError;
        return 0;
    }
    // Stored before finishDecode, so it counts samples as the decoder made them; decodePlc must
    // ask for that same size.
    _lastFrameSize = result;
    return finishDecode(pcm, static_cast<size_t>(result), capacity);
}

int OpusCodecDecoder::decodePlc(int16_t* pcm, size_t capacity)
{
    _decodeStatus = dsOk;
    if (_state == nullptr || _lastFrameSize <= 0 || pcm == nullptr)
        return 0;
    if (capacity < static_cast<size_t>(_lastFrameSize))
    {
        TAVRIC_LOGW(kDecoderTag, "PLC frame size %d exceeds output capacity %zu", _lastFrameSize, capacity);
        return 0;
    }
    // A null payload asks Opus to conceal a lost packet, and the frame size says how much audio is
    // missing: after a 60 ms packet at 48000 Hz, 2880 samples.
    const int result = opus_decode(_state, nullptr, 0, pcm, _lastFrameSize, 0);
    if (result < 1)
    {
        _decodeStatus = dsCodecError;
        return 0;
    }
    return finishDecode(pcm, static_cast<size_t>(result), capacity);
}
