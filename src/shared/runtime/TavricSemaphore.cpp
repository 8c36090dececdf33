/*
 * Builds an event directly on the Linux futex call. A wait first tries to take a pending signal
 * without registering; failing that, it counts itself as a waiter and loops, sleeping until it
 * sees the signal or its deadline passes. A notify sets the signal and enters the kernel only when
 * needed.
 */
#include "shared/runtime/TavricSemaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the kernel waits on the word itself");

namespace
{
    long futex(std::atomic<uint32_t>& word, int operation, uint32_t value, const timespec* deadline)
    {
        return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), operation | FUTEX_PRIVATE_FLAG, value, deadline,
                       nullptr, FUTEX_BITSET_MATCH_ANY);
    }
} // namespace

void TavricSemaphore::notify()
{
    const uint32_t before = _word.fetch_or(kSignalled, std::memory_order_acq_rel);
    // A word of 2 (one waiter, no signal) needs a wake. At 3 the signal was already pending and
    // its notifier made the call; at 0 nobody is registered.
    if (before >= kOneWaiter && (before & kSignalled) == 0)
    {
        futex(_word, FUTEX_WAKE, 1, nullptr);
    }
}

bool TavricSemaphore::takeSignal()
{
    uint32_t word = _word.load(std::memory_order_relaxed);
    while (word & kSignalled)
    {
        if (_word.compare_exchange_weak(word, word & ~kSignalled, std::memory_order_acquire, std::memory_order_relaxed))
        {
            return true;
        }
    }
    return false;
}

// True does not mean signalled: a changed word or an interrupted call also returns it, so the
// caller must read the word again.
bool TavricSemaphore::sleep(uint32_t expected, const Clock::time_point* deadline)
{
    if (deadline == nullptr)
    {
        futex(_word, FUTEX_WAIT_BITSET, expected, nullptr);
        return true;
    }
    // steady_clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET measures an absolute deadline on.
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch());
    if (sinceEpoch.count() <= 0)
    {
        return false;
    }
    const timespec until{static_cast<time_t>(sinceEpoch.count() / 1000000000),
                         static_cast<long>(sinceEpoch.count() % 1000000000)};
    return futex(_word, FUTEX_WAIT_BITSET, expected, &until) == 0 || errno != ETIMEDOUT;
}

bool TavricSemaphore::waitFor(const Clock::time_point* deadline)
{
    if (takeSignal())
    {
        return true;
    }
    // A signal that arrived since takeSignal shows in this value, for example 3, and is then taken
    // without sleeping.
    uint32_t word = _word.fetch_add(kOneWaiter, std::memory_order_relaxed) + kOneWaiter;
    bool inTime = true;
    for (;;)
    {
        if (word & kSignalled)
        {
            // Takes the signal and leaves the waiters in one step.
            if (_word.compare_exchange_weak(word, (word & ~kSignalled) - kOneWaiter, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            {
                return true;
            }
            continue;
        }
        if (!inTime)
        {
            // The word was read again after the time-out, so a signal arriving at the last moment
            // is still taken. If a notify slips in here, the exchange fails and the loop sees the
            // signal.
            if (_word.compare_exchange_weak(word, word - kOneWaiter, std::memory_order_relaxed))
            {
                return false;
            }
            continue;
        }
        inTime = sleep(word, deadline);
        word = _word.load(std::memory_order_relaxed);
    }
}

void TavricSemaphore::wait() { waitFor(nullptr); }

bool TavricSemaphore::waitUntil(Clock::time_point deadline) { return waitFor(&deadline); }

bool TavricSemaphore::waitForMs(uint64_t timeoutMs)
{
    // Beyond a century the deadline would overflow the clock; that is a wait without limit.
    constexpr uint64_t kCenturyMs = 100ull * 365 * 24 * 3600 * 1000;
    if (timeoutMs > kCenturyMs)
    {
        wait();
        return true;
    }
    return waitUntil(Clock::now() + std::chrono::milliseconds(timeoutMs));
}

// Clears only the signal bit, so the count of registered waiters survives.
void TavricSemaphore::reset() { _word.fetch_and(~kSignalled, std::memory_order_relaxed); }
