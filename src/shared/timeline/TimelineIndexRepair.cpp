// The timeline index made again from the event files (under maintenance), or reconciled with them
// (at every other start).

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <unordered_set>

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/storage/SqlUtils.h"
#include "shared/timeline/TimelineIndex.h"
#include "shared/timeline/TimelineManager.h"
#include "shared/util/RiffUtils.h"

namespace
{
    constexpr const char* TAG = "TimelineManager";
    // Beside the file's own name: neither the index nor grooming reads a dot-name, and no temporary
    // of the store ends so.
    constexpr const char* kSetAsideSuffix = ".unindexed";

    using Guard = std::lock_guard<std::recursive_mutex>;
    using EventFile = TimelineStorage::EventFile;

    // Ids compare without case, as the index's deletions do.
    std::string idKey(std::string id)
    {
        // The lambda takes unsigned char because tolower() is undefined for negative values, which
        // a plain char may hold. "AbC1" and "abc1" both give the key "abc1".
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
        return id;
    }

    std::string directoryOf(const EventFile& file) { return file.path.substr(0, file.path.rfind('/')); }

    // Never over a file that is there.
    int renameKeeping(const std::string& from, const std::string& to)
    {
        // RENAME_NOREPLACE has the kernel test and rename in one step, so a file that appears in
        // between is not lost; the call then fails with EEXIST. Returns 0 or the errno value.
        return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    }
}

// A file is found by its name and indexed by the id it holds. One named otherwise (copied or
// renamed by hand) is renamed after its id; when that id is another file's, or cannot name a
// file, it is set aside beside its name, kept whole but no longer offered to the index. Either
// way it is put right once, not met again at every start. False: not to be indexed.
bool TimelineManager::nameAfterId(const EventFile& file, const std::string& id, std::unordered_set<std::string>& taken,
                                  Misnamed& misnamed)
{
    const std::string directory = directoryOf(file);
    const std::string extension = file.isWave ? ".wav" : ".json";
    // The length test counts the extension, since NAME_MAX limits the whole file name. The taken
    // set holds lower-case keys, so an id that differs from a known one just in case is not free.
    const bool free =
        TimelineStorage::isUsableName(id) && id.size() + extension.size() <= NAME_MAX && taken.count(idKey(id)) == 0;
    // Two copies "x.wav" and "y.wav" that both hold the id "abc", with no abc file present, end as
    // "abc.wav" and ".y.wav.unindexed": the first takes the id and the second finds it taken.
    const std::string target =
        free ? directory + "/" + id + extension : directory + "/." + file.eventId + extension + kSetAsideSuffix;
    if (misnamed.example.empty())
    {
        misnamed.example = file.path;
    }
    // A failed rename leaves the file where it was and out of the index, so the next start meets
    // it again. The reason kept for the log is that of the last failure, while the example is the
    // first file met.
    if (const int error = renameKeeping(file.path, target); error != 0)
    {
        ++misnamed.left;
        misnamed.leftReason = TimelineStorage::WriteResult{error}.reason();
        return false;
    }
    if (!free)
    {
        ++misnamed.setAside;
        return false;
    }
    // Claims the id at once, so a later file in the same pass that holds it is set aside.
    taken.insert(idKey(id));
    ++misnamed.renamed;
    return true;
}

// Both callers hold the transaction lock and have an exclusive transaction open, so the rows added
// here are kept or dropped together. A file that cannot be read, parsed, named or inserted is
// skipped and does not end the pass. Renames on disk are outside the transaction and stay if it is
// rolled back. The taken set must already hold the key of each file name found on disk.
void TimelineManager::rebuildFrom(const std::vector<EventFile>& files, std::unordered_set<std::string>& taken,
                                  size_t* indexed)
{
    sqlite3* db = _database;
    TimelineEvent scratch;
    Misnamed misnamed;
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
        // The name is compared without case, so "ABC.wav" holding the id "abc" counts as rightly
        // named. The rename is tried just when the two differ, and a file that does not get its id
        // as its name gets no row.
        if (idKey(scratch.getId()) != idKey(file.eventId) && !nameAfterId(file, scratch.getId(), taken, misnamed))
        {
            continue;
        }
        const TimelineIndex::Row row = scratch.indexRow(document);
        // A plain INSERT, so a clash with an existing row shows up as an error in the log and does
        // not overwrite that row.
        const int rc = TimelineIndex::write(db, row, false);
        if (rc != SQLITE_DONE)
        {
            TAVRIC_LOGE(TAG, "database: error %d on INSERT - id='%s' groupId='%s'", rc, row.eventId.c_str(),
                        row.groupId.c_str());
            continue;
        }
        ++*indexed;
    }
    if (misnamed.renamed + misnamed.setAside + misnamed.left > 0)
    {
        TAVRIC_LOGW(TAG,
                    "event files under '%s' named other than the id they hold (the first '%s'): %zu renamed after "
                    "their id, %zu set aside as '.<name>%s' (their id is another file's or cannot name a file), %zu "
                    "left as they were%s%s",
                    _policy.storageRoot.c_str(), misnamed.example.c_str(), misnamed.renamed, misnamed.setAside,
                    kSetAsideSuffix, misnamed.left, misnamed.left > 0 ? " because " : "", misnamed.leftReason.c_str());
    }
}

