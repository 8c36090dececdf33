#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "shared/base/ReferenceCountedObject.h"
#include "shared/base/ReferencePtr.h"
#include "shared/runtime/DiskWriter.h"
#include "shared/timeline/EventSigningFailures.h"
#include "shared/timeline/TimelineEvent.h"

struct sqlite3;
class IGroupTimelineEventNotifier;
class IQuotaManager;
class TaskExecutor;

// One group's record: the events still open or not yet committed, what they need to save
// themselves, and the query over the index. Groups change the list on "engineMainQ" while
// grooming on "slowIo" looks events up and abandons them, hence the lock.
class Timeline : public ReferenceCountedObject
{
public:
    enum EventNotificationType_t
    {
        entStarted = 1,
        entUpdated = 2,
        entEnded = 3
    };

    // Set by the manager before the group gets the timeline, then fixed: events read them from
    // any thread.
    struct Settings
    {
        std::string thisNodeId;
        std::string groupDirectory; // empty: timelines are off and nothing is saved
        std::string certificate;
        std::string key;
        bool signingDisabled = false;
        // The store's count of events its signer could not sign; null tells nobody.
        std::shared_ptr<EventSigningFailures> signingFailures;
        sqlite3* database = nullptr;
        TaskExecutor* storageQueue = nullptr;
        // Writes the event files and makes the directory; null writes on the caller's thread.
        DiskWriter* diskWriter = nullptr;
        // Left by the store at its stop: a file the disk takes later gets no index row.
        std::shared_ptr<DiskWriter::Owner> writerOwner;
        TaskExecutor* queryQueue = nullptr; // "timelineQueryQ"
        IQuotaManager* quotaManager = nullptr;
        IGroupTimelineEventNotifier* notifier = nullptr;
        int64_t autosaveIntervalSecs = 5;
        std::function<void()> databaseNeedsCleaning;
        // How long a query waits for the database, and how long it may run.
        uint32_t queryLockWaitMs = 500;
        uint32_t queryRunLimitMs = 1000;
        // Set as the store stops: a caller's statement still running ends at once.
        const std::atomic<bool>* stopping = nullptr;
    };

    Timeline(std::string groupId, std::string groupName);
    ~Timeline() override;

    void configure(Settings settings) { _settings = std::move(settings); }
    const Settings& settings() const { return _settings; }
    bool signingAllowed() const;
    const std::string& getGroupId() const { return _groupId; }

    // The list holds one reference; the caller gets another.
    ReferencePtr<TimelineEvent> allocateEvent(TimelineEvent::EventType_t type,
                                              TimelineEvent::AttachmentType_t attachmentType, uint32_t direction,
                                              size_t limitBytes);
    ReferencePtr<TimelineEvent> getActiveEvent(const std::string& eventId);
    void abandonEvent(TimelineEvent* event);
    void fireEventNotification(EventNotificationType_t kind, const std::string& eventJson);
    void onEventCommitted(TimelineEvent* event);
    void markDirty();
    bool save();
    size_t activeEventCount();

    // The compact result of a query over this group's events, or of the caller's own statement,
    // which never changes the database. Runs on the calling thread for up to the query's wait and
    // run limits: never on a queue the watchdog guards.
    std::string query(const char* parametersJson);
    using QueryAnswer = std::function<void(const std::string& result)>;
    // Runs the query on the query queue, which hands `done` the result. When that queue is full or
    // missing, `done` gets "database busy" at once, on the calling thread.
    void queryLater(std::string parametersJson, QueryAnswer done);

private:
    // Hands the making of the group directory to the disk writer, unless it still has one to do.
    void requestGroupDirectory();
    // As query(), the wait and run limits counted from `began` (ticks in nanoseconds).
    std::string query(const char* parametersJson, uint64_t began);

    const std::string _groupId;
    const std::string _groupName;
    Settings _settings;
    std::recursive_mutex _lock;
    std::list<ReferencePtr<TimelineEvent>> _events;
    bool _saved = false;
    // Shared with the making, which may outlive the timeline on a disk that takes nothing.
    std::shared_ptr<std::atomic<bool>> _directoryRequested = std::make_shared<std::atomic<bool>>(false);
};
