#pragma once

#include <cstdint>

class StatementDeadline;

// SQLite's heap limits hold for the whole process, so a limit meant for one statement would make
// every other user of SQLite fail beside it. This budget is the calling thread's own: while a
// Scope lives, what SQLite allocates on this thread counts against it, what it frees here is
// given back, and an allocation past it fails as SQLite's "out of memory". Other threads never
// see it. Past the scope's deadline every allocation fails too: SQLite builds its values in
// memory it asks for, so a call that would run long cannot start once the time is up, where the
// step handler is not asked.
namespace SqliteHeapBudget
{
    // Wraps SQLite's allocator; must run before SQLite initialises. False when it came too late,
    // and then a Scope bounds nothing.
    bool install();
    bool isInstalled();
    // Whether the calling thread is inside a Scope.
    bool inScope();

    class Scope
    {
    public:
        explicit Scope(int64_t bytes, const StatementDeadline* deadline = nullptr);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        // Whether an allocation failed for the budget or the deadline: SQLite answers "out of
        // memory" for other reasons too (a program past its length limit).
        bool refusedAny() const { return _refused; }

    private:
        int64_t _remaining;
        bool _refused = false;
        int64_t* _outer;
        bool* _outerRefused;
        const StatementDeadline* _outerDeadline;
    };
}
