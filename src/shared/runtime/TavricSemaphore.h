#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// An auto-reset event: one thread waits for another's signal. Several notifies before a wait
// release a single wait.
//
// One word holds the signal (bit 0) and the number of sleeping waiters (the bits above), so a
// notify is one atomic operation on the object and a system call only when someone sleeps; no
// lock is held while a waiter is woken. A waiter may return and destroy the object as soon as it
// sees the signal: the notifier touches the object only through that one atomic operation and
// the kernel's wake call on its address.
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
    static constexpr uint32_t kSignalled = 1;
    static constexpr uint32_t kOneWaiter = 2;

    bool takeSignal();
    // Sleeps while the word still reads `expected`; false once the deadline (if any) has passed.
    bool sleep(uint32_t expected, const Clock::time_point* deadline);
    bool waitFor(const Clock::time_point* deadline);

    std::atomic<uint32_t> _word{0};
};
