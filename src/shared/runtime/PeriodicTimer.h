#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "shared/runtime/TavricSemaphore.h"

// One named thread that calls one callback every interval; each wait starts after the previous
// callback returns. The callback returns false to end the thread.
class PeriodicTimer
{
public:
    using Callback = std::function<bool(void* context)>;

    PeriodicTimer() = default;
    virtual ~PeriodicTimer();

    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Null name: "periodicTimer". Returns once the thread runs; nothing while running.
    void start(const char* name, Callback callback, void* context, uint64_t intervalMs);
    // Takes up to one interval plus one callback.
    void stop();
    bool isRunning() const { return _running.load(); }

private:
    void timerThread();

    Callback _callback;
    void* _context = nullptr;
    uint64_t _intervalMs = 0;
    std::atomic<bool> _running{false};
    std::thread _thread;
    TavricSemaphore _startSignal;
    std::string _name;
};
