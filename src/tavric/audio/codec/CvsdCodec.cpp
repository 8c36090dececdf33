/*
 * Codes PCM at one bit per sample with an adaptive-step delta modulator and rebuilds it from the
 * bits. Encoder and decoder each hold a CvsdCoder and drive it through the same apply step, the
 * encoder after choosing a bit, the decoder with the bit received. That state runs on from packet
 * to packet, so payloads have to be decoded in the order they were made.
 */
#include "tavric/audio/codec/CvsdCodec.h"

#include <algorithm>

#include "shared/base/Logger.h"

namespace
{
    constexpr const char* kCvsdEncoderTag = "CVSDEncoder";
    constexpr const char* kCvsdDecoderTag = "CVSDDecoder";
    // The step is only ever scaled, so this floor keeps it from shrinking toward zero, where
    // growth could barely bring it back.
    constexpr float kMinimumStep = 50.0f;
    constexpr float kMaximumStep = 16000.0f;
    constexpr float kIntegratorDecay = 0.98f;
    constexpr float kStepGrowth = 1.06f;
    constexpr float kStepShrink = 0.98f;
    constexpr int kRunThreshold = 3;
    constexpr float kInputFilter = 0.995f;
}

void CvsdCoder::apply(int bit)
{
    // The bit moves the integrator by the step as it stood; the adaptation counts from the next
    // bit. From a fresh coder, three 1 bits add 2000, 1960 and 1960 and take the integrator to
    // 2000, 3920 and 5801.6, and the third raises the step to 2077.6. Both ends need the same
    // order and constants, or their integrators drift apart.
    const float delta = bit != 0 ? _step : -_step;
    if (bit != _previousBit)
    {
        _runCount = 1;
        _step = std::max(_step * kStepShrink, kMinimumStep);
        _previousBit = bit;
    }
    else if (++_runCount >= kRunThreshold)
    {
        _step = std::min(_step * kStepGrowth, kMaximumStep);
    }
    // The decay takes 2% off the old value at each bit, so an earlier difference between the two
    // ends fades instead of staying.
    _integrator = _integrator * kIntegratorDecay + delta;
}

int CvsdCoder::encode(float sample)
{
    // This equals the sample less 0.5% of the previous raw input: 1200 after 1000 gives 1195.
    const float target = (_previousInput * kInputFilter) + (sample - _previousInput);
    const int bit = target >= _integrator ? 1 : 0;
    apply(bit);
    _previousInput = sample;
    return bit;
}

CVSDEncoder::CVSDEncoder()
{
    setFramingMs(20);
    setRtpTsMultiplier(8);
}

CVSDEncoder::~CVSDEncoder() { TAVRIC_LOGD(kCvsdEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this)); }

bool CVSDEncoder::start()
{
    TAVRIC_LOGD(kCvsdEncoderTag, "{%p} created encoder", static_cast<void*>(this));
    return IEncoder::start();
}

// Counts whole 10 ms steps of 80 samples, eight to a byte: 20 ms gives 160 samples and 20 bytes.
size_t CVSDEncoder::getMaxPayloadBytes() const { return ((_framingMs / 10u) * 80u + 7u) / 8u; }

size_t CVSDEncoder::extract(uint8_t* out, size_t capacity, size_t* count)
{
    const size_t input = inputSamplesPerPacket();
    if (count != nullptr)
        *count = 0;
    if (_pcmCache.length < input || !fits(kCvsdEncoderTag, getMaxPayloadBytes(), capacity))
        return 0;
    const size_t expected = (_framingMs / 10u) * 80u;

    size_t bytes = 0;
    size_t produced = 0;
    const int16_t* source = implementationInput(input, expected, &produced);
    if (source == nullptr)
    {
        // The input stays cached for the next attempt.
        TAVRIC_LOGD(kCvsdEncoderTag, "abandoned %zu samples due to resampling", produced);
    }
    else
    {
        uint8_t current = 0;
        for (size_t i = 0; i < expected; ++i)
        {
            // Bits enter from the right, so the first of eight samples ends up in the top bit, and
            // the cast drops those of the byte before.
            current = static_cast<uint8_t>((current << 1) | _coder.encode(static_cast<float>(source[i])));
            if ((i & 7u) == 7u)
                out[bytes++] = current;
        }
        if ((expected & 7u) != 0)
            out[bytes++] = static_cast<uint8_t>(current << (8u - (expected & 7u)));
        if (count != nullptr)
            *count = expected;
        // source may be the cache itself, so the shift waits until the bits are made.
        shiftCache(input);
    }
    TAVRIC_LOGE(kCvsdEncoderTag, "produced %zu bytes", bytes);
    return bytes;
}

CVSDDecoder::~CVSDDecoder() { TAVRIC_LOGD(kCvsdDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this)); }

bool CVSDDecoder::start()
{
    TAVRIC_LOGD(kCvsdDecoderTag, "{%p} created decoder", static_cast<void*>(this));
    return IDecoder::start();
}

int CVSDDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _decodeStatus = dsOk;
    if (payload == nullptr || pcm == nullptr || length == 0)
        return 0;
    const size_t samples = length * 8u;
    // The output holds the expansion first, then the conversion to the engine format.
    if (refuseBeyondCapacity(samples, capacity))
        return 0;
    for (size_t i = 0; i < samples; ++i)
    {
        // Reads each byte from the top bit down, as the encoder fills it: sample 9 is bit 6 of
        // byte 1.
        _coder.apply((payload[i / 8u] >> (7u - (i & 7u))) & 1u);
        // With the step at its cap the integrator can climb toward 16000 / 0.02 = 800000, and
        // casting a float outside the int16_t range is undefined. Only the output is limited; the
        // integrator has to keep the value the encoder also holds.
        const float limited = std::clamp(_coder.integrator(), -32768.0f, 32767.0f);
        pcm[i] = static_cast<int16_t>(limited);
    }
    return finishDecode(pcm, samples, capacity);
}
