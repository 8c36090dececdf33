#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;

// A connection of a caller's statement's own, so that the statement, however long it prepares or
// runs, holds nothing the engine's writers need: neither the shared connection nor the
// transaction lock. A database file in write-ahead-log mode is opened again, read-only (readers
// and the writer pass each other in that mode); any other database (in memory, or a file without
// the log) is copied, under the transaction lock, into a read-only image of the statement's own.
class CallerConnection
{
public:
    // An image larger than this is refused: it would double what the database holds in memory.
    static constexpr int64_t kMaxImageBytes = 256 * 1000 * 1000;

    // Null with `error` set ("... [dberror=%d]"). Waits for the transaction lock up to
    // `lockWaitNanos` when it copies.
    static std::unique_ptr<CallerConnection> open(sqlite3* shared, uint64_t lockWaitNanos, std::string& error);

    ~CallerConnection();
    CallerConnection(const CallerConnection&) = delete;
    CallerConnection& operator=(const CallerConnection&) = delete;

    sqlite3* handle() const { return _db; }

private:
    explicit CallerConnection(sqlite3* db) : _db(db) {}

    sqlite3* const _db;
};
