/*
 * Encodes and decodes Speex narrowband speech through libspeex. On both sides start creates the
 * library state and its bit buffer, stop frees them, and a null _state marks the codec as stopped,
 * so extract and decode then return 0. The encoder takes a packet from the PCM cache, encodes it
 * in 20 ms frames into one bit stream and writes that out as bytes. The decoder reads frames from
 * the payload until its bits run out.
 */
#include "tavric/audio/codec/SpeexNbCodec.h"

#include <algorithm>

#include <speex/speex.h>

#include "shared/base/Logger.h"

namespace
{
    constexpr const char* kSpeexNbEncoderTag = "SpeexNbEncoder";
    constexpr const char* kSpeexNbDecoderTag = "SpeexNbDecoder";
    constexpr size_t kFrameSamples = 160;
    constexpr int kFramesPerSecond = 50;
}

// The requested settings are only stored here; they reach the library at start.
SpeexNbEncoder::SpeexNbEncoder(bool dtx, bool vbr, int bitRate) : _bitRate(bitRate), _vbr(vbr), _dtx(dtx)
{
    setFramingMs(20);
    setRtpTsMultiplier(8);
}

SpeexNbEncoder::~SpeexNbEncoder()
{
    if (_state != nullptr)
        stop();
}

void SpeexNbEncoder::setFramingMs(uint16_t ms) { IEncoder::setFramingMs(ms % 20 == 0 ? ms : 20); }

bool SpeexNbEncoder::start()
{
    // A second start without a stop keeps the existing state, so the encoder's history and bit
    // buffer are neither reset nor leaked.
    if (_state == nullptr)
    {
        speex_bits_init(&_bits);
        _state = speex_encoder_init(&speex_nb_mode);
        if (_state == nullptr)
        {
            // stop returns early while _state is null, so the bit buffer has to be released here.
            speex_bits_destroy(&_bits);
            TAVRIC_LOGE(kSpeexNbEncoderTag, "failed to create encoder");
            return false;
        }
        int rate = 8000;
        // speex_encoder_ctl reads and writes these settings through pointers to 32-bit integers,
        // so the one-byte flags are widened into ints first.
        int bitRate = _bitRate;
        int vbr = _vbr;
        int dtx = _dtx;
        speex_encoder_ctl(_state, SPEEX_SET_SAMPLING_RATE, &rate);
        speex_encoder_ctl(_state, SPEEX_SET_BITRATE, &bitRate);
        speex_encoder_ctl(_state, SPEEX_SET_VBR, &vbr);
        speex_encoder_ctl(_state, SPEEX_SET_DTX, &dtx);
        int complexity = 0;
        // Read back because the library may settle on another bit rate than the one asked for;
        // getMaxPayloadBytes has to size packets by the real one.
        speex_encoder_ctl(_state, SPEEX_GET_SAMPLING_RATE, &rate);
        speex_encoder_ctl(_state, SPEEX_GET_BITRATE, &bitRate);
        speex_encoder_ctl(_state, SPEEX_GET_VBR, &vbr);
        speex_encoder_ctl(_state, SPEEX_GET_DTX, &dtx);
        speex_encoder_ctl(_state, SPEEX_GET_COMPLEXITY, &complexity);
        _modeBitRate = bitRate;
        TAVRIC_LOGD(kSpeexNbEncoderTag, "{%p} created encoder sr=%d, br=%d, vbr=%d, dtx=%d, cx=%d", static_cast<void*>(this),
                    rate, bitRate, vbr, dtx, complexity);
    }
    return IEncoder::start();
}

