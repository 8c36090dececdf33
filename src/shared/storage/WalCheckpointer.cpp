#include "shared/storage/WalCheckpointer.h"

#include <sqlite3.h>

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/storage/SqlUtils.h"

namespace
{
    constexpr const char* TAG = "Engine";
}

std::shared_ptr<WalCheckpointer> WalCheckpointer::attach(sqlite3* shared, const std::string& path, TaskExecutor* queue)
{
    if (shared == nullptr)
    {
        return nullptr;
    }
    auto checkpointer = std::make_shared<WalCheckpointer>(queue);
    if (sqlite3_open_v2(path.c_str(), &checkpointer->_connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK ||
        !SqlUtils::hardenConnection(checkpointer->_connection))
    {
        TAVRIC_LOGW(TAG, "database: no checkpoint connection (%s)", sqlite3_errmsg(checkpointer->_connection));
        return nullptr;
    }
    // A connection learns that the file keeps a write-ahead log only when it first reads it;
    // until then its checkpoints do nothing.
    if (sqlite3_exec(checkpointer->_connection, "SELECT COUNT(*) FROM sqlite_master;", nullptr, nullptr, nullptr) !=
        SQLITE_OK)
    {
        TAVRIC_LOGW(TAG, "database: no checkpoint connection (%s)", sqlite3_errmsg(checkpointer->_connection));
        return nullptr;
    }
    if (checkpointer->_ownQueue != nullptr)
    {
        checkpointer->_ownQueue->start();
    }
    sqlite3_busy_timeout(shared, kSharedWriteLockWaitMs);
    // Replaces SQLite's automatic checkpoint on the shared connection.
    sqlite3_wal_hook(shared, &WalCheckpointer::onWalCommitted, checkpointer.get());
    return checkpointer;
}

WalCheckpointer::WalCheckpointer(TaskExecutor* queue)
    : _ownQueue(queue == nullptr ? std::make_unique<TaskExecutor>() : nullptr),
      _queue(queue == nullptr ? _ownQueue.get() : queue)
{
    if (_ownQueue != nullptr)
    {
        _ownQueue->setName("sqliteCheckpointQ");
    }
}

WalCheckpointer::~WalCheckpointer() { sqlite3_close_v2(_connection); }

void WalCheckpointer::detach(sqlite3* shared)
{
    sqlite3_wal_autocheckpoint(shared, kCheckpointPages);
    if (_ownQueue != nullptr)
    {
        _ownQueue->stop();
    }
    std::lock_guard<std::mutex> guard(_lock);
    sqlite3_close_v2(_connection);
    _connection = nullptr;
}

int WalCheckpointer::onWalCommitted(void* self, sqlite3* shared, const char* database, int pages)
{
    auto* checkpointer = static_cast<WalCheckpointer*>(self);
    // Under writes that never pause, a checkpoint beside them never catches up and the log never
    // starts over; past this bound the commit copies it back itself, as SQLite would.
    if (pages >= kLogBoundPages)
    {
        sqlite3_wal_checkpoint(shared, database);
        return SQLITE_OK;
    }
    if (pages >= kCheckpointPages && !checkpointer->_queued.exchange(true))
    {
        checkpointer->_queue->submit("checkpointDatabase",
                                     [keep = checkpointer->shared_from_this()] { keep->checkpoint(); });
    }
    return SQLITE_OK;
}

void WalCheckpointer::checkpoint()
{
    std::lock_guard<std::mutex> guard(_lock);
    _queued.store(false);
    if (_connection == nullptr)
    {
        return;
    }
    // Passive: neither the shared connection's writers nor its readers wait for it.
    int logged = 0;
    int copied = 0;
    const uint64_t started = Utils::getTickNanos();
    const int rc = sqlite3_wal_checkpoint_v2(_connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
    if (rc != SQLITE_OK)
    {
        TAVRIC_LOGW(TAG, "database: checkpoint failed (%s)", sqlite3_errmsg(_connection));
        return;
    }
    TAVRIC_LOGD(TAG, "database: checkpoint copied %d of %d pages in %f milliseconds", copied, logged,
                static_cast<double>(Utils::getTickNanos() - started) / 1000000.0);
}
