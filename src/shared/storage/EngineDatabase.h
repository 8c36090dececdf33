#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;
class TaskExecutor;
class WalCheckpointer;

// The engine's SQLite database: the key/value table with the clean-shutdown marker and the
// timeline event index. Opened by the engine's start task, closed by its stop; the vacuum runs
// on the storage queue. The handle is shared by every thread (SQLite's serialized mode).
class EngineDatabase
{
public:
    static constexpr const char* kKvpTable = "engine_kv_pairs";
    static constexpr const char* kShutdownOkKey = "shutdown_ok";
    static constexpr const char* kPagedMemoryLocation = ":pagedmemory:";

    EngineDatabase() = default;
    ~EngineDatabase();
    EngineDatabase(const EngineDatabase&) = delete;
    EngineDatabase& operator=(const EngineDatabase&) = delete;

    void setLocation(const std::string& location) { _location = location; }
    const std::string& getLocation() const { return _location; }

    // Nothing when already open. A failure leaves the database closed and the stored marker
    // untouched, so a crash before it is still seen at the next open.
    void open(bool forceMaintenance, TaskExecutor* storageQueue);
    // Marks the clean shutdown and closes.
    void close();
    // Queues "cleanDatabase" on the storage queue when open and marked as needing it.
    void clean(TaskExecutor* storageQueue);

    bool isOpen();
    sqlite3* getHandle() { return _handle; }

    // Set by a missed clean shutdown or by the policy; the timeline store rebuilds its index then.
    bool wasMaintained() const { return _wasMaintained; }
    void clearMaintained() { _wasMaintained = false; }

    void setNeedsCleaning(bool needs) { _needsCleaning.store(needs); }
    bool needsCleaning() const { return _needsCleaning.load(); }

private:
    bool configureSqliteOnce();
    bool setup();
    void verify(bool forceMaintenance);
    void closeHandle(bool markCleanShutdown);
    void vacuum();

    std::string _location;
    std::mutex _handleLock; // close and vacuum never overlap on one handle
    sqlite3* _handle = nullptr;
    std::shared_ptr<WalCheckpointer> _checkpointer;
    bool _wasMaintained = false;
    std::atomic<bool> _needsCleaning{true};
};
