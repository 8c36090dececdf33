#pragma once

struct sqlite3;
class StatementDeadline;

// LIKE and GLOB for a caller's statement, as SQLite has them (LIKE ignores the case of ASCII
// letters, takes an ESCAPE character; GLOB has sets and ranges), but looking at the deadline as
// they go: one call costs up to the text times the pattern, and all the calls of one row run
// before SQLite asks its step handler. A call past the deadline fails "interrupted".
namespace CallerPatterns
{
    // Replaces like() and glob() on the connection; `deadline` must outlive its statements.
    bool install(sqlite3* db, const StatementDeadline* deadline);
}
