/*
 * Runs SQL on a connection passed in by the caller and turns SQLite's result codes into a bool and
 * an optional error text. Plain statements go through executeSql(), which getSingleVar() builds on
 * with a callback that stops at the first row; the key/value calls check the table name and then
 * bind their texts in runBound(). The rest is shared by the users of the connection: the settings
 * that harden it, the process-wide transaction lock, and a count of waiting threads that lets a
 * repeated holder of that lock give way.
 */
#include "shared/storage/SqlUtils.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{
    // Has to be called before another call on the connection, since sqlite3_errmsg describes the
    // latest one. Without a connection, SQLITE_MISUSE gives "no database [dberror=21]".
    void reportError(sqlite3* db, int rc, std::string* error)
    {
        if (error == nullptr)
        {
            return;
        }
        const char* message = db != nullptr ? sqlite3_errmsg(db) : "no database";
        *error = std::string(message != nullptr ? message : "") + " [dberror=" + std::to_string(rc) + "]";
    }

    // Table names come from the engine's own constants only; anything else is refused.
    bool isPlainIdentifier(const char* name)
    {
        // SQLite cannot bind a table name as a parameter, so the name is pasted into the statement
        // and has to pass this check first. A space, quote or semicolon is enough to refuse it.
        if (name == nullptr || *name == '\0')
        {
            return false;
        }
        for (const char* p = name; *p != '\0'; ++p)
        {
            const char c = *p;
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            {
                return false;
            }
        }
        return true;
    }

    // Runs one prepared statement with bound texts; calls back with the first column of each row.
    bool runBound(sqlite3* db, const std::string& sql, const char* const* texts, int count, std::string* firstColumn,
                  bool* gotRow, std::string* error)
    {
        if (db == nullptr)
        {
            reportError(db, SQLITE_MISUSE, error);
            return false;
        }
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
        if (rc != SQLITE_OK)
        {
            reportError(db, rc, error);
            // Nothing to finalize here: SQLite sets the statement to null when the prepare fails.
            return false;
        }
        for (int i = 0; i < count; ++i)
        {
            // Parameters are numbered from 1 while the array starts at 0. A null text is stored as
            // an empty string, not as NULL, and SQLITE_TRANSIENT makes SQLite take its own copy.
            sqlite3_bind_text(statement, i + 1, texts[i] != nullptr ? texts[i] : "", -1, SQLITE_TRANSIENT);
        }
        // One step is enough: it runs an INSERT to its end and brings a SELECT to its first row,
        // the only one read.
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW && firstColumn != nullptr)
        {
            // The text belongs to the statement and dies with it, so it is copied before the
            // finalize. A caller that passes firstColumn must pass gotRow as well.
            const unsigned char* text = sqlite3_column_text(statement, 0);
            *firstColumn = text != nullptr ? reinterpret_cast<const char*>(text) : "";
            *gotRow = true;
            rc = SQLITE_DONE;
        }
        const bool ok = (rc == SQLITE_DONE || rc == SQLITE_ROW);
        if (!ok)
        {
            reportError(db, rc, error);
        }
        sqlite3_finalize(statement);
        return ok;
    }
}

namespace SqlUtils
{
    bool executeSql(sqlite3* db, RowCallback callback, void* context, const char* sql, std::string* error)
    {
        if (db == nullptr || sql == nullptr)
        {
            reportError(db, SQLITE_MISUSE, error);
            return false;
        }
        char* message = nullptr;
        const int rc = sqlite3_exec(db, sql, callback, context, &message);
        // A callback that returns nonzero ends sqlite3_exec with SQLITE_ABORT. SQLite supplies a
        // message for that too, so callers have to judge by the return value and not by whether
        // the error text is empty.
        const bool ok = (rc == SQLITE_OK || rc == SQLITE_ABORT);
        if (error != nullptr)
        {
            if (!ok)
            {
                *error = std::string(message != nullptr ? message : "") + " [dberror=" + std::to_string(rc) + "]";
            }
            else if (message != nullptr)
            {
                *error = message;
            }
        }
        // SQLite allocated the message, so its own free has to release it; null is accepted.
        sqlite3_free(message);
        return ok;
    }

