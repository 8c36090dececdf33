/*
 * Decides whether audio blocks contain speech and keeps a longer-lived voice state across pauses.
 * process() classifies 160-sample frames, takes the majority and updates that state; inVoice()
 * reads it and also ends an expired hang, so it can lapse without further blocks. initialize()
 * stores the rate and mode that reset() applies again. The public methods share one recursive
 * lock.
 */
#include "tavric/audio/dsp/Vad.h"

#include "shared/base/UtilsBasics.h"
#include "tavric/audio/dsp/Fvad.h"

namespace AudioUtils
{

    Vad::Vad() : _fvad(fvad_new()), _clock([] { return Utils::getTickNanos(); }) {}

    Vad::~Vad() { fvad_free(_fvad); }

    void Vad::initialize(int rate, AggressiveMode_t mode)
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        _rate = rate;
        _mode = mode;
        if (_fvad != nullptr)
        {
            fvad_set_mode(_fvad, mode);
            fvad_set_sample_rate(_fvad, rate);
        }
    }

    Vad::VadResult_t Vad::process(const int16_t* pcm, size_t count)
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        int voiced = 0;
        int unvoiced = 0;
        // A null or too short block skips classification and so counts as no voice.
        if (pcm != nullptr && count >= kFrameSamples && (_fvad != nullptr || _classifier))
        {
            // 400 samples give two frames; the last 80 are not classified.
            for (size_t offset = 0; offset + kFrameSamples <= count; offset += kFrameSamples)
            {
                const int result = _classifier ? _classifier(pcm + offset, kFrameSamples)
                                               : fvad_process(_fvad, pcm + offset, kFrameSamples);
                if (result == 1)
                    ++voiced;
                else if (result == 0)
                    ++unvoiced;
            }
        }
        // A tie is no voice, and frames with a result other than 1 or 0 count for neither side.
        if (voiced > unvoiced)
        {
            _inVoiceState = true;
            _hangRunning = false;
            return vrVoice;
        }
        if (_inVoiceState)
        {
            // The hang starts at the first block without a majority, not at the last voiced one.
            // While it runs process() already returns vrNoVoice, though inVoice() stays true.
            if (!_hangRunning)
            {
                _hangRunning = true;
                _hangStartNanos = _clock();
            }
            else if (hangExpired())
            {
                endHang();
            }
        }
        return vrNoVoice;
    }

    bool Vad::inVoice()
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        if (_inVoiceState && _hangRunning && hangExpired())
            endHang();
        return _inVoiceState;
    }

    void Vad::reset()
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        if (_fvad != nullptr)
        {
            // A detector reset returns to mode 0 at 8000 Hz: keep what initialize chose.
            fvad_reset(_fvad);
            fvad_set_mode(_fvad, _mode);
            fvad_set_sample_rate(_fvad, _rate);
        }
        _inVoiceState = false;
        _hangRunning = false;
    }

    void Vad::setFrameClassifier(FrameClassifier classifier)
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        // An empty classifier hands the frames back to the detector.
        _classifier = std::move(classifier);
    }

    void Vad::setClock(NanoClock clock)
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        _clock = std::move(clock);
    }

    int Vad::detectorMode()
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        return _fvad == nullptr ? -1 : fvad_get_mode(_fvad);
    }

    int Vad::detectorRate()
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        return _fvad == nullptr ? -1 : fvad_get_sample_rate(_fvad);
    }

    // Counts whole milliseconds: 14999999999 ns gives 14999, still below the default 15000. The
    // subtraction is unsigned, so the clock must not run backwards.
    bool Vad::hangExpired() const { return (_clock() - _hangStartNanos) / 1000000 >= _hangMs; }

    void Vad::endHang()
    {
        _inVoiceState = false;
        _hangRunning = false;
    }

}
