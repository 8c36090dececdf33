#pragma once

#include "shared/base/LogEventLines.h"

// The lines of the group creation running on this thread: the engine gives the creation of a
// group made from a discovered asset lines that a limiter may hold back, as peers can announce
// assets by the thousand. Any other creation writes every line.
namespace GroupCreationLines
{
    // The current creation's lines; outside a scope, lines that are all written.
    LogEventLines& current();

    // Makes `lines` the current creation's lines on this thread until it ends.
    class Scope
    {
    public:
        explicit Scope(LogEventLines* lines);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        LogEventLines* const _previous;
    };
}
