#include "shared/runtime/TavricSemaphore.h"

void TavricSemaphore::notify()
{
    // Notified under the lock so that a waiter that returns and destroys the object cannot race
    // the notification.
    std::lock_guard<std::mutex> guard(_lock);
    _signalled = true;
    _cond.notify_one();
}

void TavricSemaphore::wait()
{
    std::unique_lock<std::mutex> guard(_lock);
    _cond.wait(guard, [this] { return _signalled; });
    _signalled = false;
}

bool TavricSemaphore::waitUntil(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(_lock);
    const bool signalled = _cond.wait_until(guard, deadline, [this] { return _signalled; });
    _signalled = false;
    return signalled;
}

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

void TavricSemaphore::reset()
{
    std::lock_guard<std::mutex> guard(_lock);
    _signalled = false;
}
