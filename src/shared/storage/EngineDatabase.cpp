/*
 * Opens, prepares and closes the engine's SQLite database, and keeps a stored marker that tells a
 * clean stop from an unclean one. open() configures SQLite for the process, hardens the new
 * connection and publishes the handle, then turns on the write-ahead log and its checkpointer for
 * a named file before setup() creates the tables and indexes. verify() has to read the marker
 * before open() overwrites it with "0"; closing writes "1" back. A vacuum may be queued along the
 * way, and _handleLock keeps it and the close from using one handle at the same time.
 */
#include "shared/storage/EngineDatabase.h"

#include <sqlite3.h>

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/storage/SqlUtils.h"
#include "shared/storage/SqliteHeapBudget.h"
#include "shared/storage/WalCheckpointer.h"

namespace
{
    constexpr const char* TAG = "Engine";

    // The primary key on key_name is what lets SqlUtils::setKvpValue replace a key's row with
    // INSERT OR REPLACE instead of adding a second one.
    constexpr const char* kCreateKvpTable =
        "CREATE TABLE IF NOT EXISTS engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);";
    constexpr const char* kCreateEventsTable =
        "CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) "
        "NOT NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT "
        "NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias "
        "CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT NULL);";
    // Yields 1 when the column exists and 0 when it does not, so setup() can decide on the ALTER
    // TABLE without provoking a duplicate column error.
    constexpr const char* kCountTxIdColumn =
        "SELECT COUNT(*) AS the_count FROM pragma_table_info('timeline_events') WHERE name = 'tx_id'";
    constexpr const char* kAddTxIdColumn = "ALTER TABLE timeline_events ADD COLUMN tx_id INT NULL;";

    struct IndexDefinition
    {
        const char* name;
        // Pasted between the parentheses of CREATE INDEX as it stands, so it may list several
        // columns or carry a COLLATE clause.
        const char* columns;
        bool unique;
    };

    // setup() creates these with IF NOT EXISTS, which goes by the name alone: changing the columns
    // under a name already in use has no effect on a database that has that index. A changed index
    // needs a new name.
    constexpr IndexDefinition kIndexes[] = {
        {"idx_timeline_events_event_id", "event_id", true},
        {"idx_timeline_events_group_id", "group_id", false},
        {"idx_timeline_events_type", "type", false},
        {"idx_timeline_events_direction", "direction", false},
        {"idx_timeline_events_ts_started", "ts_started", false},
        {"idx_timeline_events_ts_ended", "ts_ended", false},
        {"idx_timeline_events_in_progress", "in_progress", false},
        {"idx_timeline_events_node_id", "node_id", false},
        {"idx_timeline_events_alias", "alias", false},
        {"idx_timeline_events_gts", "group_id, type, ts_started", false},
        {"idx_timeline_events_archived", "archived", false},
        {"idx_timeline_events_tx_id", "tx_id", false},
        // Event ids are matched ignoring case (grooming deletes by the names found on disk); without
        // this index every such delete scans the whole table while holding the index's lock.
        {"idx_timeline_events_event_id_nocase", "event_id COLLATE NOCASE", false},
    };

    // Both are process-wide, like SQLite's configuration itself, and so are shared by every
    // EngineDatabase object.
    std::once_flag g_sqliteConfigured;
    bool g_sqliteUsable = false;

    // Commits append to the write-ahead log without waiting for the disk, so a transaction (a
    // grooming batch, an index write) holds the index's transaction lock, which a query on
    // "engineMainQ" waits for, for milliseconds rather than for a disk flush. A crash loses no
    // committed row; a power cut may lose the last ones, and the unclean stop it leaves makes the
    // next start rebuild the index from the event files.
    void useWriteAheadLog(sqlite3* handle)
    {
        std::string error;
        if (!SqlUtils::executeSql(handle, nullptr, nullptr, "PRAGMA journal_mode=WAL;", &error) ||
            !SqlUtils::executeSql(handle, nullptr, nullptr, "PRAGMA synchronous=NORMAL;", &error))
        {
            TAVRIC_LOGW(TAG, "database: write-ahead log not available (%s)", error.c_str());
        }
    }
}

// Harmless after an explicit close or a failed open: the handle is null by then, so no
// clean-shutdown marker is written.
EngineDatabase::~EngineDatabase() { close(); }

