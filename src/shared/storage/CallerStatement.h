#pragma once

#include <cstdint>
#include <string>

#include "shared/storage/SqliteHeapBudget.h"

struct sqlite3;
class StatementDeadline;

// What a statement written by a caller may do on the engine's shared connection: read tables, with
// an allow-list of deterministic scalar, aggregate and window functions, and build no value, row or
// statement text longer than kMaxLength bytes, within a heap budget of the calling thread's own.
// Nothing creates, attaches, pragmas, writes or registers. Installed for one statement and undone
// when the scope ends, on the statement's own connection (CallerConnection), so no other
// statement of the process runs under these settings.
class CallerStatementScope
{
public:
    // Beyond this a single call (lower, json, printf) would spend milliseconds where the step
    // handler cannot stop it; rows longer than this cannot be read by a caller's statement.
    static constexpr int kMaxLength = 1000000;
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

    // The authorizer's verdict on one function name.
    static bool isAllowedFunction(const char* name);
    // False when preparing the text would copy common table expressions past kMaxCommonTableCopies.
    static bool isCheapToPrepare(const std::string& sql);

private:
    sqlite3* const _db;
    int _length;
    int _sqlLength;
    int _likePattern;
    SqliteHeapBudget::Scope _heap;
};
