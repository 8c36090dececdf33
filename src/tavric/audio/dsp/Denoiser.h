#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tavric/audio/dsp/AudioResampler.h"

struct DenoiseState;
struct RNNModel;

namespace AudioUtils
{

    // Noise suppression at 48000 Hz on 480-sample frames, for blocks at any rate: each channel
    // converts up, denoises whole frames, mixes wet and dry, and converts back. The output lags by
    // up to a frame plus the converters' delay and is silence while the pipeline fills.
    class Denoiser
    {
    public:
        Denoiser(int rate, int channels, float mix, const char* model, float vadGate);
        virtual ~Denoiser();
        Denoiser(const Denoiser&) = delete;
        Denoiser& operator=(const Denoiser&) = delete;

        // Denoises count interleaved samples in place; returns count (0 for nothing to do).
        size_t process(int16_t* pcm, size_t count);

        // Fixes the voice probability every channel reports, for checks.
        void overrideVoiceProbability(float probability);

    private:
        struct Channel
        {
            DenoiseState* state = nullptr;
            std::unique_ptr<Resampler> up;
            std::unique_ptr<Resampler> down;
            std::vector<float> input;
            std::vector<int16_t> output;
        };

        void loadModel(const char* path);
        void processChannel(Channel& channel, int16_t* pcm, size_t count);
        void denoiseFrame(Channel& channel);

        int _rate;
        int _channelCount;
        int _frameSize;
        float _mix;
        float _vadGate;
        RNNModel* _model = nullptr;
        std::vector<Channel> _channels;
        std::vector<int16_t> _upConverted;
        std::vector<float> _work;
        std::vector<float> _dry;
        std::vector<int16_t> _frameSamples;
        std::vector<int16_t> _downConverted;
        std::vector<int16_t> _left;
        std::vector<int16_t> _right;
    };

}
