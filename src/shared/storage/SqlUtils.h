#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

struct sqlite3;

// Thin helpers through which every statement of the engine database runs. ABORT counts as
// success because single-value callbacks stop the statement after the first row.
namespace SqlUtils
{
    using RowCallback = int (*)(void* context, int columns, char** values, char** names);

    bool executeSql(sqlite3* db, RowCallback callback, void* context, const char* sql, std::string* error);
    // The first column of the first row as a base-10 number; 0 when there is no row or it is NULL.
    bool getSingleVar(sqlite3* db, const char* sql, const char* column, uint64_t* value);
    // Key and value are bound, never pasted into the statement.
    bool setKvpValue(sqlite3* db, const char* table, const char* key, const char* value, std::string* error);
    // Leaves `value` as it was when the key is absent.
    bool getKvpValue(sqlite3* db, const char* table, const char* key, std::string* value, std::string* error);

    // Every connection the engine opens: defensive mode on, the two-argument fts3_tokenizer()
    // (which registers a code address) off, functions of the schema not trusted, no extensions.
    // False when SQLite refuses one of them.
    bool hardenConnection(sqlite3* db);

    // Held around every transaction and every index write on the shared connection: a second
    // connection cannot see an in-memory database, and the statements of one connection share
    // its transaction, so a rollback would otherwise undo another thread's rows.
    std::timed_mutex& transactionLock();

    // The lock is not fair: a thread that takes it batch after batch (grooming) can take it again
    // before a woken waiter runs. A waiter says so for as long as it waits, and such a holder lets
    // it in between its batches.
    class TransactionWaiter
    {
    public:
        TransactionWaiter();
        ~TransactionWaiter();
        TransactionWaiter(const TransactionWaiter&) = delete;
        TransactionWaiter& operator=(const TransactionWaiter&) = delete;
    };
    // Called without the lock: returns once no thread waits for it, or after `limit`.
    void letTransactionWaitersIn(std::chrono::milliseconds limit);
}
