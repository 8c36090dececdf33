/*
 * Gives a caller its own SQLite connection to the data of a shared one. A main database that is a
 * file in write-ahead-log mode is opened a second time, read-only, since such readers do not block
 * the writer. Any other is copied as an image under the transaction lock and loaded into a new
 * in-memory connection. Failures return null and leave a text with the SQLite code in `error`.
 */
#include "shared/storage/CallerConnection.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "shared/storage/SqlUtils.h"

namespace
{
    // For example "database busy [dberror=5]" for SQLITE_BUSY.
    std::string errorText(const char* message, int rc)
    {
        return std::string(message) + " [dberror=" + std::to_string(rc) + "]";
    }

    // try_lock_for waits on the monotonic clock through pthread_mutex_clocklock, which GCC 12's
    // ThreadSanitizer does not see: it would lose the lock and report its unlock. Its builds wait
    // on the wall clock instead, through a call it knows.
    bool tryLockFor(std::unique_lock<std::timed_mutex>& lock, std::chrono::nanoseconds wait)
    {
#if defined(__SANITIZE_THREAD__)
        return lock.try_lock_until(std::chrono::system_clock::now() + wait);
#else
        return lock.try_lock_for(wait);
#endif
    }

    // Any failure to read the mode counts as "no", which sends the caller to the copy. The text
    // belongs to the statement, so it is compared before the finalize.
    bool usesWriteAheadLog(sqlite3* shared)
    {
        bool wal = false;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(shared, "PRAGMA main.journal_mode;", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
        {
            const unsigned char* mode = sqlite3_column_text(statement, 0);
            wal = mode != nullptr && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
        }
        sqlite3_finalize(statement);
        return wal;
    }

    struct Closer
    {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    using Handle = std::unique_ptr<sqlite3, Closer>;

    // The image is deserialized read-only; the connection to ":memory:" that holds it cannot be.
    Handle openHardened(const char* name, bool readOnly, std::string& error)
    {
        sqlite3* raw = nullptr;
        const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX;
        const int rc = sqlite3_open_v2(name, &raw, flags, nullptr);
        // SQLite usually hands back a handle even when opening fails, and it must be closed too,
        // so it is owned before the result is checked. The error text is read while the handle is
        // still open.
        Handle db(raw);
        if (rc != SQLITE_OK)
        {
            error = errorText(raw != nullptr ? sqlite3_errmsg(raw) : "cannot open the database", rc);
            return nullptr;
        }
        if (!SqlUtils::hardenConnection(db.get()))
        {
            error = errorText("cannot harden the connection", SQLITE_ERROR);
            return nullptr;
        }
        return db;
    }

    // The shared connection's main database, copied while no transaction of the engine's runs.
    bool copyImage(sqlite3* shared, sqlite3* into, uint64_t lockWaitNanos, std::string& error)
    {
        std::unique_lock<std::timed_mutex> lock(SqlUtils::transactionLock(), std::defer_lock);
        {
            // The waiter object lives only as long as the wait and is gone before the copying
            // starts.
            const SqlUtils::TransactionWaiter waiting;
            if (!tryLockFor(lock, std::chrono::nanoseconds(lockWaitNanos)))
            {
                error = errorText("database busy", SQLITE_BUSY);
                return false;
            }
        }
        sqlite3_int64 size = 0;
        // This call is made only for the size: with NOCOPY it allocates nothing, and its result is
        // ignored. An oversized database is thus refused before memory is spent on it.
        sqlite3_serialize(shared, "main", &size, SQLITE_SERIALIZE_NOCOPY);
        if (size > CallerConnection::kMaxImageBytes)
        {
            error = errorText("database too big to copy for the statement", SQLITE_TOOBIG);
            return false;
        }
        unsigned char* image = sqlite3_serialize(shared, "main", &size, 0);
        // The lock has covered both the size check and the copy, so they saw the same database.
        // Loading the image touches only the copy and need not hold up transactions.
        lock.unlock();
        if (image == nullptr)
        {
            error = errorText("out of memory", SQLITE_NOMEM);
            return false;
        }
        // The image is the connection's from here on, freed when it closes, whatever happens.
        const int rc = sqlite3_deserialize(into, "main", image, size, size,
                                           SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
        if (rc != SQLITE_OK)
        {
            error = errorText(sqlite3_errmsg(into), rc);
            return false;
        }
        return true;
    }
}

std::unique_ptr<CallerConnection> CallerConnection::open(sqlite3* shared, uint64_t lockWaitNanos, std::string& error)
{
    const char* file = sqlite3_db_filename(shared, "main");
    // An in-memory or temporary database has no file name to reopen, so it is copied.
    const bool reopen = file != nullptr && *file != '\0' && usesWriteAheadLog(shared);
    Handle db = openHardened(reopen ? file : ":memory:", reopen, error);
    if (db == nullptr || (!reopen && !copyImage(shared, db.get(), lockWaitNanos, error)))
    {
        return nullptr;
    }
    return std::unique_ptr<CallerConnection>(new CallerConnection(db.release()));
}

// Statements still open on the connection delay the actual close until they are finalized.
CallerConnection::~CallerConnection() { sqlite3_close_v2(_db); }