bool EngineDatabase::configureSqliteOnce()
{
    // Runs once per process, so a failure here is final: later calls skip the body and return the
    // same false, and open() then leaves the database closed.
    std::call_once(g_sqliteConfigured, [] {
        const int threadsafe = sqlite3_threadsafe();
        // Zero means SQLite was built without its mutex code, so no open flag or configuration
        // could make one handle usable from several threads.
        if (threadsafe == 0)
        {
            TAVRIC_LOGF(TAG, "zqv_sqlite3_threadsafe returned an invalid value of %d", threadsafe);
            return;
        }
        // A caller's timeline statement is bounded by a heap budget of its thread's own.
        if (!SqliteHeapBudget::install())
        {
            TAVRIC_LOGW(TAG, "database: SQLite was initialised before the engine; a caller's timeline statement "
                             "has no heap budget");
        }
        // MISUSE means SQLite was already initialised elsewhere in the process; the handle's
        // own FULLMUTEX open flag still serializes it.
        const int rc = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
        if (rc != SQLITE_OK && rc != SQLITE_MISUSE)
        {
            TAVRIC_LOGF(TAG, "zqv_sqlite3_config(SQLITE_CONFIG_SERIALIZED) failed - error %d", rc);
            return;
        }
        g_sqliteUsable = true;
    });
    return g_sqliteUsable;
}

void EngineDatabase::open(bool forceMaintenance, TaskExecutor* storageQueue)
{
    if (isOpen())
    {
        return;
    }
    const uint64_t started = Utils::getTickNanos();
    TAVRIC_LOGD(TAG, "opening database '%s'", _location.c_str());
    // The engine's own name for this location is not a SQLite file name, so it is translated
    // before the open. The result also skips the write-ahead log and checkpointer below.
    const std::string name = (_location == kPagedMemoryLocation) ? std::string() : _location;

    if (configureSqliteOnce())
    {
        sqlite3* handle = nullptr;
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
        if (sqlite3_open_v2(name.c_str(), &handle, flags, nullptr) != SQLITE_OK)
        {
            TAVRIC_LOGF(TAG, "zqv_sqlite3_open() failed");
            // SQLite usually hands back a handle even when the open fails, and it has to be closed
            // to free it. Closing a null handle does nothing.
            sqlite3_close(handle);
        }
        else if (!SqlUtils::hardenConnection(handle))
        {
            // A caller's timeline query runs on this connection.
            TAVRIC_LOGE(TAG, "database: cannot turn on the connection's defensive settings");
            sqlite3_close(handle);
        }
        else
        {
            {
                // Held for the assignment alone: clean() below calls isOpen(), which takes this
                // same non-recursive mutex and would deadlock if it were still held.
                std::lock_guard<std::mutex> guard(_handleLock);
                _handle = handle;
            }
            if (!name.empty() && name != ":memory:")
            {
                // The journal mode comes first, because the checkpointer's second connection has
                // to find a file that already keeps a write-ahead log. A null checkpointer is
                // accepted; closeHandle() tests for it.
                useWriteAheadLog(handle);
                _checkpointer = WalCheckpointer::attach(handle, name);
            }
            if (_needsCleaning.load())
            {
                clean(storageQueue);
            }
            if (setup())
            {
                // The order matters: verify() reads the marker left by the previous run, and only
                // then is it set to "0" for this one. If the process dies before close(), the next
                // open finds that "0" and reports an unexpected shutdown.
                verify(forceMaintenance);
                SqlUtils::setKvpValue(_handle, kKvpTable, kShutdownOkKey, "0", nullptr);
            }
            else
            {
                // Closes without writing "1", since that would make the next open take an unclean
                // stop for a clean one.
                closeHandle(false);
            }
        }
    }

    if (logLevelOn(ILogger::debug))
    {
        const double nanos = static_cast<double>(Utils::getTickNanos() - started);
        TAVRIC_LOGD(TAG, "initialized database in %f nanoseconds (%f milliseconds)", nanos, nanos / 1000000.0);
    }
}

