#pragma once

#include <cstdint>
#include <map>

#include "shared/base/LogRateLimiter.h"

// One LogRateLimiter per kind of line, the kind being the line's own text in the code (compared by
// address): a flood of one kind of document fault then hides no other kind, and each line that
// passes counts what its own kind held back. One owner (a queue or a thread) uses it.
class LineKindLimiters
{
public:
    explicit LineKindLimiters(uint64_t spacingMs) : _spacingMs(spacingMs) {}

    // Whether a line of `kind` may be written now; when it may, suffix() belongs at its end.
    bool admit(const char* kind, uint64_t nowMs)
    {
        LogRateLimiter& limiter = _byKind.try_emplace(kind, _spacingMs).first->second;
        if (!limiter.admit(nowMs))
            return false;
        _suffix = limiter.suffix();
        return true;
    }

    // "" or " (N more since the last line)" for the line admit let through last.
    const char* suffix() const { return _suffix; }

private:
    const uint64_t _spacingMs;
    // Kinds are texts of the code, so their number is fixed.
    std::map<const char*, LogRateLimiter> _byKind;
    const char* _suffix = "";
};
