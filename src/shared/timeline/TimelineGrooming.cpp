// Grooming (on the storage queue), and the index rebuild and reconciliation (at start) of the timeline store.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/storage/SqlUtils.h"
#include "shared/timeline/IGroupTimelineEventNotifier.h"
#include "shared/timeline/TimelineIndex.h"
#include "shared/timeline/TimelineManager.h"
#include "shared/util/RiffUtils.h"

namespace
{
    constexpr const char* TAG = "TimelineManager";
    constexpr std::chrono::milliseconds kBetweenDeleteBatches{1};
    // A query waits at most its own limit; grooming gives way for less than that.
    constexpr std::chrono::milliseconds kLetWaitersInAtMost{100};

    using Guard = std::lock_guard<std::recursive_mutex>;
    using EventFile = TimelineStorage::EventFile;

    // One pass of marking: the reason's texts and when it may stop.
    struct Pass
    {
        const char* inProgress;
        const char* marked;
    };

    constexpr Pass kCountPass = {"event '%s' targeted for removal by count is still in progress",
                                 "timeline event '%s' marked for deletion due to scavenging for maxEvents - age=%ld "
                                 "secs"};
    constexpr Pass kDiskPass = {"event '%s' targeted for removal by disk storage is still in progress",
                                "timeline event '%s' marked for deletion due to scavenging for storage space - "
                                "age=%ld secs"};

    void removeIndexRows(sqlite3* db, const std::vector<std::string>& ids)
    {
        // A transaction per batch, so that a query on a main queue waits for one batch, not for all;
        // between batches a query waiting for the lock gets it first.
        for (size_t first = 0; first < ids.size(); first += TimelineIndex::kDeleteBatch)
        {
            if (first > 0)
            {
                std::this_thread::sleep_for(kBetweenDeleteBatches);
                SqlUtils::letTransactionWaitersIn(kLetWaitersInAtMost);
            }
            const auto begin = ids.begin() + static_cast<std::ptrdiff_t>(first);
            const std::vector<std::string> batch(
                begin, begin + static_cast<std::ptrdiff_t>(std::min(TimelineIndex::kDeleteBatch, ids.size() - first)));
            std::lock_guard<std::timed_mutex> transaction(SqlUtils::transactionLock());
            if (!TimelineIndex::execute(db, "BEGIN EXCLUSIVE TRANSACTION;"))
            {
                return;
            }
            const bool deleted = TimelineIndex::deleteEvents(db, batch, nullptr);
            TimelineIndex::execute(db, deleted ? "COMMIT TRANSACTION;" : "ROLLBACK TRANSACTION;");
        }
    }
}

ReferencePtr<TimelineEvent> TimelineManager::findEventInMemory(const EventFile& file)
{
    const auto found = _timelines.find(file.groupId);
    return found == _timelines.end() ? nullptr : found->second->getActiveEvent(file.eventId);
}

std::vector<TimelineManager::Marked> TimelineManager::markForGrooming(std::vector<EventFile>& files, uint64_t total)
{
    // Only marking and abandoning happen under the lock; the files go afterwards.
    Guard guard(_lock);
    std::vector<bool> isMarked(files.size(), false);
    std::vector<Marked> marked;
    uint64_t removed = 0;
    size_t unmarked = files.size();
    auto mark = [&](size_t index, ReferencePtr<TimelineEvent> event) {
        isMarked[index] = true;
        removed += files[index].size;
        --unmarked;
        marked.push_back({files[index], std::move(event)});
    };
    auto inProgress = [](const ReferencePtr<TimelineEvent>& event) {
        return event != nullptr && event->isInProgress();
    };

    for (size_t i = 0; i < files.size(); ++i)
    {
        if (files[i].ageSecs < _policy.maxEventAgeSecs)
        {
            continue;
        }
        auto event = findEventInMemory(files[i]);
        if (inProgress(event))
        {
            TAVRIC_LOGW(TAG, "event '%s' targeted for removal by age is still in progress", files[i].path.c_str());
            continue;
        }
        TAVRIC_LOGD(TAG, "timeline event '%s' marked for deletion due to age - age=%ld secs", files[i].path.c_str(),
                    static_cast<long>(files[i].ageSecs));
        mark(i, std::move(event));
    }

    // Oldest first, for the count and the disk passes.
    std::vector<size_t> order(files.size());
    for (size_t i = 0; i < order.size(); ++i)
    {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return files[a].ageSecs > files[b].ageSecs; });
    auto sweep = [&](const Pass& pass, auto done) {
        for (size_t i : order)
        {
            if (done())
            {
                return;
            }
            if (isMarked[i])
            {
                continue;
            }
            auto event = findEventInMemory(files[i]);
            if (inProgress(event))
            {
                TAVRIC_LOGW(TAG, pass.inProgress, files[i].path.c_str());
                continue;
            }
            TAVRIC_LOGD(TAG, pass.marked, files[i].path.c_str(), static_cast<long>(files[i].ageSecs));
            mark(i, std::move(event));
        }
    };
    const size_t maxEvents = static_cast<size_t>(std::max(_policy.maxEvents, 0));
    sweep(kCountPass, [&] { return unmarked <= maxEvents; });
    sweep(kDiskPass, [&] { return total - removed <= _diskQuota; });

    for (Marked& entry : marked)
    {
        if (entry.event != nullptr)
        {
            if (const auto timeline = _timelines.find(entry.file.groupId); timeline != _timelines.end())
            {
                timeline->second->abandonEvent(entry.event.get());
            }
        }
    }
    if (unmarked > maxEvents)
    {
        TAVRIC_LOGW(TAG, "could not groom all events (max=%d) - likely due to some being in progress",
                    _policy.maxEvents);
    }
    return marked;
}

