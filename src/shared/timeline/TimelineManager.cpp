/*
 * Keeps one timeline per group and gives each the queues, disk writer, index handle, signing
 * material and memory quota they share. configure() comes first, then start(), which brings the
 * index into line with the event files before it tidies the storage root; stop() drains the queues
 * before it reports failures and purges. _lock guards the timeline map and the database handle,
 * while the memory count has its own _quotaLock. Grooming is timed by performHousekeeping() but
 * runs on the storage queue.
 */
#include "shared/timeline/TimelineManager.h"

#include <sys/stat.h>

#include <thread>

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/runtime/TimerManager.h"
#include "shared/storage/SqlUtils.h"
#include "shared/timeline/TimelineIndex.h"
#include "shared/util/UtilsFiles.h"

namespace
{
    constexpr const char* TAG = "TimelineManager";
    // Decimal megabytes: a policy value of 8 gives 8,000,000 bytes.
    constexpr size_t kBytesPerMb = 1000000;
    constexpr int kDrainPollMs = 100;

    using Guard = std::lock_guard<std::recursive_mutex>;
}

TimelineManager::TimelineManager()
{
    _queryQueue.setName("timelineQueryQ");
    _queryQueue.setMaxQueue(kMaxQueuedQueries);
}

TimelineManager::~TimelineManager()
{
    stop();
    // stop() returns early when the manager is not running, so the writer is left here too. After
    // a normal stop this is the second call.
    _writerOwner->leave();
}

// The policy is copied, so the caller's object need not outlive the call, but the database stays a
// borrowed pointer. Timelines that already exist keep the settings they were given. A null policy
// returns false and changes nothing.
bool TimelineManager::configure(const ConfigurationObjects::EnginePolicyTimelines* policy, sqlite3* database,
                                bool maintenance)
{
    if (policy == nullptr)
    {
        TAVRIC_LOGW(TAG, "no configuration provided");
        return false;
    }
    Guard guard(_lock);
    _policy = *policy;
    {
        std::lock_guard<std::mutex> quota(_quotaLock);
        // A negative limit is raised to 0 before the cast, which would otherwise turn it into a
        // huge quota. With a quota of 0 every request is granted nothing.
        _memoryQuota = static_cast<size_t>(std::max(_policy.maxMemMb, 0)) * kBytesPerMb;
        _memoryInUse = 0;
    }
    _diskQuota = static_cast<uint64_t>(std::max(_policy.maxDiskMb, 0)) * kBytesPerMb;
    TAVRIC_LOGI(TAG, "timeline manager configured for %zu memory bytes, %zu disk bytes", _memoryQuota,
                static_cast<size_t>(_diskQuota));
    _database = database;
    _maintenance = maintenance;
    _failures = std::make_shared<StorageFailures>(_policy.storageRoot);
    return true;
}

// Needs configure() first, which sets the policy and makes _failures. A second call while running
// does nothing.
void TimelineManager::start()
{
    if (_running)
    {
        return;
    }
    _running = true;
    _lastGroomingMs = 0;
    _stopping = false;
    _queryQueue.start();
    if (_policy.ephemeral)
    {
        // Clears files and rows of an earlier run before the index is looked at, so the step below
        // has no old events to take in.
        purge();
    }
    if (_maintenance)
    {
        TAVRIC_LOGI(TAG, "rebuilding timeline database due to maintenance flag set by engine");
        rebuildDatabase();
        if (_policy.ephemeral)
        {
            purge();
        }
    }
    else
    {
        reconcileIndex();
    }
    // A root missing from now on went away while the store ran, which the writes then say.
    struct stat root;
    if (stat(_policy.storageRoot.c_str(), &root) == 0)
    {
        _failures->rootFound();
    }
    if (const size_t removed = TimelineStorage::removeTemporariesOfEarlierRuns(_policy.storageRoot); removed > 0)
    {
        TAVRIC_LOGI(TAG, "removed %zu temporary files left by an earlier run", removed);
    }
    // Before the engine's watchdogs start, so here rather than on the disk writer.
    TimelineStorage::removeEmptyGroupDirectories(_policy.storageRoot, emptyGroupDirectoryCandidates());
}

std::vector<std::string> TimelineManager::emptyGroupDirectoryCandidates()
{
    // The directories are listed before the lock is taken, so map users do not wait for the disk.
    // A group without a loaded timeline stays a candidate.
    std::vector<std::string> groups = TimelineStorage::listGroupDirectories(_policy.storageRoot);
    Guard guard(_lock);
    // An event still open has no file yet; its directory stays for it.
    std::erase_if(groups, [this](const std::string& group) {
        const auto found = _timelines.find(group);
        return found != _timelines.end() && found->second->activeEventCount() > 0;
    });
    return groups;
}

