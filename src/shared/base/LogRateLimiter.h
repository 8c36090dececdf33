#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// Keeps a warning that outside input can trigger once per packet or frame to one line per spacing;
// the line that passes says how many were held back since the one before. One owner (a queue or a
// thread) uses each limiter.
class LogRateLimiter
{
public:
    static constexpr uint64_t kDefaultSpacingMs = 1000;

    explicit LogRateLimiter(uint64_t spacingMs = kDefaultSpacingMs) : _spacingMs(spacingMs) {}

    // Whether a line may be written now; when it may, suffix() belongs at its end.
    bool admit(uint64_t nowMs)
    {
        if (_warned && nowMs - _lastLineMs < _spacingMs)
        {
            ++_heldBack;
            return false;
        }
        if (_heldBack == 0)
            _suffix[0] = 0;
        else
            std::snprintf(_suffix, sizeof(_suffix), " (%llu more since the last line)",
                          static_cast<unsigned long long>(_heldBack));
        _warned = true;
        _lastLineMs = nowMs;
        _heldBack = 0;
        return true;
    }

    // "" or " (N more since the last line)" for the line admit let through.
    const char* suffix() const { return _suffix; }

private:
    const uint64_t _spacingMs;
    bool _warned = false;
    uint64_t _lastLineMs = 0;
    uint64_t _heldBack = 0;
    char _suffix[64] = {};
};

// A LogRateLimiter for a line that several threads reach (a group's intake runs on the reader
// thread of each of its connections): the suffix is copied out under the lock.
class SharedLogRateLimiter
{
public:
    explicit SharedLogRateLimiter(uint64_t spacingMs = LogRateLimiter::kDefaultSpacingMs) : _limiter(spacingMs) {}

    // Whether a line may be written now; when it may, *suffix belongs at its end.
    bool admit(uint64_t nowMs, std::string* suffix)
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (!_limiter.admit(nowMs))
            return false;
        *suffix = _limiter.suffix();
        return true;
    }

private:
    std::mutex _mutex;
    LogRateLimiter _limiter;
};
