/*
 * Removes echo from microphone audio with SpeexDSP, one 160-sample frame at a time. Speaker audio
 * is buffered first by bufferFarEnd(); process() then pairs it with the microphone block and
 * leaves the result in _output, which getSamples() and getSampleCount() expose. Without a
 * canceller or enough speaker audio, the microphone block is copied through unchanged. The methods
 * share one recursive lock, so they can call one another while holding it.
 */
#include "tavric/audio/dsp/EchoCanceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include "shared/base/Logger.h"

namespace AudioUtils
{

    namespace
    {
        constexpr const char* TAG = "AudioUtils";
        constexpr int kEchoFrameSamples = 160;
        // Ten frames of echo tail: 100 ms at 16000 Hz, 200 ms at 8000 Hz.
        constexpr int kFilterSamples = 1600;
    }

    // The pointer refers to _output itself, so the next process() may overwrite or reallocate it;
    // hold lock() while reading.
    const int16_t* IAcousticEchoCanceller::getSamples()
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        return _output.data();
    }

    size_t IAcousticEchoCanceller::getSampleCount()
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        return _output.size();
    }

    void IAcousticEchoCanceller::setInputActive(bool active)
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        // Only a change rebuilds the canceller, which discards the adapted filter; repeating the
        // current value keeps it.
        if (active != _inputActive)
            reinit();
        _inputActive = active;
    }

    bool IAcousticEchoCanceller::getInputActive()
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        return _inputActive;
    }

    SpeexAec::~SpeexAec() { cleanup(); }

    bool SpeexAec::initialize(int rate, int n, bool flag, AggressiveMode_t mode)
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        _rate = rate;
        _n = n;
        _flag = flag;
        _mode = mode;
        cleanup();
        _echo = speex_echo_state_init(kEchoFrameSamples, kFilterSamples);
        _preprocess = speex_preprocess_state_init(kEchoFrameSamples, rate);
        if (_echo == nullptr || _preprocess == nullptr)
        {
            // One state may exist without the other; cleanup() frees whichever does, so both end
            // up null.
            cleanup();
            return false;
        }
        speex_echo_ctl(_echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        speex_preprocess_ctl(_preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, _echo);
        return true;
    }

    void SpeexAec::cleanup()
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        if (_echo != nullptr)
            speex_echo_state_destroy(_echo);
        if (_preprocess != nullptr)
            speex_preprocess_state_destroy(_preprocess);
        _echo = nullptr;
        _preprocess = nullptr;
    }

    void SpeexAec::reinit()
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        cleanup();
        initialize(_rate, _n, _flag, _mode);
    }

    void SpeexAec::bufferFarEnd(const int16_t* pcm, size_t count)
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        if (!_inputActive)
            return;
        if (_echo == nullptr)
        {
            TAVRIC_LOGD(TAG, "no aec instance to use for bufferFarEnd()");
            return;
        }
        // Replaces the earlier block rather than adding to it.
        _farEnd.assign(pcm, pcm + count);
    }

    void SpeexAec::process(const int16_t* nearEnd, const int16_t*, size_t count)
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        if (_echo == nullptr)
            TAVRIC_LOGD(TAG, "no aec instance to use for process()");
        if (_echo == nullptr || _farEnd.size() < count || count < kEchoFrameSamples)
        {
            _output.assign(nearEnd, nearEnd + count);
            return;
        }
        // With count 400 this gives 2 frames, so _output holds 320 samples.
        const size_t frames = count / kEchoFrameSamples;
        _output.resize(frames * kEchoFrameSamples);
        for (size_t f = 0; f < frames; ++f)
        {
            const size_t at = f * kEchoFrameSamples;
            speex_echo_cancellation(_echo, nearEnd + at, _farEnd.data() + at, _output.data() + at);
            // Works in place on the frame just cancelled, using _echo to estimate the echo still
            // left in it.
            speex_preprocess_run(_preprocess, _output.data() + at);
        }
        _farEnd.erase(_farEnd.begin(), _farEnd.begin() + static_cast<ptrdiff_t>(frames * kEchoFrameSamples));
    }

}
