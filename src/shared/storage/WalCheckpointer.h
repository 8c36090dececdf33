#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "shared/runtime/TaskExecutor.h"

struct sqlite3;

// Copies a shared connection's write-ahead log back into its database from a second connection on
// a queue of its own. Left to itself the shared connection does that copy inside a commit,
// holding the index's transaction lock through the disk flushes (tens of milliseconds, hundreds on
// a busy disk) while a query on "engineMainQ" waits for the lock. The storage queue will not do:
// grooming fills the log while it occupies that queue.
class WalCheckpointer : public std::enable_shared_from_this<WalCheckpointer>
{
public:
    // SQLite's own threshold for copying the log back.
    static constexpr int kCheckpointPages = 1000;
    static constexpr int kLogBoundPages = 4 * kCheckpointPages;
    // How long a statement of the shared connection waits for the log's write lock. A passive
    // checkpoint that reads the log's index while a commit rewrites it takes that lock for a
    // moment to read it again; without a wait, the shared connection's write fails "database is
    // locked". Far below the hang time of the queues that write.
    static constexpr int kSharedWriteLockWaitMs = 250;

    // Hooks the shared connection's commits and gives its statements the write lock wait; null,
    // leaving SQLite's own checkpoints, when the second connection does not open. Without a queue
    // it runs one of its own.
    static std::shared_ptr<WalCheckpointer> attach(sqlite3* shared, const std::string& path,
                                                   TaskExecutor* queue = nullptr);

    explicit WalCheckpointer(TaskExecutor* queue);
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Before the shared connection closes: gives it back SQLite's own checkpoints, ends its own queue and closes the second
    // connection, so the shared one closes last and folds the log back; checkpoints still queued
    // elsewhere do nothing.
    void detach(sqlite3* shared);

private:
    static int onWalCommitted(void* self, sqlite3* shared, const char* database, int pages);
    void checkpoint();

    std::unique_ptr<TaskExecutor> _ownQueue;
    TaskExecutor* const _queue;
    std::atomic<bool> _queued{false};
    std::mutex _lock; // the second connection
    sqlite3* _connection = nullptr;
};
