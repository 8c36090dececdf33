/*
 * Converts blocks of 16-bit PCM between sampling rates and between one and two channels. The
 * constructor picks the path once: plain channel work at equal rates, the polyphase upsampler for
 * ratios it supports, or a libsamplerate sinc converter. At differing rates process goes to
 * floats, averages stereo to mono, converts the rate and then duplicates the channel if stereo is
 * wanted. Filter state lasts between calls, so an instance belongs to one stream, and prime has to
 * come before the first block because it feeds silence through that same state.
 */
#include "tavric/audio/dsp/AudioResampler.h"

#include <algorithm>

#include <samplerate.h>

#include "tavric/audio/dsp/AudioUtils.h"

namespace AudioUtils
{

    Resampler::Resampler(int inRate, int inChannels, int outRate, int outChannels)
        : _ratio(inRate > 0 ? static_cast<float>(outRate) / static_cast<float>(inRate) : 0.0f),
          _inRate(inRate),
          _inChannels(inChannels),
          _outChannels(outChannels),
          _outRate(outRate)
    {
        if (inRate == outRate)
            return;
        if (PolyphaseUpsampler::supports(inRate, outRate))
        {
            _upsampler = std::make_unique<PolyphaseUpsampler>(outRate / inRate);
            return;
        }
        int error = 0;
        // On failure the pointer stays null, and process then returns 0 for this pair of rates.
        _converter = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
        if (_converter != nullptr)
            src_set_ratio(_converter, _ratio);
    }

    Resampler::~Resampler()
    {
        if (_converter != nullptr)
            src_delete(_converter);
    }

    size_t Resampler::process(const int16_t* in, size_t inCount, int16_t* out, size_t outCapacity)
    {
        if (in == nullptr || out == nullptr || inCount == 0)
            return 0;

        if (_inRate == _outRate)
        {
            // Both conversions stop at outCapacity: decoders convert in place in the caller's area.
            if (_inChannels == 2 && _outChannels == 1)
            {
                const size_t frames = std::min(inCount / 2, outCapacity);
                deflateToMono(in, 2 * frames, out);
                return frames;
            }
            if (_inChannels == 1 && _outChannels == 2)
            {
                // outCapacity counts samples, so a capacity of 5 holds two stereo frames.
                const size_t frames = std::min(inCount, outCapacity / 2);
                inflateToStereo(in, out, frames);
                return 2 * frames;
            }
            if (_inChannels == _outChannels)
            {
                // A plain copy is all or nothing, unlike the two cases above, which shorten the
                // block to fit.
                if (outCapacity < inCount)
                    return 0;
                if (out != in)
                    std::copy(in, in + inCount, out);
                return inCount;
            }
            return 0;
        }

        if ((_converter == nullptr && _upsampler == nullptr) || _inRate <= 0 || _inChannels <= 0 || _outChannels <= 0)
            return 0;

        if (_floatIn.size() < inCount + 1)
            _floatIn.resize(inCount + 1);
        // The output room is 16 times the expected size: 320 mono samples at 16000 Hz are 20 ms,
        // which at 8000 Hz mono expects 160 samples and reserves 2561 floats.
        const size_t ms =
            static_cast<size_t>(static_cast<float>(inCount) * 1000.0f / static_cast<float>(_inRate * _inChannels));
        const size_t expected = static_cast<size_t>(
            static_cast<float>(_outChannels) * ((static_cast<float>(_outRate) / 1000.0f) * static_cast<float>(ms)));
        if (_floatOut.size() < 16 * expected + 1)
            _floatOut.resize(16 * expected + 1);

        src_short_to_float_array(in, _floatIn.data(), static_cast<int>(inCount));
        size_t frames = inCount;
        if (_inChannels == 2)
        {
            frames = inCount / 2;
            // The average is written over the input. Going upwards works because index i never
            // passes the pair at 2i that is still to be read.
            for (size_t i = 0; i < frames; ++i)
                _floatIn[i] = (_floatIn[2 * i] + _floatIn[2 * i + 1]) * 0.5f;
        }

        size_t generated = 0;
        if (_upsampler != nullptr)
        {
            generated = frames * static_cast<size_t>(_upsampler->factor());
            // The upsampler is told no capacity, so the buffer must be large enough beforehand;
            // the stereo share is for the duplication below.
            if (_floatOut.size() < generated * static_cast<size_t>(_outChannels))
                _floatOut.resize(generated * static_cast<size_t>(_outChannels));
            _upsampler->process(_floatIn.data(), frames, _floatOut.data());
        }
        else
        {
            SRC_DATA request{};
            request.data_in = _floatIn.data();
            request.input_frames = static_cast<long>(frames);
            request.data_out = _floatOut.data();
            request.output_frames = static_cast<long>(_floatOut.size() / static_cast<size_t>(_outChannels));
            // More blocks follow, so the converter must not treat this one as the end of the
            // stream.
            request.end_of_input = 0;
            request.src_ratio = _ratio;
            // A converter that is still filling its filter may give no frames yet, which also
            // returns 0.
            if (src_process(_converter, &request) != 0 || request.output_frames_gen <= 0)
                return 0;
            generated = static_cast<size_t>(request.output_frames_gen);
        }

        if (_outChannels == 2)
        {
            // Backwards, because the frames are spread within the same buffer: frame 1 goes to 2
            // and 3 before frame 0 fills 0 and 1.
            for (size_t i = generated; i-- > 0;)
            {
                _floatOut[2 * i] = _floatOut[i];
                _floatOut[2 * i + 1] = _floatOut[i];
            }
        }
        // Cut to whole frames; what does not fit is lost, not kept for the next call.
        if (static_cast<size_t>(_outChannels) * generated > outCapacity)
            generated = outCapacity / static_cast<size_t>(_outChannels);
        const size_t produced = static_cast<size_t>(_outChannels) * generated;
        src_float_to_short_array(_floatOut.data(), out, static_cast<int>(produced));
        return produced;
    }

