/*
 * Wraps the opencore AMR-NB library as an encoder and a decoder that handle one frame per call.
 * start creates the library state and stop releases it; without that state extract and decode
 * return 0. Sizes are checked before each library call, because the library is given no buffer
 * lengths. Conversion to and from the engine format comes from the base classes.
 */
#include "tavric/audio/codec/AmrNbCodec.h"

#include <algorithm>

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include "shared/base/Logger.h"

namespace
{
    constexpr const char* kEncoderTag = "AmrNbEncoder";
    constexpr const char* kDecoderTag = "AmrNbDecoder";
    constexpr size_t kFrameSamples = 160;
    constexpr uint8_t kPayloadHeader = 0xF0;
    constexpr int kSidFrameType = 8;
    // Speech bytes per frame type 0..7 (4750 .. 12200 bit/s), then the SID frame.
    constexpr int kFrameBytes[] = {12, 13, 15, 17, 19, 20, 26, 31, 5};
}

AmrNbEncoder::AmrNbEncoder(bool dtx, Rate rate) : _rate(rate), _dtx(dtx)
{
    IEncoder::setFramingMs(20);
    setRtpTsMultiplier(8);
}

AmrNbEncoder::~AmrNbEncoder()
{
    // The base class knows nothing of the library state, so it has to be released here.
    if (_state != nullptr)
        stop();
}

// Ignores the request: a library frame is always 160 samples, so any other framing would not match
// it.
void AmrNbEncoder::setFramingMs(uint16_t) { IEncoder::setFramingMs(20); }

// Calling it again keeps the existing library state and with it the codec's history.
bool AmrNbEncoder::start()
{
    if (_state == nullptr)
    {
        _state = Encoder_Interface_init(_dtx ? 1 : 0);
        if (_state == nullptr)
        {
            TAVRIC_LOGE(kEncoderTag, "failed to create encoder");
            return false;
        }
        TAVRIC_LOGD(kEncoderTag, "{%p} created encoder", static_cast<void*>(this));
    }
    return IEncoder::start();
}

bool AmrNbEncoder::stop()
{
    if (_state == nullptr)
        return true;
    Encoder_Interface_exit(_state);
    _state = nullptr;
    TAVRIC_LOGD(kEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
    return true;
}

// The payload byte, the frame's header byte and its speech bytes; a SID frame is shorter.
size_t AmrNbEncoder::getMaxPayloadBytes() const { return 2u + static_cast<size_t>(kFrameBytes[_rate & 7]); }

size_t AmrNbEncoder::extract(uint8_t* out, size_t capacity, size_t* count)
{
    *count = 0;
    const size_t input = inputSamplesPerPacket();
    const size_t expected = expectedSamplesPerPacket();
    // fits comes last because it resets the encoder on failure; it is asked only when a whole
    // packet is waiting.
    if (_state == nullptr || input == 0 || _pcmCache.length < input ||
        !fits(kEncoderTag, getMaxPayloadBytes(), capacity))
        return 0;
    size_t produced = 0;
    const int16_t* pcm = implementationInput(input, expected, &produced);
    if (pcm == nullptr)
    {
        TAVRIC_LOGD(kEncoderTag, "abandoned %zu samples due to resampling", produced);
        shiftCache(input);
        return 0;
    }
    out[0] = kPayloadHeader;
    const int bytes = Encoder_Interface_Encode(_state, static_cast<Mode>(_rate), pcm, out + 1, 0);
    // Follows the encoding because pcm may point into the cache, and precedes the result check so
    // that a failed frame is consumed too.
    shiftCache(input);
    if (bytes <= 0)
        return 0;
    *count = kFrameSamples;
    // The library's count already includes the frame's header byte, so only the payload byte is
    // added.
    return 1 + static_cast<size_t>(bytes);
}

AmrNbDecoder::~AmrNbDecoder()
{
    if (_state != nullptr)
        stop();
}

// Types 0 to 8 have a size; 9 to 15, the rest of the four-bit field, give -1.
int AmrNbDecoder::frameBytesOfType(int frameType)
{
    return frameType >= 0 && frameType <= kSidFrameType ? kFrameBytes[frameType] : -1;
}

bool AmrNbDecoder::start()
{
    if (_state == nullptr)
    {
        _state = Decoder_Interface_init();
        if (_state == nullptr)
        {
            TAVRIC_LOGE(kDecoderTag, "failed to create decoder");
            return false;
        }
        TAVRIC_LOGD(kDecoderTag, "{%p} created decoder", static_cast<void*>(this));
    }
    return IDecoder::start();
}

bool AmrNbDecoder::stop()
{
    if (_state == nullptr)
        return true;
    Decoder_Interface_exit(_state);
    _state = nullptr;
    TAVRIC_LOGD(kDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
    return true;
}

int AmrNbDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _decodeStatus = dsOk;
    if (_state == nullptr || payload == nullptr || pcm == nullptr || length == 0)
        return 0;
    // The leading byte is optional. It cannot be mistaken for a frame header: read as one, 0xF0
    // would give type 14, which carries no frame.
    if (payload[0] == kPayloadHeader)
    {
        ++payload;
        --length;
    }
    // The library reads the whole frame its header announces: a shorter payload is refused.
    const int frameBytes = length == 0 ? -1 : frameBytesOfType((payload[0] >> 3) & 0x0F);
    // The negative test has to come first: -1 cast to size_t plus 1 wraps to 0, and any length
    // would pass. As an example, header 0x3C gives type 7 and needs 1 + 31 = 32 bytes.
    if (frameBytes < 0 || length < 1 + static_cast<size_t>(frameBytes) || refuseBeyondCapacity(kFrameSamples, capacity))
    {
        _decodeStatus = dsCodecError;
        return 0;
    }
    Decoder_Interface_Decode(_state, payload, pcm, 0);
    return finishDecode(pcm, kFrameSamples, capacity);
}
