/*
 * Runs a callback on its own thread, with one interval of sleep before each call. start() fills
 * the fields before it creates the thread, so the thread reads them without a lock. After that the
 * two sides share only the running flag and the start signal.
 */
#include "shared/runtime/PeriodicTimer.h"

#include <cerrno>
#include <ctime>

#include "shared/base/Platform.h"
#include "shared/crypto/CryptoThreadEnd.h"

namespace
{
    void sleepUntil(const timespec& target)
    {
        // The deadline is absolute, so a wait cut short by a signal resumes without growing
        // longer.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR)
        {}
    }

    timespec nowPlusNanos(uint64_t nanos)
    {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        // Carries whole seconds out of the sum: 900000000 ns plus 200000000 gives one more second
        // and 100000000 ns.
        const uint64_t total = static_cast<uint64_t>(t.tv_nsec) + nanos;
        t.tv_sec += static_cast<time_t>(total / 1000000000);
        t.tv_nsec = static_cast<long>(total % 1000000000);
        return t;
    }
} // namespace

PeriodicTimer::~PeriodicTimer() { stop(); }

void PeriodicTimer::start(const char* name, Callback callback, void* context, uint64_t intervalMs)
{
    if (_running.load())
    {
        return;
    }
    // A thread that ended on its callback's false is joined before a new one starts.
    if (_thread.joinable())
    {
        _thread.join();
    }
    _callback = std::move(callback);
    _context = context;
    // An interval of 0 would spin the thread.
    _intervalMs = intervalMs < 1 ? 1 : intervalMs;
    _running.store(true);
    _name = name ? name : "periodicTimer";
    _startSignal.reset();
    _thread = std::thread([this] { timerThread(); });
    _startSignal.wait();
}

void PeriodicTimer::stop()
{
    _running.store(false);
    if (_thread.joinable())
    {
        _thread.join();
    }
}

void PeriodicTimer::timerThread()
{
    const CryptoThreadEnd cryptoThreadEnd;
    PlatformSetThreadName(_name.c_str());
    const uint64_t intervalNanos = _intervalMs * 1000000;
    _startSignal.notify();
    while (_running.load())
    {
        sleepUntil(nowPlusNanos(intervalNanos));
        // Checked again after the sleep, so that a stop() made during it prevents another
        // callback.
        if (!_running.load())
        {
            break;
        }
        if (!_callback(_context))
        {
            break;
        }
    }
    _running.store(false);
}
