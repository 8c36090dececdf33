#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shared/base/ReferencePtr.h"
#include "shared/runtime/IHighResTimerNotification.h"
#include "tavric/audio/AudioInput.h"
#include "tavric/audio/device/CachedAudioResource.h"

// Streams a 16-bit PCM file (WAVE, else raw in the internal format) as captured audio, one chunk
// of uriStreamingIntervalMs every that many ms on the 10 ms core timer, optionally looped.
class FileMicrophone : public AudioInput, public IHighResTimerNotification
{
public:
    static constexpr uint64_t kTickNs = 10000000;

    FileMicrophone() = default;
    ~FileMicrophone() override;

    bool start() override;
    bool stop() override;
    void pause() override {}
    void resume() override {}
    void mute() override {}
    void unmute() override {}

    // Before start: the file, how often it repeats (negative: forever) and the chunk interval.
    void setFile(const std::string& path, int repeats);
    void setStreamingIntervalMs(uint32_t ms) { _streamingIntervalMs = ms; }
    const std::string& getPath() const { return _path; }

    void onHighResTimerPreTick(uint64_t, uint64_t) override {}
    void onHighResTimerTick(uint64_t intervalNs, uint64_t tick) override;
    void onHighResTimerPostTick(uint64_t, uint64_t) override {}
    void onAddHighResTimerReference() override { __add_a_reference(); }
    void onReleaseHighResTimerReference() override { __release_a_reference(); }

    bool isRunning() const { return _running.load(); }

private:
    // Between one start's loader and the stop: a stop that comes while the loader still reads the
    // file abandons it (the caller's file may take any time to read), and a loader that has claimed
    // the microphone is joined, as it no longer waits for anything.
    struct LoadTicket
    {
        std::mutex lock;
        bool abandoned = false;
        bool claimed = false;
    };

    // Loads the file on the loader thread, touching nothing of the microphone; false when a stop
    // abandoned the load, else the microphone is claimed and `resource` is the file or null.
    static bool loadAndClaim(LoadTicket& ticket, const std::string& path, int rate, int channels,
                             ReferencePtr<CachedAudioResource>& resource);
    static ReferencePtr<CachedAudioResource> loadResource(const std::string& path, int rate, int channels);
    // On the loader thread, once claimed.
    void beginStreaming(ReferencePtr<CachedAudioResource> resource);

    std::thread _readerThread;
    std::shared_ptr<LoadTicket> _ticket;
    std::string _path;
    ReferencePtr<CachedAudioResource> _resource;
    // Shared by the loader, the core-timer tick and stop.
    std::atomic<bool> _running{false};
    // The loader registers with the core timer, and stop clears _running, under this: a stop that
    // comes while the loader announces the start leaves nothing registered.
    std::mutex _registrationLock;
    uint32_t _streamingIntervalMs = 60;
    int _ticksPerChunk = 0;
    int _ticksLeft = 0;
    size_t _chunkSamples = 0;
    size_t _position = 0;
    int _repeatsLeft = 0;
    bool _infinite = false;
    std::atomic<bool> _streaming{false};
};
