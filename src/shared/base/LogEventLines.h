#pragma once

#include <cstdint>

#include "shared/base/LogRateLimiter.h"

// The lines of one event (a group made from a discovered asset, say), written or held back
// together: the limiter counts the event once, and its first line carries the count. Without a
// limiter every line is written, so one path serves a caller's own requests and outside input.
class LogEventLines
{
public:
    explicit LogEventLines(LogRateLimiter* limiter) : _limiter(limiter) {}

    bool admit(uint64_t nowMs)
    {
        if (_decided)
        {
            _suffix = "";
            return _admitted;
        }
        _decided = true;
        _admitted = _limiter == nullptr || _limiter->admit(nowMs);
        _suffix = _admitted && _limiter != nullptr ? _limiter->suffix() : "";
        return _admitted;
    }

    // "" or " (N more since the last line)" for the line admit let through.
    const char* suffix() const { return _suffix; }

private:
    LogRateLimiter* const _limiter;
    bool _decided = false;
    bool _admitted = false;
    const char* _suffix = "";
};
