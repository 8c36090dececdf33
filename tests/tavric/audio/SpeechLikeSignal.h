#pragma once
// Deterministic audio for the watermark's tests and benchmark: speech-like syllables with pauses
// (digitally silent or over a noise floor), babble of several such talkers, and white noise. The
// same seed gives the same samples on every machine: the random numbers are made here.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace SpeechLikeSignal
{
    struct _Settings_t
    {
        double rate = 8000;
        // Talkers heard at once: one speaks syllables with pauses, several make a babble.
        int talkers = 1;
        // Standard deviation of the background noise; 0 leaves the pauses digitally silent.
        double floorSd = 0;
    };

    class Random
    {
    public:
        explicit Random(uint32_t seed) : _engine(seed) {}
        // In [0, 1).
        double uniform() { return static_cast<double>(_engine()) / 4294967296.0; }
        double normal()
        {
            const double u = 1.0 - uniform();
            return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * uniform());
        }

    private:
        std::mt19937 _engine;
    };

    // One talker: syllables of 80 to 330 ms, voiced (a pulse train at 90 to 220 Hz through two
    // formant resonators) or hissed, under a rising and falling envelope; 40 to 150 ms between
    // syllables and, one time in four, a pause of 200 to 600 ms.
    inline void addTalker(std::vector<double>& out, double rate, double gain, Random& random)
    {
        for (size_t at = static_cast<size_t>(rate * 0.3 * random.uniform()); at < out.size();)
        {
            const auto length = static_cast<size_t>(rate * (0.08 + 0.25 * random.uniform()));
            const double pitch = 90 + 130 * random.uniform();
            const double level = gain * (2000 + 8000 * random.uniform());
            const bool voiced = random.uniform() < 0.8;
            const double formants[2] = {300 + 600 * random.uniform(), 900 + 1500 * random.uniform()};
            double a[2];
            double r[2];
            double y1[2] = {0, 0};
            double y2[2] = {0, 0};
            for (int f = 0; f < 2; ++f)
            {
                r[f] = std::exp(-M_PI * (80 + 40 * f) / rate);
                a[f] = 2 * r[f] * std::cos(2 * M_PI * formants[f] / rate);
            }
            double phase = 0;
            for (size_t k = 0; k < length && at < out.size(); ++k, ++at)
            {
                phase += pitch / rate;
                double excitation = voiced ? (phase >= 1 ? 1.0 : 0.0) : (random.uniform() - 0.5) * 0.3;
                phase -= std::floor(phase);
                for (int f = 0; f < 2; ++f)
                {
                    const double y = excitation + a[f] * y1[f] - r[f] * r[f] * y2[f];
                    y2[f] = y1[f];
                    y1[f] = y;
                    excitation = y;
                }
                out[at] +=
                    level * std::sin(M_PI * static_cast<double>(k) / static_cast<double>(length)) * excitation * 0.05;
            }
            const double pause =
                random.uniform() < 0.25 ? 0.2 + 0.4 * random.uniform() : 0.04 + 0.11 * random.uniform();
            at += static_cast<size_t>(rate * pause);
        }
    }

    inline std::vector<int16_t> toPcm(const std::vector<double>& out)
    {
        std::vector<int16_t> pcm(out.size());
        for (size_t i = 0; i < out.size(); ++i)
            pcm[i] = static_cast<int16_t>(std::clamp(std::lround(out[i]), -32768L, 32767L));
        return pcm;
    }

    inline std::vector<int16_t> speech(size_t count, const _Settings_t& settings, uint32_t seed)
    {
        Random random(seed);
        std::vector<double> out(count, 0);
        const double gain = 1.0 / std::sqrt(static_cast<double>(std::max(1, settings.talkers)));
        for (int talker = 0; talker < std::max(1, settings.talkers); ++talker)
            addTalker(out, settings.rate, gain, random);
        if (settings.floorSd > 0)
        {
            for (double& sample : out)
                sample += settings.floorSd * random.normal();
        }
        return toPcm(out);
    }

    inline std::vector<int16_t> whiteNoise(size_t count, double sd, uint32_t seed)
    {
        Random random(seed);
        std::vector<double> out(count);
        for (double& sample : out)
            sample = sd * random.normal();
        return toPcm(out);
    }
}
