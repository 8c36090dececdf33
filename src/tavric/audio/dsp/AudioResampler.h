#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tavric/audio/dsp/PolyphaseUpsampler.h"

struct SRC_STATE_tag;

namespace AudioUtils
{

    // The one converter of sampling rate and channel count (1 or 2 channels). The converter runs
    // on one channel and keeps its filter state between calls, so a stream converted block by block
    // stays continuous. A rise by 2, 3 or 6 takes the polyphase upsampler, which passes more of the
    // band and rejects images as well as libsamplerate's best sinc at a small part of its cost;
    // every other ratio takes that sinc.
    class Resampler
    {
    public:
        Resampler(int inRate, int inChannels, int outRate, int outChannels);
        virtual ~Resampler();
        Resampler(const Resampler&) = delete;
        Resampler& operator=(const Resampler&) = delete;

        // Returns the samples written to out; 0 on any failure.
        size_t process(const int16_t* in, size_t inCount, int16_t* out, size_t outCapacity);
        // Runs silence through the sinc converter until it gives out as many frames as it takes in
        // (times the ratio), so that the first block of a stream comes out whole, delayed by the
        // filter, instead of short by its delay. The other conversions need none.
        void prime();

    private:
        float _ratio;
        std::unique_ptr<PolyphaseUpsampler> _upsampler;
        SRC_STATE_tag* _converter = nullptr;
        int _inRate;
        int _inChannels;
        int _outChannels;
        int _outRate;
        std::vector<float> _floatIn;
        std::vector<float> _floatOut;
    };

    // channels x ((rate / 1000) x ms), single precision, truncated.
    size_t getBufferSamplesCountFor(int rate, int channels, size_t ms);
    // samples x 1000 / (rate x channels), single precision, truncated.
    size_t getBufferMsFor(int rate, int channels, size_t samples);

}