    void Resampler::prime()
    {
        if (_converter == nullptr || _inRate <= 0)
            return;
        // Blocks of 10 ms, for at most a second: the best sinc's delay is a few tens of ms.
        const size_t block = static_cast<size_t>(std::max(_inRate / 100, 1));
        // The yield to wait for: from 16000 to 8000 Hz a block puts in 160 frames and should give
        // 80.
        const auto whole = static_cast<long>(static_cast<double>(block) * static_cast<double>(_ratio));
        std::vector<float> silence(block, 0.0f);
        std::vector<float> discarded(static_cast<size_t>(whole) + block + 1);
        for (int i = 0; i < 100; ++i)
        {
            SRC_DATA request{};
            request.data_in = silence.data();
            request.input_frames = static_cast<long>(block);
            request.data_out = discarded.data();
            request.output_frames = static_cast<long>(discarded.size());
            request.src_ratio = _ratio;
            if (src_process(_converter, &request) != 0 || request.output_frames_gen >= whole)
                return;
        }
    }

    size_t getBufferSamplesCountFor(int rate, int channels, size_t ms)
    {
        // The fraction is cut after the channels are multiplied in: 30 ms of 11025 Hz stereo come
        // to 661.5, so 661.
        return static_cast<size_t>(static_cast<float>(channels) *
                                   ((static_cast<float>(rate) / 1000.0f) * static_cast<float>(ms)));
    }

    size_t getBufferMsFor(int rate, int channels, size_t samples)
    {
        if (rate <= 0 || channels <= 0)
            return 0;
        // For example, 100 mono samples at 8000 Hz last 12.5 ms and are reported as 12.
        return static_cast<size_t>(static_cast<float>(samples) * 1000.0f / static_cast<float>(rate * channels));
    }

}