bool SpeexNbEncoder::stop()
{
    if (_state == nullptr)
        return true;
    speex_bits_destroy(&_bits);
    speex_encoder_destroy(_state);
    // Cleared so that a second stop, or the destructor after a stop, does not free the state
    // again.
    _state = nullptr;
    TAVRIC_LOGD(kSpeexNbEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
    return true;
}

// Frames without discontinuous transmission are the longest the mode makes.
size_t SpeexNbEncoder::getMaxPayloadBytes() const
{
    // At 50 frames a second, 15000 bit/s gives 300 bits per frame. One 20 ms frame then needs (300
    // + 7) / 8 = 38 bytes and a 40 ms packet (600 + 7) / 8 = 75, as the frames are packed without
    // padding between them. Before the first start the rate is 0, and so is the result.
    const size_t bitsPerFrame = static_cast<size_t>(std::max(_modeBitRate, 0) / kFramesPerSecond);
    return (_framingMs / 20u * bitsPerFrame + 7u) / 8u;
}

size_t SpeexNbEncoder::extract(uint8_t* out, size_t capacity, size_t* count)
{
    *count = 0;
    const size_t input = inputSamplesPerPacket();
    const size_t expected = expectedSamplesPerPacket();
    if (_state == nullptr || input == 0 || _pcmCache.length < input ||
        !fits(kSpeexNbEncoderTag, getMaxPayloadBytes(), capacity))
        return 0;
    size_t produced = 0;
    const int16_t* pcm = implementationInput(input, expected, &produced);
    if (pcm == nullptr)
        return 0;
    // The encoder takes its input as writable; the frames go through a copy.
    spx_int16_t frame[kFrameSamples];
    const size_t frames = _framingMs / 20u;
    // Drops the previous packet's bits; the loop then appends each frame to the same stream.
    speex_bits_reset(&_bits);
    for (size_t f = 0; f < frames; ++f)
    {
        std::copy(pcm + f * kFrameSamples, pcm + (f + 1) * kFrameSamples, frame);
        speex_encode_int(_state, frame, &_bits);
    }
    const int bytes =
        speex_bits_write(&_bits, reinterpret_cast<char*>(out), static_cast<int>(std::min<size_t>(capacity, INT32_MAX)));
    // The samples leave the cache only now, so the early returns above consume nothing.
    shiftCache(input);
    *count = frames * kFrameSamples;
    return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

SpeexNbDecoder::~SpeexNbDecoder()
{
    if (_state != nullptr)
        stop();
}

bool SpeexNbDecoder::start()
{
    if (_state == nullptr)
    {
        speex_bits_init(&_bits);
        _state = speex_decoder_init(&speex_nb_mode);
        if (_state == nullptr)
        {
            speex_bits_destroy(&_bits);
            TAVRIC_LOGE(kSpeexNbDecoderTag, "failed to create decoder");
            return false;
        }
        TAVRIC_LOGD(kSpeexNbDecoderTag, "{%p} created decoder", static_cast<void*>(this));
        int rate = 8000;
        int enhance = 1;
        speex_decoder_ctl(_state, SPEEX_SET_SAMPLING_RATE, &rate);
        speex_decoder_ctl(_state, SPEEX_SET_ENH, &enhance);
    }
    return IDecoder::start();
}

bool SpeexNbDecoder::stop()
{
    if (_state == nullptr)
        return true;
    speex_bits_destroy(&_bits);
    speex_decoder_destroy(_state);
    _state = nullptr;
    TAVRIC_LOGD(kSpeexNbDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
    return true;
}

int SpeexNbDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _decodeStatus = dsOk;
    if (_state == nullptr || payload == nullptr || pcm == nullptr || length == 0)
        return 0;
    // Replaces whatever the last payload left in the bit buffer, while _state carries the
    // decoder's history from packet to packet.
    speex_bits_read_from(&_bits, reinterpret_cast<const char*>(payload), static_cast<int>(length));
    if (speex_bits_remaining(&_bits) <= 0)
        return 0;
    size_t decoded = 0;
    while (speex_bits_remaining(&_bits) > 0)
    {
        // A stream of more frames than the output holds is refused, not cut.
        if (refuseBeyondCapacity(decoded + kFrameSamples, capacity))
            return 0;
        // A negative result means the end of the stream or corrupt data; the loop ends and the
        // frames already decoded are kept.
        if (speex_decode_int(_state, &_bits, pcm + decoded) < 0)
            break;
        decoded += kFrameSamples;
    }
    return finishDecode(pcm, decoded, capacity);
}
