#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// One "HRT" thread that calls back on a fixed nanosecond grid: tick k is due at the first tick
// plus k intervals, so late ticks are caught up at once and the schedule never drifts.
class HighResolutionTimer
{
public:
    // Returns false to end the thread.
    using Callback = std::function<bool(const void* context, uint64_t intervalNs)>;

    HighResolutionTimer() = default;
    virtual ~HighResolutionTimer();

    HighResolutionTimer(const HighResolutionTimer&) = delete;
    HighResolutionTimer& operator=(const HighResolutionTimer&) = delete;

    // Stops a running timer first; the first tick comes at once.
    void start(Callback callback, uint64_t intervalNs, const void* context);
    // Wakes the thread out of its sleep, however long the interval, and joins it. Not from the
    // callback.
    void stop();

private:
    void timerThread();
    // False when a stop came first.
    bool sleepUntil(uint64_t targetNanos);

    Callback _callback;
    const void* _context = nullptr;
    uint64_t _intervalNs = 0;
    std::atomic<bool> _running{false};
    std::atomic<bool> _continue{false};
    std::mutex _sleepLock;
    std::condition_variable _wake;
    std::thread _thread;
};
