#include "shared/runtime/HighResolutionTimer.h"

#include <cerrno>
#include <ctime>

#include "shared/base/Logger.h"
#include "shared/base/Platform.h"

namespace
{
    constexpr uint64_t kNanosPerSecond = 1000000000;

    uint64_t monotonicNanos()
    {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<uint64_t>(t.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(t.tv_nsec);
    }

    void sleepUntilNanos(uint64_t target)
    {
        timespec t;
        t.tv_sec = static_cast<time_t>(target / kNanosPerSecond);
        t.tv_nsec = static_cast<long>(target % kNanosPerSecond);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR)
        {}
    }
} // namespace

HighResolutionTimer::~HighResolutionTimer() { stop(); }

void HighResolutionTimer::start(Callback callback, uint64_t intervalNs, const void* context)
{
    stop();
    _callback = std::move(callback);
    // An interval of 0 would spin the thread.
    _intervalNs = intervalNs < 1 ? 1000000 : intervalNs;
    _context = context;
    _running.store(true);
    _continue.store(true);
    _thread = std::thread([this] { timerThread(); });
}

// Also joins a thread that ended on its callback's false, which leaves the running flag set.
void HighResolutionTimer::stop()
{
    _running.store(false);
    _continue.store(false);
    if (_thread.joinable())
    {
        _thread.join();
    }
}

void HighResolutionTimer::timerThread()
{
    PlatformSetThreadName("HRT");
    TAVRIC_LOGD("HRT", "using unoptimized sleep loop");
    uint64_t startNanos = 0;
    for (uint64_t tick = 0; _running.load() && _continue.load(); ++tick)
    {
        const uint64_t now = monotonicNanos();
        if (tick == 0)
        {
            startNanos = now;
        }
        const uint64_t target = startNanos + _intervalNs * tick;
        if (now < target)
        {
            sleepUntilNanos(target);
        }
        if (!_running.load() || !_continue.load())
        {
            break;
        }
        const bool goOn = _callback(_context, _intervalNs);
        _continue.store(goOn);
        if (!_running.load() || !goOn)
        {
            break;
        }
    }
}
