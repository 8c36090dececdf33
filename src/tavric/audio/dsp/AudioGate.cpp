/*
 * Tells, block by block, whether a gate stands open. With a voice detector the block is judged in
 * frames; without one, by its root mean square against two levels. Both ways end in openGate or
 * closeGateIfDue, or keep the present state, and the deadline set on opening holds back the next
 * close.
 */
#include "tavric/audio/dsp/AudioGate.h"

#include <cmath>

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "tavric/audio/dsp/Fvad.h"

namespace AudioUtils
{

    namespace
    {
        constexpr const char* TAG = "AudioGate";
        constexpr size_t kFrameSamples = 80;
    }

    AudioGate::AudioGate(bool useVad, unsigned openLevel, unsigned closeLevel, unsigned hangMs)
        : _hangMs(hangMs),
          _openLevel(openLevel),
          _closeLevel(closeLevel),
          _clock([] { return static_cast<uint64_t>(Utils::getTickMs()); })
    {
        if (useVad)
        {
            // If no detector can be made, the pointer stays null and process judges by level
            // instead.
            _fvad = fvad_new();
            if (_fvad != nullptr)
            {
                fvad_set_mode(_fvad, 3);
                fvad_set_sample_rate(_fvad, 8000);
            }
        }
    }

    AudioGate::~AudioGate() { fvad_free(_fvad); }

    void AudioGate::restart()
    {
        _open = false;
        _closeDeadlineMs = 0;
        if (_fvad != nullptr)
        {
            // A detector reset returns to mode 0: keep the gate's mode and rate.
            fvad_reset(_fvad);
            fvad_set_mode(_fvad, 3);
            fvad_set_sample_rate(_fvad, 8000);
        }
    }

    bool AudioGate::process(const int16_t* pcm, size_t count)
    {
        if (pcm == nullptr)
            return _open;
        if (_fvad != nullptr)
        {
            if (count < kFrameSamples)
                return _open;
            int last = 0;
            // The first voiced frame opens the gate and ends the scan; a tail shorter than 80
            // samples is not examined.
            for (size_t offset = 0; offset + kFrameSamples <= count; offset += kFrameSamples)
            {
                last = fvad_process(_fvad, pcm + offset, kFrameSamples);
                if (last == 1)
                    return openGate();
            }
            // A detector error on the last frame leaves the gate as it is.
            return last < 0 ? _open : closeGateIfDue();
        }
        if (count == 0)
            return _open;
        double sum = 0.0;
        for (size_t i = 0; i < count; ++i)
            sum += static_cast<double>(pcm[i]) * pcm[i];
        const double rms = std::sqrt(sum / static_cast<double>(count));
        if (rms >= _openLevel)
            return openGate();
        // Between the levels nothing changes: with 500 to open and 300 to close, an RMS of 400
        // keeps either state.
        if (rms <= _closeLevel)
            return closeGateIfDue();
        return _open;
    }

    bool AudioGate::openGate()
    {
        // An open gate keeps its first deadline: opened at 1000 with a hang of 200, it may close
        // from 1200 on, however late signal was last heard.
        if (_open)
            return true;
        TAVRIC_LOGD(TAG, "audio detected");
        _open = true;
        _closeDeadlineMs = _clock() + _hangMs;
        return true;
    }

    bool AudioGate::closeGateIfDue()
    {
        if (_open && _clock() >= _closeDeadlineMs)
        {
            TAVRIC_LOGD(TAG, "audio undetected");
            _open = false;
            _closeDeadlineMs = 0;
        }
        return _open;
    }

}
