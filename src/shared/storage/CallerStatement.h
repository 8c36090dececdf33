#pragma once

#include <cstdint>
#include <string>

#include "shared/storage/SqliteHeapBudget.h"

struct sqlite3;
class StatementDeadline;

// What a statement written by a caller may do on the engine's shared connection: read tables, with
// an allow-list of deterministic scalar, aggregate and window functions, and build no value, row or
// statement text longer than kMaxLength bytes, within a heap budget of the calling thread's own,
// nor a program longer than kMaxProgramSteps. Nothing creates, attaches, pragmas, writes or
// registers. Installed for one statement and undone when the scope ends, on the statement's own
// connection (CallerConnection), so no other statement of the process runs under these settings.
class CallerStatementScope
{
public:
    // SQLite asks its step handler between rows only, and much of what one row does allocates
    // nothing the heap budget could refuse (length(), comparisons, numbers read from text, each a
    // pass over its values). What a row costs is bounded by its program's steps times its values'
    // length: 500 steps and 100,000 bytes keep a row within about 120 ms. Values longer than this
    // cannot be read by a caller's statement; its text is bounded alike, which bounds preparing it.
    static constexpr int kMaxLength = 100000;
    // SQLite refuses a statement whose program would grow past this many steps ("out of memory",
    // which the scope tells apart: refusedMemory()). It grows a program by doubling its room, so
    // the longest accepted is shorter (336 steps with 24-byte steps).
    static constexpr int kMaxProgramSteps = 500;
    // LIKE and GLOB cost up to the text times the pattern (CallerPatterns looks at the deadline as
    // it goes); the pattern's length also bounds their recursion.
    static constexpr int kMaxLikePattern = 64;
    // What SQLite may allocate for the statement on its thread beyond what it frees there.
    static constexpr int64_t kHeapBudgetBytes = 64 * 1000 * 1000;
    // SQLite itself refuses a statement of more than 200 tables once it has copied them.
    static constexpr uint64_t kMaxCommonTableCopies = 200;

    // The heap budget fails every allocation past `deadline`, which must outlive the scope.
    CallerStatementScope(sqlite3* db, const StatementDeadline* deadline);
    ~CallerStatementScope();
    CallerStatementScope(const CallerStatementScope&) = delete;
    CallerStatementScope& operator=(const CallerStatementScope&) = delete;

    // Whether SQLite's allocation failed for the heap budget or the deadline rather than for a
    // limit of the statement's.
    bool refusedMemory() const { return _heap.refusedAny(); }

    // The authorizer's verdict on one function name.
    static bool isAllowedFunction(const char* name);
    // False when preparing the text would copy common table expressions past kMaxCommonTableCopies.
    static bool isCheapToPrepare(const std::string& sql);

private:
    sqlite3* const _db;
    int _length;
    int _sqlLength;
    int _programSteps;
    int _likePattern;
    SqliteHeapBudget::Scope _heap;
};
