#pragma once

#include <atomic>
#include <cstdint>

// When a caller's statement must stop: at its deadline, or as soon as its owner stops. Read by the
// step handler, the statement's pattern matching and its heap budget, on the statement's thread.
class StatementDeadline
{
public:
    StatementDeadline(uint64_t tickNanos, const std::atomic<bool>* stopping) : _nanos(tickNanos), _stopping(stopping) {}

    bool passed() const;

private:
    const uint64_t _nanos; // on the scale of Utils::getTickNanos
    const std::atomic<bool>* const _stopping;
};