// Brings an empty or an older database to the current schema. The steps can be repeated on each
// open, as they create only what is absent; the first failure is logged and ends the setup, and
// open() then closes the handle.
bool EngineDatabase::setup()
{
    std::string error;
    auto fail = [](const std::string& message) {
        TAVRIC_LOGE(TAG, "%s", message.c_str());
        return false;
    };

    if (!SqlUtils::executeSql(_handle, nullptr, nullptr, kCreateKvpTable, &error))
    {
        return fail("database: failed to create table 'engine_kv_pairs'");
    }
    if (!SqlUtils::executeSql(_handle, nullptr, nullptr, kCreateEventsTable, &error))
    {
        return fail("database: failed to create table 'timeline_events' (" + error + ")");
    }
    uint64_t count = 0;
    if (!SqlUtils::getSingleVar(_handle, kCountTxIdColumn, "the_count", &count))
    {
        return fail("database: failed to determine if timeline_events/tx_id exists (" +
                    std::string(sqlite3_errmsg(_handle)) + ")");
    }
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a table without tx_id gets
    // the column here. This has to precede the index loop, which builds an index on tx_id.
    if (count == 0 && !SqlUtils::executeSql(_handle, nullptr, nullptr, kAddTxIdColumn, &error))
    {
        return fail("database: failed to add tx_id column to 'timeline_events' (" + error + ")");
    }
    for (const IndexDefinition& index : kIndexes)
    {
        // The first entry, for example, becomes CREATE UNIQUE INDEX IF NOT EXISTS
        // idx_timeline_events_event_id ON timeline_events(event_id);
        const std::string sql =
            std::string(index.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ") +
            index.name + " ON timeline_events(" + index.columns + ");";
        if (!SqlUtils::executeSql(_handle, nullptr, nullptr, sql.c_str(), &error))
        {
            return fail(std::string("database: failed to create index '") + index.name + "' (" + error + ")");
        }
    }
    return true;
}

void EngineDatabase::verify(bool forceMaintenance)
{
    // The policy wins over the marker, which is not even read: maintenance is requested after a
    // clean shutdown too.
    if (forceMaintenance)
    {
        _wasMaintained = true;
        TAVRIC_LOGI(TAG, "forcing database maintenance as per policy");
        return;
    }
    // Stays empty when the key is absent, as in a new database. That still counts as maintained,
    // but only a stored "0" is logged as an unexpected shutdown.
    std::string marker;
    SqlUtils::getKvpValue(_handle, kKvpTable, kShutdownOkKey, &marker, nullptr);
    if (marker == "1")
    {
        _wasMaintained = false;
    }
    else
    {
        _wasMaintained = true;
        if (marker == "0")
        {
            TAVRIC_LOGI(TAG, "database: detected previously unexpected shutdown");
        }
    }
}

void EngineDatabase::close() { closeHandle(true); }

void EngineDatabase::closeHandle(bool markCleanShutdown)
{
    // Waits for a vacuum in progress. One that is still queued finds a null handle later and
    // returns.
    std::lock_guard<std::mutex> guard(_handleLock);
    if (_handle == nullptr)
    {
        return;
    }
    // First, so the shared handle closes as the last connection and folds the log back.
    if (_checkpointer != nullptr)
    {
        _checkpointer->detach(_handle);
        _checkpointer.reset();
    }
    // detach() has put SQLite's own checkpoint hook back on this handle, so the commit made here
    // cannot call into the checkpointer that was just released.
    if (markCleanShutdown)
    {
        SqlUtils::setKvpValue(_handle, kKvpTable, kShutdownOkKey, "1", nullptr);
    }
    // Unlike sqlite3_close, this does not fail while statements are still unfinalized; SQLite then
    // frees the connection when the last of them is gone.
    sqlite3_close_v2(_handle);
    _handle = nullptr;
}

bool EngineDatabase::isOpen()
{
    std::lock_guard<std::mutex> guard(_handleLock);
    return _handle != nullptr;
}

void EngineDatabase::clean(TaskExecutor* storageQueue)
{
    // isOpen() takes _handleLock, so this must not be called with that lock held.
    if (storageQueue == nullptr || !isOpen() || !_needsCleaning.load())
    {
        return;
    }
    // The task captures this object, which therefore has to outlive the queued work.
    storageQueue->submit("cleanDatabase", [this] { vacuum(); });
}

void EngineDatabase::vacuum()
{
    // VACUUM fails inside another thread's transaction on the same connection.
    std::lock_guard<std::timed_mutex> transaction(SqlUtils::transactionLock());
    // Taken after the transaction lock. Code that needs both has to keep this order, or it can
    // deadlock with the vacuum.
    std::lock_guard<std::mutex> guard(_handleLock);
    if (_handle == nullptr)
    {
        return;
    }
    const uint64_t started = Utils::getTickNanos();
    if (SqlUtils::executeSql(_handle, nullptr, nullptr, "VACUUM;", nullptr))
    {
        // Cleared only on success, so after a failed vacuum the next clean() or open() queues
        // another.
        _needsCleaning.store(false);
        TAVRIC_LOGD(TAG, "database cleanup operation completed in %f milliseconds",
                    static_cast<double>(Utils::getTickNanos() - started) / 1000000.0);
    }
    else
    {
        TAVRIC_LOGE(TAG, "database cleanup failed");
    }
}