    bool getSingleVar(sqlite3* db, const char* sql, const char* /*column*/, uint64_t* value)
    {
        *value = 0;
        // Captures nothing, so that it converts to the plain function pointer SQLite expects; the
        // result travels through context. A first value of "3" stores 3, and the nonzero return
        // then stops the statement, which executeSql() counts as success.
        auto firstRow = [](void* context, int columns, char** values, char**) -> int {
            if (columns > 0 && values[0] != nullptr)
            {
                *static_cast<uint64_t*>(context) = std::strtoull(values[0], nullptr, 10);
            }
            return 1;
        };
        // A failed statement leaves 0 in the value as well, so only the returned bool tells it
        // from a real zero.
        return executeSql(db, firstRow, value, sql, nullptr);
    }

    bool setKvpValue(sqlite3* db, const char* table, const char* key, const char* value, std::string* error)
    {
        if (!isPlainIdentifier(table))
        {
            if (error != nullptr)
            {
                *error = "invalid table name";
            }
            return false;
        }
        // OR REPLACE overwrites an existing key only because key_name is unique in the table.
        const std::string sql =
            std::string("INSERT OR REPLACE INTO ") + table + " (key_name, key_value) VALUES (?1, ?2);";
        const char* texts[] = {key, value};
        return runBound(db, sql, texts, 2, nullptr, nullptr, error);
    }

    bool getKvpValue(sqlite3* db, const char* table, const char* key, std::string* value, std::string* error)
    {
        if (!isPlainIdentifier(table))
        {
            if (error != nullptr)
            {
                *error = "invalid table name";
            }
            return false;
        }
        const std::string sql = std::string("SELECT key_value FROM ") + table + " WHERE key_name = ?1;";
        const char* texts[] = {key};
        // Read into a local first, so the caller's value changes only when a row was found. A row
        // holding NULL gives an empty string, and an absent key still returns true.
        std::string found;
        bool gotRow = false;
        if (!runBound(db, sql, texts, 1, &found, &gotRow, error))
        {
            return false;
        }
        if (gotRow)
        {
            *value = found;
        }
        return true;
    }

    bool hardenConnection(sqlite3* db)
    {
        struct Setting
        {
            int option;
            int value;
        };
        constexpr Setting kSettings[] = {
            {SQLITE_DBCONFIG_DEFENSIVE, 1},
            {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
            {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
            {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
        };
        for (const Setting& setting : kSettings)
        {
            // Each option is read back after it is set. Starting at -1, which matches neither 0
            // nor 1, makes an answer SQLite never wrote count as a refusal.
            int now = -1;
            if (db == nullptr || sqlite3_db_config(db, setting.option, setting.value, &now) != SQLITE_OK ||
                now != setting.value)
            {
                return false;
            }
        }
        return true;
    }

    // One lock for the whole process, created on first use. It is not recursive, so a thread that
    // holds it must not ask for it again.
    std::timed_mutex& transactionLock()
    {
        static std::timed_mutex lock;
        return lock;
    }

    namespace
    {
        // Counts threads, not a yes or no, so one waiter leaving does not hide the others.
        std::atomic<int> g_transactionWaiters{0};
    }

    TransactionWaiter::TransactionWaiter() { g_transactionWaiters.fetch_add(1); }

    TransactionWaiter::~TransactionWaiter() { g_transactionWaiters.fetch_sub(1); }

    void letTransactionWaitersIn(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Polls instead of being woken, and the steady clock keeps the limit unaffected by changes
        // to the system time. With a limit of 5 ms and sleeps of at least 200 microseconds, it
        // looks at most about 25 times.
        while (g_transactionWaiters.load() > 0 && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}
