/*
 * Mixes, scales, measures and rearranges blocks of PCM samples in the caller's own buffers.
 * Results that may leave the 16-bit range go through saturate, so loud sums flatten at the limits
 * instead of wrapping round. Some functions count single samples and others count frames of one
 * sample per channel, so a caller has to check which is asked for. The in-place stereo conversions
 * depend on loop direction: widening runs from the end, narrowing from the start.
 */
#include "tavric/audio/dsp/AudioUtils.h"

#include <algorithm>
#include <cmath>

#include "shared/crypto/Crypto.h"

namespace AudioUtils
{

    namespace
    {
        // Clamping comes before the cast because converting an out-of-range float to an integer is
        // undefined; the fraction is cut towards zero.
        int16_t saturate(float value) { return static_cast<int16_t>(std::clamp(value, -32768.0f, 32767.0f)); }

        void scale(int16_t* pcm, size_t count, float factor)
        {
            for (size_t i = 0; i < count; ++i)
                pcm[i] = saturate(static_cast<float>(pcm[i]) * factor);
        }
    }

    void mixAudio(const int16_t* src, int16_t* dst, size_t count)
    {
        if (src == nullptr || dst == nullptr)
            return;
        // The sum is formed as a float, so 30000 + 10000 reaches saturate as 40000 and is stored
        // as 32767.
        for (size_t i = 0; i < count; ++i)
            dst[i] = saturate(static_cast<float>(dst[i]) + static_cast<float>(src[i]));
    }

    void mixMonoAudio(const int16_t* src, int16_t* dst, size_t count) { mixAudio(src, dst, count); }

    void mixStereoAudio(const int16_t* src, int16_t* dst, size_t frames) { mixAudio(src, dst, 2 * frames); }

    void applyGain(int16_t* pcm, size_t frames, int channels, int gainPercent)
    {
        if (pcm == nullptr || gainPercent == 0 || channels < 1)
            return;
        // A gain of 50 multiplies by 1.5, -50 by 0.5, and -100 silences the block.
        scale(pcm, frames * static_cast<size_t>(channels), static_cast<float>(gainPercent + 100) / 100.0f);
    }

    void applyVolume(int16_t* pcm, size_t frames, int channels, int leftPercent, int rightPercent)
    {
        if (pcm == nullptr)
            return;
        if (leftPercent == 100 && rightPercent == 100)
            return;
        if (channels == 2)
        {
            if (leftPercent == 0 && rightPercent == 0)
            {
                std::fill(pcm, pcm + 2 * frames, int16_t{0});
                return;
            }
            const float left = static_cast<float>(leftPercent) / 100.0f;
            const float right = static_cast<float>(rightPercent) / 100.0f;
            for (size_t i = 0; i < frames; ++i)
            {
                pcm[2 * i] = saturate(static_cast<float>(pcm[2 * i]) * left);
                pcm[2 * i + 1] = saturate(static_cast<float>(pcm[2 * i + 1]) * right);
            }
            return;
        }
        if (channels < 1)
            return;
        // The mean is taken in integers: 50 and 75 give 62, a factor of 0.62.
        scale(pcm, frames, static_cast<float>((leftPercent + rightPercent) / 2) / 100.0f);
    }

    void createWhiteNoise(int16_t* dst, size_t count, int channels)
    {
        if (dst == nullptr || channels == 0)
            return;
        for (size_t i = 0; i < count; ++i)
        {
            // The magnitude is at most 16382, which the division by 250 brings down to 65;
            // anything under 250 becomes 0.
            const int magnitude = Crypto::random16() % 16383;
            const bool positive = Crypto::random16() % 100 > 50;
            dst[i] = static_cast<int16_t>((positive ? magnitude : -magnitude) / 250);
        }
    }

    double powerOfAudioFrame(const int16_t* pcm, size_t count)
    {
        if (pcm == nullptr || count == 0)
            return 0.0;
        double sum = 0.0;
        for (size_t i = 0; i < count; ++i)
            sum += static_cast<double>(pcm[i]) * pcm[i];
        return std::sqrt(sum / static_cast<double>(count));
    }

    double FrameData::calculate(const int16_t* samples, size_t sampleCount)
    {
        // The caller's pointer is kept, not a copy, so pcm is usable only while that buffer lives.
        pcm = samples;
        count = sampleCount;
        // Both extremes start at zero, so a block without positive samples reports 0 as its
        // largest.
        largest = 0;
        smallest = 0;
        double sum = 0.0;
        for (size_t i = 0; samples != nullptr && i < sampleCount; ++i)
        {
            largest = std::max(largest, samples[i]);
            smallest = std::min(smallest, samples[i]);
            sum += samples[i];
        }
        mean = sampleCount == 0 ? 0.0 : sum / static_cast<double>(sampleCount);
        peakRatio = largest / 32767.0;
        // A largest sample of 16384 gives about -6 dB; a largest of 0 gives minus infinity, not a
        // finite floor.
        peakDb = 20.0 * std::log10(peakRatio);
        return peakDb;
    }

    // n counts the mono samples on entry, and buf needs room for 2n.
    void inflateToStereo(int16_t* buf, size_t n) { inflateToStereo(buf, buf, n); }

    void inflateToStereo(float* buf, size_t n)
    {
        // Walking down keeps unread samples intact: with n = 2, sample 1 goes to 2 and 3 before
        // sample 0 is spread over 0 and 1.
        for (size_t i = n; i-- > 0;)
        {
            const float sample = buf[i];
            buf[2 * i] = sample;
            buf[2 * i + 1] = sample;
        }
    }

    void inflateToStereo(const int16_t* src, int16_t* dst, size_t n)
    {
        // From the end, so src may be dst.
        for (size_t i = n; i-- > 0;)
        {
            const int16_t sample = src[i];
            dst[2 * i] = sample;
            dst[2 * i + 1] = sample;
        }
    }

    void deflateToMono(const int16_t* src, size_t count, int16_t* dst)
    {
        // The sum is an int and cannot overflow; its half is cut towards zero, so 3 and -6 give
        // -1. Index i never overtakes 2i, which lets dst be src.
        for (size_t i = 0; i < count / 2; ++i)
            dst[i] = static_cast<int16_t>((src[2 * i] + src[2 * i + 1]) / 2);
    }

    void deflateToMono(int16_t* buf, size_t count) { deflateToMono(buf, count, buf); }

    void deflateToMono(float* buf, size_t count) { deflateToMono(buf, count, buf); }

    void deflateToMono(const float* src, size_t count, float* dst)
    {
        for (size_t i = 0; i < count / 2; ++i)
            dst[i] = (src[2 * i] + src[2 * i + 1]) * 0.5f;
    }

    void splitStereo(const int16_t* src, size_t count, int16_t* left, int16_t* right)
    {
        for (size_t i = 0; i < count / 2; ++i)
        {
            left[i] = src[2 * i];
            right[i] = src[2 * i + 1];
        }
    }

    void createStereo(const int16_t* left, const int16_t* right, size_t frames, int16_t* dst)
    {
        // dst must not overlap the inputs: the first pass already writes dst[1], before left[1]
        // has been read.
        for (size_t i = 0; i < frames; ++i)
        {
            dst[2 * i] = left[i];
            dst[2 * i + 1] = right[i];
        }
    }

}
