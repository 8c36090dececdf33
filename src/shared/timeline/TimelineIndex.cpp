/*
 * Writes, deletes and lists the rows of the timeline_events table over a SQLite connection that
 * the caller owns. write() and deleteEvents() put their values in as bound parameters through
 * bindText() and SQLite's own integer binds, so ids and aliases never become part of the SQL text.
 * No state is kept here between calls and no transaction is opened, so a caller that needs several
 * calls to succeed or fail together passes BEGIN, COMMIT and ROLLBACK to execute() around them.
 */
#include "shared/timeline/TimelineIndex.h"

#include <sqlite3.h>

#include <algorithm>

#include "shared/base/Logger.h"
#include "shared/storage/SqlUtils.h"

namespace
{
    constexpr const char* TAG = "TimelineIndex";

    // Follows the verb that write() chooses, hence the leading space. The parameter numbers ?1 to
    // ?15 are the indexes write() binds, so a column added or moved here needs the same change
    // there.
    constexpr const char* kColumns =
        " INTO timeline_events         (event_id, group_id, type, direction, this_node_id, "
        "ts_started, ts_ended, in_progress, file_uri, node_id, alias, rxtx_flags, "
        "metadata, archived, tx_id)  VALUES (?1,       ?2,       ?3,   ?4,        ?5,    "
        "       ?6,         ?7,       ?8,          ?9,       ?10,     ?11,   ?12,        "
        "?13,      ?14,      ?15)";

    void bindText(sqlite3_stmt* statement, int index, const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the string need not outlive the
        // call. The byte length is passed, so SQLite does not look for a terminator.
        sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
}

namespace TimelineIndex
{
    // Success is SQLITE_DONE, the result of stepping a statement that returns no rows, and not
    // SQLITE_OK. A statement that cannot be prepared returns its own error before anything is
    // bound.
    int write(sqlite3* db, const Row& row, bool replace)
    {
        const std::string sql = std::string(replace ? "INSERT OR REPLACE" : "INSERT") + kColumns;
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
        if (rc != SQLITE_OK)
        {
            return rc;
        }
        bindText(statement, 1, row.eventId);
        bindText(statement, 2, row.groupId);
        sqlite3_bind_int64(statement, 3, row.type);
        sqlite3_bind_int64(statement, 4, row.direction);
        bindText(statement, 5, row.thisNodeId);
        sqlite3_bind_int64(statement, 6, static_cast<sqlite3_int64>(row.started));
        sqlite3_bind_int64(statement, 7, static_cast<sqlite3_int64>(row.ended));
        sqlite3_bind_int(statement, 8, row.inProgress ? 1 : 0);
        bindText(statement, 9, row.fileUri);
        bindText(statement, 10, row.nodeId);
        bindText(statement, 11, row.alias);
        sqlite3_bind_int64(statement, 12, row.rxTxFlags);
        bindText(statement, 13, row.metadata);
        sqlite3_bind_int(statement, 14, row.archived ? 1 : 0);
        sqlite3_bind_int64(statement, 15, row.txId);
        rc = sqlite3_step(statement);
        sqlite3_finalize(statement);
        return rc;
    }

    bool deleteEvents(sqlite3* db, const std::vector<std::string>& eventIds, size_t* statements)
    {
        // Takes the ids in slices of kDeleteBatch: 70 ids run as statements of 32, 32 and 6. An
        // empty list runs nothing and succeeds.
        for (size_t first = 0; first < eventIds.size(); first += kDeleteBatch)
        {
            const size_t count = std::min(kDeleteBatch, eventIds.size() - first);
            std::string sql = "DELETE FROM timeline_events WHERE event_id COLLATE NOCASE IN (";
            for (size_t i = 0; i < count; ++i)
            {
                // Numbering starts again at ?1 in each batch, so three ids give "?1, ?2, ?3"
                // whatever the value of first.
                sql += (i == 0 ? "?" : ", ?") + std::to_string(i + 1);
            }
            sql += ");";
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            {
                TAVRIC_LOGE(TAG, "cannot prepare event deletion: %s", sqlite3_errmsg(db));
                return false;
            }
            for (size_t i = 0; i < count; ++i)
            {
                bindText(statement, static_cast<int>(i + 1), eventIds[first + i]);
            }
            const int rc = sqlite3_step(statement);
            sqlite3_finalize(statement);
            // Batches that ran before a failure are not undone here; that is left to the caller's
            // transaction.
            if (rc != SQLITE_DONE)
            {
                TAVRIC_LOGE(TAG, "database error %d on DELETE of groomed events", rc);
                return false;
            }
            if (statements != nullptr)
            {
                ++*statements;
            }
        }
        return true;
    }

    bool eventIds(sqlite3* db, std::vector<std::string>& ids)
    {
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db, "SELECT event_id FROM timeline_events;", -1, &statement, nullptr);
        while (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW)
        {
            // The text belongs to the statement and is gone after the next step, so it is copied
            // into the list at once. A NULL id becomes an empty string.
            const unsigned char* id = sqlite3_column_text(statement, 0);
            ids.emplace_back(id != nullptr ? reinterpret_cast<const char*>(id) : "");
            // The loop goes on only from SQLITE_OK, so a row's result is turned back into it. What
            // remains in rc at the end is SQLITE_DONE or the error that ended the read, from the
            // prepare or from a step.
            rc = SQLITE_OK;
        }
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE)
        {
            TAVRIC_LOGE(TAG, "cannot read the event ids of the index: %s", sqlite3_errstr(rc));
            return false;
        }
        return true;
    }

    bool execute(sqlite3* db, const char* sql)
    {
        std::string error;
        if (!SqlUtils::executeSql(db, nullptr, nullptr, sql, &error))
        {
            TAVRIC_LOGE(TAG, "'%s' failed: %s", sql, error.c_str());
            return false;
        }
        return true;
    }
}
