#include "tavric/audio/dsp/PolyphaseUpsampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace AudioUtils
{

    namespace
    {
        // Kaiser's beta for 160 dB of stopband, which with the taps of each phase makes the
        // transition 3.2% of the input's Nyquist frequency wide on either side of it.
        constexpr double kBeta = 0.1102 * (160.0 - 8.7);

        double besselI0(double x)
        {
            double sum = 1.0;
            double term = 1.0;
            const double quarterSquare = x * x / 4.0;
            for (int k = 1; k < 200 && term > sum * 1e-17; ++k)
            {
                term *= quarterSquare / (static_cast<double>(k) * static_cast<double>(k));
                sum += term;
            }
            return sum;
        }

        // The taps of phase p, reversed: phase p's output at input n is the sum over k of
        // h[k x factor + p] x[n - k], with h the windowed sinc cut at the input's Nyquist
        // frequency and a gain of factor that makes up for the zeros the factor puts between inputs.
        std::vector<float> designPhases(int factor)
        {
            const size_t taps = PolyphaseUpsampler::kTapsPerPhase;
            const size_t length = taps * static_cast<size_t>(factor);
            // An odd length, the last tap left at 0: the delay is a whole number of outputs.
            const double centre = static_cast<double>(length - 2) / 2.0;
            const double i0Beta = besselI0(kBeta);
            std::vector<float> phases(length, 0.0f);
            for (size_t m = 0; m + 1 < length; ++m)
            {
                const double t = (static_cast<double>(m) - centre) / static_cast<double>(factor);
                const double sinc = t == 0.0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
                const double r = (static_cast<double>(m) - centre) / centre;
                const double window = besselI0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0Beta;
                const size_t phase = m % static_cast<size_t>(factor);
                const size_t k = m / static_cast<size_t>(factor);
                phases[phase * taps + (taps - 1 - k)] = static_cast<float>(sinc * window);
            }
            return phases;
        }

        const std::vector<float>* phasesFor(int factor)
        {
            static const std::vector<float> two = designPhases(2);
            static const std::vector<float> three = designPhases(3);
            static const std::vector<float> six = designPhases(6);
            switch (factor)
            {
            case 2: return &two;
            case 3: return &three;
            case 6: return &six;
            default: return nullptr;
            }
        }

        typedef float Lanes __attribute__((vector_size(16)));

        // Four independent sums of four lanes each: the additions of one do not wait on another's.
        float dot(const float* a, const float* b)
        {
            Lanes s0{}, s1{}, s2{}, s3{};
            for (size_t i = 0; i < PolyphaseUpsampler::kTapsPerPhase; i += 16)
            {
                Lanes a0, a1, a2, a3, b0, b1, b2, b3;
                std::memcpy(&a0, a + i, sizeof(Lanes));
                std::memcpy(&a1, a + i + 4, sizeof(Lanes));
                std::memcpy(&a2, a + i + 8, sizeof(Lanes));
                std::memcpy(&a3, a + i + 12, sizeof(Lanes));
                std::memcpy(&b0, b + i, sizeof(Lanes));
                std::memcpy(&b1, b + i + 4, sizeof(Lanes));
                std::memcpy(&b2, b + i + 8, sizeof(Lanes));
                std::memcpy(&b3, b + i + 12, sizeof(Lanes));
                s0 += a0 * b0;
                s1 += a1 * b1;
                s2 += a2 * b2;
                s3 += a3 * b3;
            }
            const Lanes s = (s0 + s1) + (s2 + s3);
            return (s[0] + s[1]) + (s[2] + s[3]);
        }
        static_assert(PolyphaseUpsampler::kTapsPerPhase % 16 == 0, "the dot product takes 16 taps a step");
    }

    bool PolyphaseUpsampler::supports(int inRate, int outRate)
    {
        return inRate > 0 && outRate % inRate == 0 && phasesFor(outRate / inRate) != nullptr;
    }

    PolyphaseUpsampler::PolyphaseUpsampler(int factor)
        : _factor(factor), _phases(phasesFor(factor)), _window(kTapsPerPhase - 1, 0.0f)
    {}

    void PolyphaseUpsampler::process(const float* in, size_t count, float* out)
    {
        if (_phases == nullptr || count == 0)
            return;
        const size_t history = kTapsPerPhase - 1;
        _window.resize(history + count);
        std::copy(in, in + count, _window.begin() + static_cast<std::ptrdiff_t>(history));
        const float* taps = _phases->data();
        for (size_t n = 0; n < count; ++n)
        {
            const float* recent = _window.data() + n;
            for (int p = 0; p < _factor; ++p)
                *out++ = dot(taps + static_cast<size_t>(p) * kTapsPerPhase, recent);
        }
        std::copy(_window.end() - static_cast<std::ptrdiff_t>(history), _window.end(), _window.begin());
        _window.resize(history);
    }

}