// The order matters: storage is drained before the failures are told, so those of the last writes
// are included, and the ephemeral purge comes last, since a write still queued could put files
// back. A call when not running does nothing.
void TimelineManager::stop()
{
    if (!_running)
    {
        return;
    }
    _running = false;
    // A caller's statement in flight ends at once, any other query within its run limit; those
    // still queued get no answer, as their groups are gone.
    _stopping = true;
    _queryQueue.stop();
    waitForStorage();
    _signingFailures->tellAtStop();
    if (_failures != nullptr)
    {
        _failures->tellUntold();
    }
    if (_diskWriter != nullptr)
    {
        _diskWriter->tellDrops();
    }
    if (_policy.ephemeral)
    {
        purge();
    }
}

void TimelineManager::waitForStorage()
{
    // Saves still queued need the store, the index and the storage queue. An event file's write
    // hands its row to the storage queue and grooming hands its removals to the writer, so each is
    // looked at again after the other. A disk that takes nothing holds the stop no longer than the
    // writer's own stop; its writes then go on without the store, and their files get no row.
    auto idle = [](auto* queue) { return queue == nullptr || queue->isIdle(); };
    // Just the disk writer has a deadline; the storage queue is waited for without one. With a
    // stop wait of 5000 ms, a busy writer holds this loop for about five seconds, and a busy
    // storage queue for as long as it works. A queue that was never set counts as idle.
    const int64_t giveUp = Utils::getTickMs() + (_diskWriter != nullptr ? _diskWriter->stopWaitMs() : 0);
    while (!idle(_storageQueue) || (!idle(_diskWriter) && Utils::getTickMs() < giveUp))
    {
        TAVRIC_LOGD(TAG, "waiting for signing tasks to complete");
        std::this_thread::sleep_for(std::chrono::milliseconds(kDrainPollMs));
    }
    if (!idle(_diskWriter))
    {
        TAVRIC_LOGW(TAG, "the disk under '%s' is behind: what it has not taken is written without its index row",
                    _policy.storageRoot.c_str());
    }
    _writerOwner->leave();
    // The writer may have handed over a row after the storage queue was last seen idle, so that
    // queue is drained once more after the writer is left.
    while (!idle(_storageQueue))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(kDrainPollMs));
    }
}

sqlite3* TimelineManager::database()
{
    Guard guard(_lock);
    // Gives out the pointer as it is now. It turns null when a rebuild fails, so callers fetch it
    // once, test it and use that copy.
    return _database;
}

bool TimelineManager::hasDatabase() { return database() != nullptr; }

// Before configure() there is no failure record, and the count is 0.
uint64_t TimelineManager::filesNotStored() { return _failures != nullptr ? _failures->filesNotStored() : 0; }

uint64_t TimelineManager::filesNotRemoved() { return _failures != nullptr ? _failures->filesNotRemoved() : 0; }

void TimelineManager::notifyDatabaseNeedsCleaning()
{
    if (_databaseNeedsCleaning)
    {
        _databaseNeedsCleaning();
    }
}

// Takes the transaction lock itself, and that mutex is not recursive, so a caller must not hold it
// already. The lock covers just the row deletion and is released before the files are removed.
void TimelineManager::purge()
{
    if (sqlite3* db = database())
    {
        std::lock_guard<std::timed_mutex> transaction(SqlUtils::transactionLock());
        TimelineIndex::execute(db, "DELETE FROM timeline_events;");
    }
    const int removed = Utils::recursiveDelete(_policy.storageRoot.c_str());
    TAVRIC_LOGI(TAG, "purged %d events and containers", removed);
    notifyDatabaseNeedsCleaning();
}

