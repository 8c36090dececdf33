#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "shared/base/ReferencePtr.h"
#include "shared/runtime/IHighResTimerNotification.h"
#include "tavric/audio/AudioOutput.h"

// The built-in output that plays nothing: every 100 ms it mixes its sources and drops the mix.
class NullSpeaker : public AudioOutput, public IHighResTimerNotification
{
public:
    static constexpr uint64_t kTickNs = 100000000;
    static constexpr size_t kTickSamples = 800;

    NullSpeaker() = default;
    ~NullSpeaker() override;

    bool startDevice() override;
    void stopDevice() override;
    void onAudioPolled(long, void*, void*) override {}

    void onHighResTimerPreTick(uint64_t, uint64_t) override {}
    void onHighResTimerTick(uint64_t intervalNs, uint64_t tick) override;
    void onHighResTimerPostTick(uint64_t, uint64_t) override {}
    void onAddHighResTimerReference() override { __add_a_reference(); }
    void onReleaseHighResTimerReference() override { __release_a_reference(); }

private:
    std::atomic<bool> _running{false};
    std::array<int16_t, kTickSamples> _tickBuffer{};
};

// The front device of every hardware or null speaker: mixes its own sources every 100 ms on the
// core timer and pushes the mix into the pull FIFO of the speaker behind it, restarting that
// speaker more than 500 ms after a fault.
class AbstractedSpeaker : public AudioOutput, public IHighResTimerNotification, public IAudioSource
{
public:
    static constexpr uint64_t kTickNs = 100000000;
    static constexpr int64_t kRestartAfterFaultMs = 500;
    // A tenth of a second at the largest internal format, 16000 Hz stereo.
    static constexpr size_t kTickBufferSamples = 3200;

    AbstractedSpeaker() = default;
    ~AbstractedSpeaker() override;

    // The speaker it feeds, held for its whole life; switched to pull mode.
    void setHardwareSpeaker(AudioOutput* speaker);
    AudioOutput* getHardwareSpeaker() const { return _hardwareSpeaker.get(); }

    bool startDevice() override;
    void stopDevice() override;
    void onAudioPolled(long, void*, void*) override {}

    void getSourceAudioTraits(bool*, int*, int*, int*) override {}
    size_t pollSourceAudio(int16_t*, size_t, bool) override { return 0; }

    void onHighResTimerPreTick(uint64_t, uint64_t) override {}
    void onHighResTimerTick(uint64_t intervalNs, uint64_t tick) override;
    void onHighResTimerPostTick(uint64_t, uint64_t) override {}
    void onAddHighResTimerReference() override {}
    void onReleaseHighResTimerReference() override {}

private:
    std::atomic<bool> _running{false};
    ReferencePtr<AudioOutput> _hardwareSpeaker;
    // Registered as the speaker's source, from start to stop.
    bool _feedingSpeaker = false;
    std::array<int16_t, kTickBufferSamples> _tickBuffer{};
    size_t _tickSamples = 0;
};
