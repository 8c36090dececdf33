/*
 * Turns each reported failure into a text that serves both as its key in a map of counters and as
 * the start of its log line. count() adds to the entry and logs at once or leaves the number for a
 * later line; tellUntold() logs what was left. Lines are built under the lock and written after it
 * is released, so slow logging does not hold up other reporters.
 */
#include "shared/timeline/StorageFailures.h"

#include <sqlite3.h>

#include <utility>
#include <vector>

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"

namespace
{
    constexpr const char* TAG = "TimelineStorage";
    constexpr const char* kOtherReasons = "timeline store failures of other kinds";
}

StorageFailures::~StorageFailures() { tellUntold(); }

void StorageFailures::fileNotStored(const std::string& reason)
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        ++_filesNotStored;
    }
    // count() takes the same lock, which is not recursive, so the guard above has to end first.
    count(true, "event files not stored under '" + _root + "' because " + reason);
}

void StorageFailures::fileNotRemoved(const std::string& reason)
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        ++_filesNotRemoved;
    }
    count(true, "groomed event files not removed under '" + _root + "' (they stay, with their rows) because " + reason);
}

void StorageFailures::rowNotWritten(int sqliteResult)
{
    // A result of 5, for example, reads "database is locked [dberror=5]", so each result code gets
    // its own count.
    count(true, std::string("index rows not written (INSERT OR REPLACE in offloaded event i/o) because ") +
                    sqlite3_errstr(sqliteResult) + " [dberror=" + std::to_string(sqliteResult) + "]");
}

void StorageFailures::directoryNotMade(const std::string& reason)
{
    count(true, "group directories not made under '" + _root + "' because " + reason);
}

void StorageFailures::rootFound()
{
    std::lock_guard<std::mutex> guard(_lock);
    _rootFound = true;
}

void StorageFailures::rootMade()
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Only a root that was there before counts as lost; the first making just sets the flag
        // and logs nothing.
        if (!std::exchange(_rootFound, true))
        {
            return;
        }
    }
    count(false, "the storage root '" + _root +
                     "' went away while the store ran and was made again (the events it held are gone, their rows "
                     "go at the next start)");
}

uint64_t StorageFailures::filesNotStored()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _filesNotStored;
}

uint64_t StorageFailures::filesNotRemoved()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _filesNotRemoved;
}

void StorageFailures::count(bool isError, const std::string& what)
{
    Line line;
    {
        std::lock_guard<std::mutex> guard(_lock);
        auto found = _kinds.find(what);
        if (found == _kinds.end())
        {
            const bool room = _kinds.size() < kMaxKinds;
            // A new reason past the limit lands in the shared entry, created on first need, so the
            // map holds at most kMaxKinds + 1 entries.
            found = _kinds.try_emplace(room ? what : kOtherReasons).first;
            // Once an error has joined the shared entry, its lines stay errors even if warnings
            // follow.
            found->second.isError = found->second.isError || isError;
        }
        Kind& kind = found->second;
        ++kind.untold;
        ++kind.all;
        const uint64_t now = static_cast<uint64_t>(Utils::getTickMs());
        // The first line of a kind goes out at once. Failures at 0, 200, 900 and 1100 ms log "1 (1
        // in all)" at 0 and "3 (4 in all)" at 1100.
        if (kind.told && now - kind.lastLineMs < kLineSpacingMs)
        {
            return;
        }
        kind.lastLineMs = now;
        line = lineOf(found->first, kind);
    }
    write(line);
}

void StorageFailures::tellUntold()
{
    std::vector<Line> lines;
    {
        std::lock_guard<std::mutex> guard(_lock);
        const uint64_t now = static_cast<uint64_t>(Utils::getTickMs());
        for (auto& [what, kind] : _kinds)
        {
            // Kinds already told in full are skipped, so a second call with no new failures logs
            // nothing.
            if (kind.untold > 0)
            {
                kind.lastLineMs = now;
                lines.push_back(lineOf(what, kind));
            }
        }
    }
    for (const Line& line : lines)
    {
        write(line);
    }
}

// Call with the lock held: building the line also resets the untold count, so a line built must be
// written or its count is lost. The total in all keeps running.
StorageFailures::Line StorageFailures::lineOf(const std::string& what, Kind& kind)
{
    Line line{kind.isError, what + ": " + std::to_string(kind.untold) + " (" + std::to_string(kind.all) + " in all)"};
    kind.untold = 0;
    kind.told = true;
    return line;
}

void StorageFailures::write(const Line& line)
{
    if (line.isError)
    {
        TAVRIC_LOGE(TAG, "%s", line.text.c_str());
    }
    else
    {
        TAVRIC_LOGW(TAG, "%s", line.text.c_str());
    }
}
