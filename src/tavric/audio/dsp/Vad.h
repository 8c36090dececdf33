#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "shared/base/ReferenceCountedObject.h"

struct Fvad;

namespace AudioUtils
{

    // Voice activity over 160-sample frames by majority, held in voice for a hang time after the
    // last voiced block. Its lock lets a caller ask the voice state while blocks are processed.
    class Vad : public ReferenceCountedObject
    {
    public:
        using AggressiveMode_t = int;
        // Travels with captured audio: 0 no detector ran, 2 voice, 3 no voice.
        enum VadResult_t : int
        {
            vrNone = 0,
            vrVoice = 2,
            vrNoVoice = 3
        };
        // Classifies one frame: 1 voiced, 0 not, anything else neither.
        using FrameClassifier = std::function<int(const int16_t* frame, size_t length)>;
        using NanoClock = std::function<uint64_t()>;

        static constexpr size_t kFrameSamples = 160;
        static constexpr uint64_t kDefaultHangMs = 15000;

        Vad();
        ~Vad() override;

        void initialize(int rate, AggressiveMode_t mode);
        VadResult_t process(const int16_t* pcm, size_t count);
        void reset();
        bool inVoice();

        // Test seams: a classifier in place of the detector, a clock in place of the monotonic one.
        void setFrameClassifier(FrameClassifier classifier);
        void setClock(NanoClock clock);
        // The detector's mode and rate, -1 without a detector.
        int detectorMode();
        int detectorRate();

    private:
        bool hangExpired() const;
        void endHang();

        std::recursive_mutex _lock;
        Fvad* _fvad = nullptr;
        int _rate = 8000;
        AggressiveMode_t _mode = 0;
        uint64_t _hangMs = kDefaultHangMs;
        bool _inVoiceState = false;
        bool _hangRunning = false;
        uint64_t _hangStartNanos = 0;
        FrameClassifier _classifier;
        NanoClock _clock;
    };

}
