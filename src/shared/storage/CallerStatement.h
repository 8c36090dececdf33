#pragma once

#include <cstdint>

struct sqlite3;

// What a statement written by a caller may do on the engine's shared connection: read tables, with
// an allow-list of deterministic scalar, aggregate and window functions, and build no value, row or
// statement text longer than kMaxLength bytes, under a heap limit. Nothing creates, attaches,
// pragmas, writes or registers. Installed for one statement and undone when the scope ends; the
// owner holds SqlUtils::transactionLock() throughout, so no other statement of the process runs
// under these settings.
class CallerStatementScope
{
public:
    // Beyond this a single call (lower, json, printf) would spend milliseconds where the step
    // handler cannot stop it; rows longer than this cannot be read by a caller's statement.
    static constexpr int kMaxLength = 1000000;
    // LIKE and GLOB cost up to the text times the pattern.
    static constexpr int kMaxLikePattern = 64;
    // What the statement may allocate beyond what SQLite held when it began.
    static constexpr int64_t kHeapHeadroomBytes = 64 * 1000 * 1000;

    explicit CallerStatementScope(sqlite3* db);
    ~CallerStatementScope();
    CallerStatementScope(const CallerStatementScope&) = delete;
    CallerStatementScope& operator=(const CallerStatementScope&) = delete;

    // The authorizer's verdict on one function name.
    static bool isAllowedFunction(const char* name);

private:
    sqlite3* const _db;
    int _length;
    int _sqlLength;
    int _likePattern;
    int64_t _softHeapLimit;
    int64_t _hardHeapLimit;
};
