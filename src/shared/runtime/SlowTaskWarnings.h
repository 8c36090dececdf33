#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "shared/base/LogRateLimiter.h"

// The executor's slow-execution warning, limited per task name: a task whose time outside input
// chooses (a peer's large document) writes one line per spacing with the count held back since
// the last, and a slow task of another name still gets a line of its own. Used by the dispatcher
// thread alone.
class SlowTaskWarnings
{
public:
    static constexpr uint64_t kSpacingMs = 10000;
    // Names come from the code, so there are few; past this many, new ones share one limiter.
    static constexpr size_t kMaxNames = 256;

    // Writes the line for a task of that name when its limiter lets it through.
    void warn(const char* name, uint64_t elapsedNanos, uint64_t thresholdMs, uint64_t nowMs);

    // Whether a line for that name may be written at nowMs; when it may, *suffix belongs at its end.
    bool admit(const char* name, uint64_t nowMs, std::string* suffix);

private:
    LogRateLimiter& limiterOf(const char* name);

    std::unordered_map<std::string, LogRateLimiter> _byName;
    LogRateLimiter _otherNames{kSpacingMs};
};
