#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
    void stop();

private:
    void timerThread();

    Callback _callback;
    const void* _context = nullptr;
    uint64_t _intervalNs = 0;
    std::atomic<bool> _running{false};
    std::atomic<bool> _continue{false};
    std::thread _thread;
};