// Returns the timeline already held for the group, in which case groupName is not used. Null means
// that storage is enabled and the id cannot name a directory; with storage disabled any id is
// accepted, as no directory is made from it.
ReferencePtr<Timeline> TimelineManager::allocateTimeline(const std::string& groupId, const std::string& groupName)
{
    Guard guard(_lock);
    const auto found = _timelines.find(groupId);
    if (found != _timelines.end())
    {
        return found->second;
    }
    if (_policy.enabled && !TimelineStorage::isUsableName(groupId))
    {
        TAVRIC_LOGE(TAG, "group id '%s' cannot name a timeline directory - group runs without a timeline",
                    groupId.c_str());
        return nullptr;
    }
    auto timeline = makeReferenced<Timeline>(groupId, groupName);
    Timeline::Settings settings;
    settings.thisNodeId = _nodeId;
    settings.storageQueue = _storageQueue;
    settings.diskWriter = _diskWriter;
    settings.writerOwner = _writerOwner;
    // The query queue, the stop flag and the quota manager are pointers into this manager, so a
    // timeline must not use them once the manager is gone.
    settings.queryQueue = &_queryQueue;
    settings.stopping = &_stopping;
    settings.autosaveIntervalSecs = _policy.autosaveIntervalSecs;
    settings.database = _database;
    settings.quotaManager = this;
    settings.notifier = _notifier;
    settings.databaseNeedsCleaning = _databaseNeedsCleaning;
    settings.failures = _failures;
    if (_policy.enabled)
    {
        settings.groupDirectory = _policy.storageRoot + "/" + groupId;
        settings.signingDisabled = _policy.disableSigningAndVerification;
        if (settings.signingDisabled)
        {
            TAVRIC_LOGW(TAG, "timeline has been prevented from performing tamper-proof signing and verification "
                             "operations");
        }
        else
        {
            settings.certificate = _policy.security.certificate;
            settings.key = _policy.security.key;
            settings.signingFailures = _signingFailures;
            // Signing needs both certificate and key, verification just the certificate. With a
            // certificate and no key the first warning alone is logged; without a certificate both
            // are.
            if (settings.certificate.empty() || settings.key.empty())
            {
                TAVRIC_LOGW(TAG, "timeline will not be able to perform tamper-proofing signing operations");
            }
            if (settings.certificate.empty())
            {
                TAVRIC_LOGW(TAG, "timeline will not be able to perform tamper-proofing verification operations");
            }
        }
    }
    timeline->configure(std::move(settings));
    _timelines.emplace(groupId, timeline);
    return timeline;
}

void TimelineManager::unloadGroupTimeline(const std::string& groupId)
{
    ReferencePtr<Timeline> timeline;
    {
        Guard guard(_lock);
        const auto found = _timelines.find(groupId);
        if (found == _timelines.end())
        {
            return;
        }
        // The timeline leaves the map under the lock but is saved after it is released, so this
        // method does not hold up other groups during the save. The local reference keeps it alive
        // until then.
        timeline = std::move(found->second);
        _timelines.erase(found);
    }
    if (_policy.enabled)
    {
        const uint64_t began = Utils::getTickNanos();
        timeline->save();
        const double nanos = static_cast<double>(Utils::getTickNanos() - began);
        TAVRIC_LOGD(TAG, "saved timeline for group %s in %f nanoseconds (%f milliseconds)", groupId.c_str(), nanos,
                    nanos / 1000000.0);
    }
}

void TimelineManager::performHousekeeping()
{
    Guard guard(_lock);
    const int64_t now = TimerManager::getNowMs();
    // The interval is in seconds and the clock in milliseconds: with 30, calls less than 30000 ms
    // after the last grooming return at once.
    if (now - _lastGroomingMs < _policy.groomingIntervalSecs * 1000)
    {
        return;
    }
    // Set before the task is queued, so a refused submission is not tried again until a full
    // interval has passed.
    _lastGroomingMs = now;
    groomEvents();
}

void TimelineManager::groomEvents()
{
    // The task holds a plain pointer to this manager, which stop() allows for by waiting until the
    // storage queue is idle.
    if (_storageQueue == nullptr || !_storageQueue->submit("groomEvents", [this] { groomNow(); }))
    {
        TAVRIC_LOGW(TAG, "cannot queue grooming");
    }
}

// May grant less than was asked, and the caller must give back the amount granted, not the amount
// requested. With a quota of 1000 and 900 in use, a request for 300 gets 100, and the next one
// gets 0.
size_t TimelineManager::allocateQuotaBytes(size_t size)
{
    if (size == 0)
    {
        TAVRIC_LOGE(TAG, "request for 0 bytes!!");
        return 0;
    }
    std::lock_guard<std::mutex> guard(_quotaLock);
    // The comparison keeps the unsigned subtraction from wrapping round.
    const size_t available = _memoryQuota > _memoryInUse ? _memoryQuota - _memoryInUse : 0;
    const size_t granted = std::min(size, available);
    _memoryInUse += granted;
    if (available == 0)
    {
        TAVRIC_LOGE(TAG, "allocateQuotaBytes had a request for %zu bytes but we're out of available space - 0 returned",
                    size);
    }
    else if (available < size)
    {
        TAVRIC_LOGW(TAG,
                    "allocateQuotaBytes had a request for %zu bytes but we're low on available space - %zu returned",
                    size, granted);
    }
    return granted;
}

void TimelineManager::releaseQuotaBytes(size_t size)
{
    std::lock_guard<std::mutex> guard(_quotaLock);
    // Giving back more than is in use sets the count to 0 instead of wrapping to a huge value,
    // which would block all later requests. This can happen when configure() has reset the count
    // while memory was still held.
    if (size > _memoryInUse)
    {
        TAVRIC_LOGE(TAG, "releaseQuotaBytes of %zu results in negative use count", size);
        _memoryInUse = 0;
        return;
    }
    _memoryInUse -= size;
}

size_t TimelineManager::getMemoryInUse()
{
    std::lock_guard<std::mutex> guard(_quotaLock);
    return _memoryInUse;
}
