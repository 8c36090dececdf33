// Grooming of the timeline store, on the storage queue.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "shared/base/Logger.h"
#include "shared/storage/SqlUtils.h"
#include "shared/timeline/IGroupTimelineEventNotifier.h"
#include "shared/timeline/TimelineIndex.h"
#include "shared/timeline/TimelineManager.h"

namespace
{
    constexpr const char* TAG = "TimelineManager";
    constexpr std::chrono::milliseconds kBetweenDeleteBatches{1};
    // A query waits at most its own limit; grooming gives way for less than that.
    constexpr std::chrono::milliseconds kLetWaitersInAtMost{100};

    using Guard = std::lock_guard<std::recursive_mutex>;
    using EventFile = TimelineStorage::EventFile;

    struct Groomed
    {
        std::string groupId;
        std::string eventId;
        std::string path;
    };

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

    // What the disk removed leaves the index, and each group hears of its events.
    void forgetGroomed(const std::vector<Groomed>& groomed, sqlite3* db, IGroupTimelineEventNotifier* notifier,
                       const std::function<void()>& cleaning)
    {
        std::map<std::string, std::vector<std::string>> byGroup;
        std::vector<std::string> ids;
        ids.reserve(groomed.size());
        for (const Groomed& entry : groomed)
        {
            byGroup[entry.groupId].push_back(entry.eventId);
            ids.push_back(entry.eventId);
        }
        if (db != nullptr)
        {
            removeIndexRows(db, ids);
            if (cleaning)
            {
                cleaning();
            }
        }
        if (notifier == nullptr)
        {
            return;
        }
        for (const auto& [groupId, events] : byGroup)
        {
            // Names found on disk need not be UTF-8; a strict dump would throw.
            const std::string report =
                nlohmann::json{{"events", events}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            notifier->onGroupTimelineGroomed(groupId.c_str(), report.c_str(), nullptr);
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
    std::vector<Groomed> groomed;
    groomed.reserve(marked.size());
    size_t bytes = 0;
    for (const Marked& entry : marked)
    {
        TAVRIC_LOGD(TAG, "grooming event %s::%s age=%ld secs", entry.file.groupId.c_str(), entry.file.eventId.c_str(),
                    static_cast<long>(entry.file.ageSecs));
        groomed.push_back({entry.file.groupId, entry.file.eventId, entry.file.path});
        bytes += entry.file.path.size() + entry.file.eventId.size() + entry.file.groupId.size();
    }
    marked.clear();

    // The files go on the disk writer; the rows and the report follow for those it removed, so a
    // disk that keeps a file keeps its row too and nobody hears it went. A writer too far behind
    // leaves all of it for the next run.
    auto removeFiles = [groomed = std::move(groomed), failures = _failures, owner = _writerOwner, db = database(),
                        queue = _storageQueue, notifier = _notifier, cleaning = _databaseNeedsCleaning]() mutable {
        std::erase_if(groomed, [&](const Groomed& entry) {
            if (unlink(entry.path.c_str()) == 0 || errno == ENOENT)
            {
                return false;
            }
            const TimelineStorage::WriteResult refused{errno};
            if (failures != nullptr)
            {
                failures->fileNotRemoved(refused.reason());
            }
            return true;
        });
        if (groomed.empty())
        {
            return;
        }
        auto forget = [groomed = std::move(groomed), db, notifier, cleaning] {
            forgetGroomed(groomed, db, notifier, cleaning);
        };
        // The index, the queue and the notifier are the store's: gone with it once it has stopped.
        owner->ifPresent([&] {
            if (!TimelineStorage::submitToStorage(queue, "forgetGroomedEvents", forget))
            {
                forget();
            }
        });
    };
    TimelineStorage::writeLater(_diskWriter, "removal of groomed events in", _policy.storageRoot, bytes,
                                std::move(removeFiles));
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
