/*
 * Suppresses noise in PCM blocks of any size by running them through RNNoise, which works on fixed
 * frames at 48000 Hz. process splits stereo, and processChannel converts each channel up, queues
 * it, hands whole frames to denoiseFrame and refills the block from the output queue. Each channel
 * owns its state, converters and queues, because these carry history from block to block. The work
 * buffers are shared by the channels, so these must be processed one after the other.
 */
#include "tavric/audio/dsp/Denoiser.h"

#include <algorithm>
#include <cstdio>

#include "shared/base/Logger.h"
#include "tavric/audio/dsp/AudioUtils.h"
#include "tavric/audio/dsp/Rnnoise.h"

namespace AudioUtils
{

    namespace
    {
        constexpr const char* TAG = "AudioUtils";
        constexpr int kDenoiseRate = 48000;
    }

    Denoiser::Denoiser(int rate, int channels, float mix, const char* model, float vadGate)
        : _rate(rate),
          _channelCount(std::clamp(channels, 1, 2)),
          _frameSize(rnnoise_get_frame_size()),
          _mix(std::clamp(mix, 0.0f, 1.0f)),
          _vadGate(std::clamp(vadGate, 0.0f, 1.0f))
    {
        // The model has to be settled before the channel states are made from it; a null _model
        // selects the built-in one.
        if (model != nullptr && model[0] != '\0')
            loadModel(model);
        _channels.resize(static_cast<size_t>(_channelCount));
        for (Channel& channel : _channels)
        {
            channel.state = rnnoise_create(_model);
            channel.up = std::make_unique<Resampler>(rate, 1, kDenoiseRate, 1);
            channel.down = std::make_unique<Resampler>(kDenoiseRate, 1, rate, 1);
        }
    }

    Denoiser::~Denoiser()
    {
        // States go before the model, since RNNoise requires a custom model to outlive the states
        // made from it.
        for (Channel& channel : _channels)
            rnnoise_destroy(channel.state);
        rnnoise_model_free(_model);
    }

    void Denoiser::loadModel(const char* path)
    {
        // Opened just to test that the path can be read; the RNNoise loader takes the path itself.
        FILE* file = std::fopen(path, "r");
        if (file == nullptr)
        {
            TAVRIC_LOGW(TAG, "Denoiser: cannot open model '%s'; using built-in", path);
            return;
        }
        std::fclose(file);
        _model = rnnoise_model_from_filename(path);
        if (_model == nullptr)
        {
            TAVRIC_LOGW(TAG, "Denoiser: failed to load model '%s'; using built-in", path);
            return;
        }
        TAVRIC_LOGI(TAG, "Denoiser: loaded model '%s'", path);
        // A file may load and still not yield a state, so a trial state decides here, before the
        // channels depend on the model.
        DenoiseState* probe = rnnoise_create(_model);
        if (probe == nullptr)
        {
            TAVRIC_LOGW(TAG, "Denoiser: rnnoise_create with custom model failed; falling back to built-in");
            rnnoise_model_free(_model);
            _model = nullptr;
            return;
        }
        rnnoise_destroy(probe);
    }

    void Denoiser::overrideVoiceProbability(float probability)
    {
        for (Channel& channel : _channels)
            if (channel.state != nullptr)
                rnnoise_override_probability(channel.state, probability);
    }

    size_t Denoiser::process(int16_t* pcm, size_t count)
    {
        if (pcm == nullptr || count == 0)
            return 0;
        if (_channelCount == 1)
        {
            processChannel(_channels[0], pcm, count);
            return count;
        }
        if (count < 2)
            return 0;
        // An odd last sample belongs to no frame and stays as it was.
        const size_t frames = count / 2;
        _left.resize(frames);
        _right.resize(frames);
        splitStereo(pcm, count, _left.data(), _right.data());
        processChannel(_channels[0], _left.data(), frames);
        processChannel(_channels[1], _right.data(), frames);
        createStereo(_left.data(), _right.data(), frames, pcm);
        return count;
    }

    void Denoiser::processChannel(Channel& channel, int16_t* pcm, size_t count)
    {
        // The converter's filter delay can make one block yield up to a little more than its share.
        const size_t room = count * static_cast<size_t>(kDenoiseRate) / static_cast<size_t>(std::max(_rate, 1)) + 64;
        // For 160 samples at 16000 Hz the room is 480 + 64 = 544.
        _upConverted.resize(room);
        const size_t up = channel.up->process(pcm, count, _upConverted.data(), room);
        // Samples become floats without rescaling, since RNNoise expects values in the 16-bit
        // range.
        channel.input.insert(channel.input.end(), _upConverted.begin(),
                             _upConverted.begin() + static_cast<ptrdiff_t>(up));

        size_t consumed = 0;
        // Input short of a frame waits for the next block: 256 samples at 16000 Hz become 768, one
        // frame of 480 is used and 288 stay.
        while (channel.state != nullptr && channel.input.size() - consumed >= static_cast<size_t>(_frameSize))
        {
            _work.assign(channel.input.begin() + static_cast<ptrdiff_t>(consumed),
                         channel.input.begin() + static_cast<ptrdiff_t>(consumed) + _frameSize);
            denoiseFrame(channel);
            consumed += static_cast<size_t>(_frameSize);
        }
        channel.input.erase(channel.input.begin(), channel.input.begin() + static_cast<ptrdiff_t>(consumed));

        // Surplus output stays queued for the next block, and a shortage is filled with zeros at
        // the end of this one.
        const size_t taken = std::min(count, channel.output.size());
        std::copy(channel.output.begin(), channel.output.begin() + static_cast<ptrdiff_t>(taken), pcm);
        std::fill(pcm + taken, pcm + count, int16_t{0});
        channel.output.erase(channel.output.begin(), channel.output.begin() + static_cast<ptrdiff_t>(taken));
    }

    void Denoiser::denoiseFrame(Channel& channel)
    {
        // The frame is denoised in place, so the dry signal has to be saved first for the blend.
        _dry = _work;
        const float probability = rnnoise_process_frame(channel.state, _work.data(), _work.data());
        float mix = _mix;
        // Below the gate the wet share shrinks with the voice probability: a mix of 0.8, a gate of
        // 0.5 and a probability of 0.25 give 0.4, so more of the dry signal remains.
        if (_vadGate > 0.0f)
            mix *= std::clamp(probability / _vadGate, 0.0f, 1.0f);

        _frameSamples.resize(static_cast<size_t>(_frameSize));
        for (int i = 0; i < _frameSize; ++i)
        {
            const float value = mix < 1.0f ? _work[i] * mix + _dry[i] * (1.0f - mix) : _work[i];
            // Clamped before the cast, as the denoised value is a float that may lie outside the
            // 16-bit range.
            _frameSamples[i] = static_cast<int16_t>(std::clamp(value, -32768.0f, 32767.0f));
        }
        // At 16000 Hz a frame of 480 comes back as about 160 samples, and the room is 168.
        const size_t room = static_cast<size_t>(_frameSize) * static_cast<size_t>(_rate) / kDenoiseRate + 8;
        _downConverted.resize(room);
        const size_t down =
            channel.down->process(_frameSamples.data(), _frameSamples.size(), _downConverted.data(), room);
        // Appended to a queue and not written to the block, since frames and blocks need not line
        // up.
        channel.output.insert(channel.output.end(), _downConverted.begin(),
                              _downConverted.begin() + static_cast<ptrdiff_t>(down));
    }

}
