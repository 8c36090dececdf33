/*
 * Writes a slow-task warning only when the limiter for that task name admits it: warn() asks
 * admit(), which picks the limiter through limiterOf() and hands back the suffix for the line.
 */
#include "shared/runtime/SlowTaskWarnings.h"

#include "shared/base/Logger.h"

namespace
{
    constexpr const char* TAG = "TE";
}

void SlowTaskWarnings::warn(const char* name, uint64_t elapsedNanos, uint64_t thresholdMs, uint64_t nowMs)
{
    std::string suffix;
    if (!admit(name, nowMs, &suffix))
    {
        return;
    }
    // Rounds down, and the excess below is unsigned, so the elapsed time must reach the threshold:
    // 2500999999 ns against 2000 ms logs 2500 and 500.
    const uint64_t elapsedMs = elapsedNanos / 1000000;
    TAVRIC_LOGW(TAG, "execution of '%s' for %llums exceeded slow execution threshold of %llums by %llums%s", name,
                static_cast<unsigned long long>(elapsedMs), static_cast<unsigned long long>(thresholdMs),
                static_cast<unsigned long long>(elapsedMs - thresholdMs), suffix.c_str());
}

bool SlowTaskWarnings::admit(const char* name, uint64_t nowMs, std::string* suffix)
{
    LogRateLimiter& limiter = limiterOf(name);
    if (!limiter.admit(nowMs))
    {
        return false;
    }
    *suffix = limiter.suffix();
    return true;
}

LogRateLimiter& SlowTaskWarnings::limiterOf(const char* name)
{
    const auto found = _byName.find(name);
    if (found != _byName.end())
    {
        return found->second;
    }
    // Names already stored were returned above and keep their own limiter when the map is full.
    if (_byName.size() >= kMaxNames)
    {
        return _otherNames;
    }
    return _byName.try_emplace(name, kSpacingMs).first->second;
}
