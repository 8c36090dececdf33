#pragma once

#include <cstddef>
#include <vector>

namespace AudioUtils
{

    // Raises one channel's sampling rate by a whole factor (2, 3 or 6: 8000 to 16000 or 48000,
    // 16000 to 48000) with a polyphase FIR: a Kaiser-windowed sinc flat to 96.8% of the input's
    // Nyquist frequency and designed 160 dB down from 103.2% on; single-precision arithmetic
    // leaves the images of the band about 146 dB down. Each input sample gives exactly factor
    // outputs, delayed by delay() of them; the filter state carries over between calls.
    class PolyphaseUpsampler
    {
    public:
        // Taps of each phase: one output sample costs this many multiply-adds.
        static constexpr size_t kTapsPerPhase = 336;

        static bool supports(int inRate, int outRate);
        explicit PolyphaseUpsampler(int factor);

        int factor() const { return _factor; }
        size_t delay() const { return kTapsPerPhase * static_cast<size_t>(_factor) / 2 - 1; }
        // Writes factor x count samples to out.
        void process(const float* in, size_t count, float* out);

    private:
        int _factor;
        // Phase p's taps, reversed so that each output is one contiguous dot product.
        const std::vector<float>* _phases;
        // The last kTapsPerPhase - 1 inputs, then the block being converted.
        std::vector<float> _window;
    };

}