// Empties the table and fills it from every event file found, reading each one, which is why this
// is kept for maintenance starts. The transaction lock is held to the end, through all the file
// reading.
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
        std::unordered_set<std::string> taken;
        taken.reserve(files.size());
        // All names are claimed before any file is read, so a misnamed file met early cannot take
        // the id of a rightly named one met later.
        for (const EventFile& file : files)
        {
            taken.insert(idKey(file.eventId));
        }
        rebuildFrom(files, taken, &indexed);
        // Files that were skipped do not count as failure; just a failed BEGIN or COMMIT does.
        ok = TimelineIndex::execute(db, "COMMIT TRANSACTION;");
    }
    if (!ok)
    {
        TimelineIndex::execute(db, "ROLLBACK TRANSACTION;");
        TAVRIC_LOGW(TAG, "database: disabling database usage due to error");
        // From here database() returns null, so the methods that ask it first do without the
        // index, and timelines allocated later get no database.
        Guard guard(_lock);
        _database = nullptr;
        return;
    }
    notifyDatabaseNeedsCleaning();
    const double nanos = static_cast<double>(Utils::getTickNanos() - began);
    TAVRIC_LOGD(TAG, "rebuilt timeline database of %zu events in %f nanoseconds (%f milliseconds)", indexed, nanos,
                nanos / 1000000.0);
}

// Compares ids with file names and opens just the files that have no row, so a start with nothing
// changed reads no event file. With rows A and b and files a and c, row b is an orphan and is
// deleted, c is read and inserted, and a matches A.
void TimelineManager::reconcileIndex()
{
    sqlite3* db = database();
    if (db == nullptr)
    {
        return;
    }
    const uint64_t began = Utils::getTickNanos();
    // The directories are walked before the transaction lock is taken, so other users of the index
    // do not wait for the walk.
    const std::vector<EventFile> files = TimelineStorage::gatherEventFiles(_policy.storageRoot, nullptr);
    std::lock_guard<std::timed_mutex> transaction(SqlUtils::transactionLock());
    std::vector<std::string> rows;
    if (!TimelineIndex::eventIds(db, rows))
    {
        return;
    }
    std::unordered_set<std::string> listed;
    listed.reserve(rows.size());
    for (const std::string& id : rows)
    {
        listed.insert(idKey(id));
    }
    // What the index keys on once the rows without a file are gone: the ids that name files.
    std::unordered_set<std::string> onDisk;
    onDisk.reserve(files.size());
    std::vector<EventFile> unlisted;
    for (const EventFile& file : files)
    {
        onDisk.insert(idKey(file.eventId));
        if (listed.count(idKey(file.eventId)) == 0)
        {
            unlisted.push_back(file);
        }
    }
    std::vector<std::string> orphans;
    for (const std::string& id : rows)
    {
        if (onDisk.count(idKey(id)) == 0)
        {
            // Keeps the id as the row spells it, though the deletion would match it in any case.
            orphans.push_back(id);
        }
    }
    size_t added = 0;
    // With no difference found, no transaction is opened and no cleaning is asked for.
    if (!orphans.empty() || !unlisted.empty())
    {
        bool ok = TimelineIndex::execute(db, "BEGIN EXCLUSIVE TRANSACTION;");
        if (ok)
        {
            // Deletions come first. A misnamed file may hold the id of a row whose own file is
            // gone; were its row inserted before this, the deletion would take it out again.
            ok = TimelineIndex::deleteEvents(db, orphans, nullptr);
            if (ok)
            {
                rebuildFrom(unlisted, onDisk, &added);
            }
            // The trailing "&& ok" keeps the result false after a rollback that itself succeeds.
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
    // The number added can be smaller than the number of unlisted files, as those that could not
    // be indexed are not counted.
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