void TimelineManager::removeGroomed(std::vector<Marked>& marked)
{
    std::map<std::string, std::vector<std::string>> byGroup;
    std::vector<std::string> ids;
    std::vector<std::string> paths;
    ids.reserve(marked.size());
    paths.reserve(marked.size());
    size_t bytes = 0;
    for (const Marked& entry : marked)
    {
        TAVRIC_LOGD(TAG, "grooming event %s::%s age=%ld secs", entry.file.groupId.c_str(), entry.file.eventId.c_str(),
                    static_cast<long>(entry.file.ageSecs));
        byGroup[entry.file.groupId].push_back(entry.file.eventId);
        ids.push_back(entry.file.eventId);
        paths.push_back(entry.file.path);
        bytes += entry.file.path.size();
    }
    marked.clear();

    // The files go on the disk writer; their rows and the report only once it has taken them, so
    // a writer too far behind leaves all three for the next run. A query meanwhile no longer finds
    // the events whose files are about to go.
    auto removeFiles = [paths = std::move(paths)] {
        for (const std::string& path : paths)
        {
            unlink(path.c_str());
        }
    };
    if (!TimelineStorage::writeLater(_diskWriter, "removal of groomed events in", _policy.storageRoot, bytes,
                                     std::move(removeFiles)))
    {
        return;
    }

    if (sqlite3* db = database())
    {
        removeIndexRows(db, ids);
        notifyDatabaseNeedsCleaning();
    }

    if (_notifier != nullptr)
    {
        for (const auto& [groupId, events] : byGroup)
        {
            // Names found on disk need not be UTF-8; a strict dump would throw.
            const std::string report =
                nlohmann::json{{"events", events}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            _notifier->onGroupTimelineGroomed(groupId.c_str(), report.c_str(), nullptr);
        }
    }
}

void TimelineManager::groomNow()
{
    uint64_t total = 0;
    std::vector<EventFile> files = TimelineStorage::gatherEventFiles(_policy.storageRoot, &total);
    std::vector<Marked> marked = markForGrooming(files, total);
    if (!marked.empty())
    {
        removeGroomed(marked);
    }
    // Behind the removals above on the writer, so a directory they empty goes too.
    auto removeDirectories = [root = _policy.storageRoot, groups = emptyGroupDirectoryCandidates()] {
        TimelineStorage::removeEmptyGroupDirectories(root, groups);
    };
    TimelineStorage::writeLater(_diskWriter, "removal of empty group directories in", _policy.storageRoot,
                                _policy.storageRoot.size(), std::move(removeDirectories));
}

void TimelineManager::rebuildFrom(const std::vector<EventFile>& files, size_t* indexed)
{
    sqlite3* db = _database;
    TimelineEvent scratch;
    for (const EventFile& file : files)
    {
        std::string document;
        if (file.isWave)
        {
            RiffUtils::WaveContents contents;
            if (!RiffUtils::readWaveFile(file.path.c_str(), nullptr, true, false, contents))
            {
                TAVRIC_LOGE(TAG, "database: cannot load event file '%s'", file.path.c_str());
                continue;
            }
            document = contents.json;
            if (!contents.hasJson || !scratch.deserialize(document.c_str()))
            {
                TAVRIC_LOGE(TAG, "database: invalid event metadata in/from file '%s'", file.path.c_str());
                continue;
            }
        }
        else
        {
            document = TimelineStorage::readWholeFile(file.path);
            if (document.empty())
            {
                TAVRIC_LOGE(TAG, "database: cannot load event file '%s'", file.path.c_str());
                continue;
            }
            if (!scratch.deserialize(document.c_str()))
            {
                TAVRIC_LOGE(TAG, "database: invalid metadata in file '%s'", file.path.c_str());
                continue;
            }
        }
        const TimelineIndex::Row row = scratch.indexRow(document);
        const int rc = TimelineIndex::write(db, row, false);
        if (rc != SQLITE_DONE)
        {
            TAVRIC_LOGE(TAG, "database: error %d on INSERT - id='%s' groupId='%s'", rc, row.eventId.c_str(),
                        row.groupId.c_str());
            continue;
        }
        ++*indexed;
    }
}

void TimelineManager::rebuildDatabase()
{
    sqlite3* db = database();
    if (db == nullptr)
    {
        return;
    }
    std::unique_lock<std::timed_mutex> transaction(SqlUtils::transactionLock());
    TimelineIndex::execute(db, "DELETE FROM timeline_events;");
    notifyDatabaseNeedsCleaning();
    const uint64_t began = Utils::getTickNanos();
    size_t indexed = 0;
    bool ok = TimelineIndex::execute(db, "BEGIN EXCLUSIVE TRANSACTION;");
    if (ok)
    {
        const std::vector<EventFile> files = TimelineStorage::gatherEventFiles(_policy.storageRoot, nullptr);
        rebuildFrom(files, &indexed);
        ok = TimelineIndex::execute(db, "COMMIT TRANSACTION;");
    }
    if (!ok)
    {
        TimelineIndex::execute(db, "ROLLBACK TRANSACTION;");
        TAVRIC_LOGW(TAG, "database: disabling database usage due to error");
        Guard guard(_lock);
        _database = nullptr;
        return;
    }
    notifyDatabaseNeedsCleaning();
    const double nanos = static_cast<double>(Utils::getTickNanos() - began);
    TAVRIC_LOGD(TAG, "rebuilt timeline database of %zu events in %f nanoseconds (%f milliseconds)", indexed, nanos,
                nanos / 1000000.0);
}

void TimelineManager::reconcileIndex()
{
    sqlite3* db = database();
    if (db == nullptr)
    {
        return;
    }
    const uint64_t began = Utils::getTickNanos();
    const std::vector<EventFile> files = TimelineStorage::gatherEventFiles(_policy.storageRoot, nullptr);
    std::lock_guard<std::timed_mutex> transaction(SqlUtils::transactionLock());
    std::vector<std::string> rows;
    if (!TimelineIndex::eventIds(db, rows))
    {
        return;
    }
    // Ids compare without case, as the index's deletions do.
    auto key = [](std::string id) {
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
        return id;
    };
    std::unordered_set<std::string> listed;
    listed.reserve(rows.size());
    for (const std::string& id : rows)
    {
        listed.insert(key(id));
    }
    std::unordered_set<std::string> onDisk;
    onDisk.reserve(files.size());
    std::vector<EventFile> unlisted;
    for (const EventFile& file : files)
    {
        onDisk.insert(key(file.eventId));
        if (listed.count(key(file.eventId)) == 0)
        {
            unlisted.push_back(file);
        }
    }
    std::vector<std::string> orphans;
    for (const std::string& id : rows)
    {
        if (onDisk.count(key(id)) == 0)
        {
            orphans.push_back(id);
        }
    }
    size_t added = 0;
    if (!orphans.empty() || !unlisted.empty())
    {
        bool ok = TimelineIndex::execute(db, "BEGIN EXCLUSIVE TRANSACTION;");
        if (ok)
        {
            ok = TimelineIndex::deleteEvents(db, orphans, nullptr);
            if (ok)
            {
                rebuildFrom(unlisted, &added);
            }
            ok = TimelineIndex::execute(db, ok ? "COMMIT TRANSACTION;" : "ROLLBACK TRANSACTION;") && ok;
        }
        if (!ok)
        {
            TAVRIC_LOGW(TAG, "the timeline index under '%s' could not be reconciled with its files",
                        _policy.storageRoot.c_str());
            return;
        }
        notifyDatabaseNeedsCleaning();
    }
    const double ms = static_cast<double>(Utils::getTickNanos() - began) / 1000000.0;
    if (added > 0 || !orphans.empty())
    {
        TAVRIC_LOGI(TAG,
                    "timeline index reconciled with the files under '%s': %zu rows added, %zu removed (%zu files, "
                    "%zu rows, %.1f ms)",
                    _policy.storageRoot.c_str(), added, orphans.size(), files.size(), rows.size(), ms);
    }
    else
    {
        TAVRIC_LOGD(TAG, "timeline index agrees with the files under '%s' (%zu files, %.1f ms)",
                    _policy.storageRoot.c_str(), files.size(), ms);
    }
}
