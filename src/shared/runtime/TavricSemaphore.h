#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// An auto-reset event: one thread waits for another's signal. Several notifies before a wait
// release a single wait.
class TavricSemaphore
{
public:
    using Clock = std::chrono::steady_clock;

    TavricSemaphore() = default;
    virtual ~TavricSemaphore() = default;

    TavricSemaphore(const TavricSemaphore&) = delete;
    TavricSemaphore& operator=(const TavricSemaphore&) = delete;

    void notify();
    void wait();

    // Both timed forms clear the signal on return; true when it was signalled in time.
    bool waitUntil(Clock::time_point deadline);
    bool waitForMs(uint64_t timeoutMs);

    // Forgets a pending signal.
    void reset();

private:
    std::mutex _lock;
    std::condition_variable _cond;
    bool _signalled = false;
};
