#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/runtime/TavricSemaphore.h"

// Millisecond timers, one-shot or repeating, keyed by id and serviced by one "timerManager"
// thread. Callbacks run on that thread without the table lock, so they may set and cancel timers.
class TimerManager
{
public:
    // The result is not used: a repeating timer repeats until cancelled.
    using Callback = std::function<bool(uint64_t id, const void* context)>;

    static constexpr uint64_t kIdleSleepMs = 600000;

    // Monotonic milliseconds: the time base of every time-out and age.
    static int64_t getNowMs();

    TimerManager() = default;
    virtual ~TimerManager();

    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    // Discards timers set before it.
    void start();
    void stop();

    uint64_t setTimer(Callback callback, const void* context, uint64_t intervalMs, bool repeat);
    void cancelTimer(uint64_t id);
    void restartTimer(uint64_t id);

    size_t getTimerCount();
    uint64_t getCurrentSleepMs();

private:
    struct TimerEvent
    {
        uint64_t id = 0;
        Callback callback;
        const void* context = nullptr;
        uint64_t intervalMs = 0;
        uint64_t dueMs = 0;
        bool repeat = false;
        bool cancelled = false; // checked under the lock before each call
    };

    void timerThread();
    void clearTimers();
    void clearTrash();
    void determineCurrentSleepTime();
    void cancelLocked(uint64_t id);

    std::atomic<bool> _running{false};
    std::thread _thread;
    std::map<uint64_t, std::unique_ptr<TimerEvent>> _timers;
    std::mutex _lock;
    uint64_t _lastId = 0;
    TavricSemaphore _wakeSignal;
    uint64_t _sleepMs = kIdleSleepMs;
    std::vector<std::unique_ptr<TimerEvent>> _trash;
};
