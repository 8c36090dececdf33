#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "configuration/policy/EnginePolicyStorage.h"
#include "shared/base/ReferencePtr.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/timeline/IQuotaManager.h"
#include "shared/timeline/StorageFailures.h"
#include "shared/timeline/Timeline.h"
#include "shared/timeline/TimelineStorage.h"

struct sqlite3;
class IGroupTimelineEventNotifier;

// The engine's timeline store: each group's Timeline, the memory quota of audio buffers, the
// storage root with one directory per group, the index rebuild, ephemeral purges, and grooming
// by age, count and disk use. The table is reached from "engineMainQ" and grooming runs on the
// storage queue, so the table has a lock; the quota has one of its own, so audio writers never
// wait for a grooming run. The timelines' queries run on a queue of the store's own,
// "timelineQueryQ", one at a time, so that none holds a queue the watchdog guards. While the store
// runs, every change of its files (event files, group directories, removals) is the disk writer's,
// so a disk that stops taking writes holds no queue the watchdog guards either.
class TimelineManager : public IQuotaManager
{
public:
    // Queries waiting for the one running; more are answered "database busy" at once.
    static constexpr size_t kMaxQueuedQueries = 8;

    TimelineManager();
    ~TimelineManager() override;
    TimelineManager(const TimelineManager&) = delete;
    TimelineManager& operator=(const TimelineManager&) = delete;

    // Set before configure.
    void setStorageQueue(TaskExecutor* queue) { _storageQueue = queue; }
    // Outlives the manager.
    void setDiskWriter(DiskWriter* writer) { _diskWriter = writer; }
    void setNodeId(std::string nodeId) { _nodeId = std::move(nodeId); }
    void setGroupTimelineEventNotifier(IGroupTimelineEventNotifier* notifier) { _notifier = notifier; }
    void setDatabaseNeedsCleaning(std::function<void()> hook) { _databaseNeedsCleaning = std::move(hook); }

    bool configure(const ConfigurationObjects::EnginePolicyTimelines* policy, sqlite3* database, bool maintenance);
    void start();
    void stop();

    // Null (with an error line) for an id that cannot name a directory below the root.
    ReferencePtr<Timeline> allocateTimeline(const std::string& groupId, const std::string& groupName);
    void unloadGroupTimeline(const std::string& groupId);
    void performHousekeeping();
    // Queues a grooming run on the storage queue.
    void groomEvents();
    // One grooming run on the calling thread (the storage queue's task).
    void groomNow();

    size_t allocateQuotaBytes(size_t size) override;
    void releaseQuotaBytes(size_t size) override;
    size_t getMemoryInUse();
    bool hasDatabase();
    // Event files the disk refused since the store was configured.
    uint64_t filesNotStored();
    // Groomed event files the disk kept since the store was configured.
    uint64_t filesNotRemoved();

private:
    struct Marked
    {
        TimelineStorage::EventFile file;
        ReferencePtr<TimelineEvent> event;
    };

    void purge();
    // Group directories that hold nothing and no open event waits for.
    std::vector<std::string> emptyGroupDirectoryCandidates();
    // Waits until the disk writer and the storage queue have done what they were handed.
    void waitForStorage();
    void rebuildDatabase();
    // Makes the index list exactly the event files: rows without a file go, files without a row
    // are read into one. A stop that left writes to a slow disk, or a root that went away while
    // the store ran, leaves the two apart though the database was closed cleanly.
    void reconcileIndex();
    // Files whose name is not the id they hold, as one start met them.
    struct Misnamed
    {
        size_t renamed = 0;
        size_t setAside = 0;
        size_t left = 0;
        std::string leftReason;
        std::string example;
    };
    // Indexes the files; `taken` holds the ids (lower case) the index has or gets from a file of
    // that name.
    void rebuildFrom(const std::vector<TimelineStorage::EventFile>& files, std::unordered_set<std::string>& taken,
                     size_t* indexed);
    bool nameAfterId(const TimelineStorage::EventFile& file, const std::string& id,
                     std::unordered_set<std::string>& taken, Misnamed& misnamed);
    // Marks files for removal by age, count and disk use; events held in memory while in
    // progress are never marked.
    std::vector<Marked> markForGrooming(std::vector<TimelineStorage::EventFile>& files, uint64_t total);
    ReferencePtr<TimelineEvent> findEventInMemory(const TimelineStorage::EventFile& file);
    void removeGroomed(std::vector<Marked>& marked);
    void notifyDatabaseNeedsCleaning();
    sqlite3* database();

    ConfigurationObjects::EnginePolicyTimelines _policy;
    bool _running = false;
    std::recursive_mutex _lock; // the table, the database handle and the grooming clock
    std::map<std::string, ReferencePtr<Timeline>> _timelines;
    std::mutex _quotaLock;
    size_t _memoryQuota = 0;
    uint64_t _diskQuota = 0;
    size_t _memoryInUse = 0;
    IGroupTimelineEventNotifier* _notifier = nullptr;
    std::string _nodeId;
    int64_t _lastGroomingMs = 0;
    sqlite3* _database = nullptr;
    bool _maintenance = false;
    TaskExecutor* _storageQueue = nullptr;
    DiskWriter* _diskWriter = nullptr;
    // Left at the stop, so that no write the disk still holds reaches the store after it.
    std::shared_ptr<DiskWriter::Owner> _writerOwner = std::make_shared<DiskWriter::Owner>();
    std::shared_ptr<EventSigningFailures> _signingFailures = std::make_shared<EventSigningFailures>();
    // Shared with the writes, which may outlive the store on a disk that takes nothing.
    std::shared_ptr<StorageFailures> _failures;
    TaskExecutor _queryQueue;
    std::atomic<bool> _stopping{false};
    std::function<void()> _databaseNeedsCleaning;
};
