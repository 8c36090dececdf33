#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct Fvad;

namespace AudioUtils
{

    // Open while there is signal (by level, or by voice with a detector), closing no sooner than a
    // hang time after it opened.
    class AudioGate
    {
    public:
        using MsClock = std::function<uint64_t()>;

        AudioGate(bool useVad, unsigned openLevel, unsigned closeLevel, unsigned hangMs);
        virtual ~AudioGate();
        AudioGate(const AudioGate&) = delete;
        AudioGate& operator=(const AudioGate&) = delete;

        void restart();
        // True while the gate is open.
        bool process(const int16_t* pcm, size_t count);

        void setClock(MsClock clock) { _clock = std::move(clock); }

    private:
        bool openGate();
        bool closeGateIfDue();

        uint64_t _hangMs;
        unsigned _openLevel;
        unsigned _closeLevel;
        bool _open = false;
        Fvad* _fvad = nullptr;
        uint64_t _closeDeadlineMs = 0;
        MsClock _clock;
    };

}
