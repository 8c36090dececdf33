#include "shared/runtime/HighResolutionTimer.h"

#include <chrono>
#include <ctime>

#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/crypto/CryptoThreadEnd.h"

namespace
{
    constexpr uint64_t kNanosPerSecond = 1000000000;

    uint64_t monotonicNanos()
    {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<uint64_t>(t.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(t.tv_nsec);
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
    {
        // Under the lock, so that the thread cannot miss the wake-up between its check and its wait.
        std::lock_guard<std::mutex> guard(_sleepLock);
        _running.store(false);
        _continue.store(false);
    }
    _wake.notify_all();
    if (_thread.joinable())
    {
        _thread.join();
    }
}

void HighResolutionTimer::timerThread()
{
    const CryptoThreadEnd cryptoThreadEnd;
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
        if (now < target && !sleepUntil(target))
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

bool HighResolutionTimer::sleepUntil(uint64_t targetNanos)
{
    // steady_clock is CLOCK_MONOTONIC, the clock of the grid.
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(targetNanos)};
    std::unique_lock<std::mutex> guard(_sleepLock);
    _wake.wait_until(guard, deadline, [this] { return !_running.load() || !_continue.load(); });
    return _running.load() && _continue.load();
}
