#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

// The statements of the timeline event index (`timeline_events`). Every value is bound; callers
// hold SqlUtils::transactionLock() around them.
namespace TimelineIndex
{
    // One row, as an event saves itself or the rebuild reads it from its file.
    struct Row
    {
        std::string eventId;
        std::string groupId;
        uint32_t type = 0;
        uint32_t direction = 0;
        std::string thisNodeId;
        uint64_t started = 0;
        uint64_t ended = 0;
        bool inProgress = false;
        std::string fileUri;
        std::string nodeId;
        std::string alias;
        uint32_t rxTxFlags = 0;
        std::string metadata;
        bool archived = false;
        uint32_t txId = 0;
    };

    // INSERT OR REPLACE (an event saving itself) or INSERT (the rebuild); the SQLite result code.
    int write(sqlite3* db, const Row& row, bool replace);

    // Deletes the rows of up to kDeleteBatch event ids per statement; ids compare without case.
    constexpr size_t kDeleteBatch = 32;
    // The number of statements run; false at the first that fails.
    bool deleteEvents(sqlite3* db, const std::vector<std::string>& eventIds, size_t* statements);

    // Every row's event id; false (logged) when the statement fails.
    bool eventIds(sqlite3* db, std::vector<std::string>& ids);

    // Runs a statement of the engine's own (no rows); false with SQLite's message logged.
    bool execute(sqlite3* db, const char* sql);
}
