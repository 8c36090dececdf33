/*
 * These tests open real and in-memory engine databases and check the schema, the connection
 * settings and the shutdown marker, along with the SqlUtils helpers used on them. The marker reads
 * "0" while a database is open and "1" after an orderly close, so an opener that finds "0" takes
 * the previous run for a crashed one and does maintenance. Several tests prepare a file with plain
 * SQLite calls first, then let EngineDatabase open it and inspect what it left behind.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "shared/storage/EngineDatabase.h"
#include "shared/storage/SqlUtils.h"

namespace
{
    // A failed query is recorded as a test failure but does not end the test; the caller then gets
    // 0.
    uint64_t countOf(sqlite3* db, const std::string& sql)
    {
        uint64_t value = 0;
        EXPECT_TRUE(SqlUtils::getSingleVar(db, sql.c_str(), "c", &value));
        return value;
    }

    // A missing key leaves the string untouched, so "absent" tells a marker never written apart
    // from "0" and "1".
    std::string marker(sqlite3* db)
    {
        std::string value = "absent";
        SqlUtils::getKvpValue(db, EngineDatabase::kKvpTable, EngineDatabase::kShutdownOkKey, &value, nullptr);
        return value;
    }

    // Reads the marker with a handle of its own, as the next process would.
    std::string markerOnDisk(const std::string& path)
    {
        // Opened read-only, so looking at the marker can neither create the file nor change it.
        sqlite3* db = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
        std::string value = marker(db);
        sqlite3_close(db);
        return value;
    }
}

TEST(EngineDatabaseTest, NewFileHasSchemaMarkerAndAsksForMaintenance)
{
    TestFiles::TempDir dir("enginedb");
    EngineDatabase database;
    database.setLocation(dir.file("tavric-engine.sqlite"));
    database.open(false, nullptr);
    ASSERT_TRUE(database.isOpen());
    sqlite3* db = database.getHandle();
    EXPECT_EQ(2u, countOf(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
                              "('engine_kv_pairs','timeline_events')"));
    EXPECT_EQ(13u, countOf(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE "
                               "'idx_timeline_events_%'"));
    // Grooming deletes by ids compared ignoring case: an index serves them, not a table scan.
    EXPECT_EQ(1u, countOf(db, "SELECT COUNT(*) AS c FROM (SELECT 1 FROM sqlite_master WHERE name = "
                              "'idx_timeline_events_event_id_nocase' AND sql LIKE '%event_id COLLATE NOCASE%')"));
    EXPECT_EQ("0", marker(db));
    // A new file holds no marker of an orderly close, so it is maintained even though the caller
    // did not force it.
    EXPECT_TRUE(database.wasMaintained());
    // Commits go to the write-ahead log without a flush (synchronous 1), so a grooming batch holds
    // the index's lock briefly.
    EXPECT_EQ(1u, countOf(db, "SELECT journal_mode = 'wal' AS c FROM pragma_journal_mode"));
    EXPECT_EQ(1u, countOf(db, "SELECT synchronous AS c FROM pragma_synchronous"));
    database.close();
    EXPECT_FALSE(database.isOpen());
    // The shared handle closed last and folded the log back.
    EXPECT_FALSE(std::filesystem::exists(dir.file("tavric-engine.sqlite") + "-wal"));
    EXPECT_EQ("1", markerOnDisk(dir.file("tavric-engine.sqlite")));
}

TEST(EngineDatabaseTest, CleanReopenClearsMaintenanceAbandonedOneSetsIt)
{
    TestFiles::TempDir dir("enginedb");
    const std::string path = dir.file("db.sqlite");
    {
        EngineDatabase first;
        first.setLocation(path);
        first.open(false, nullptr);
        first.close();
    }
    // Created after the first database has closed, so it records only the later openers.
    RecordingLogger logger;
    EngineDatabase second;
    second.setLocation(path);
    second.open(false, nullptr);
    // The first instance closed in order and left "1", so there is nothing to recover from.
    EXPECT_FALSE(second.wasMaintained());
    EXPECT_TRUE(logger.linesStartingWith("I/Engine: database: detected").empty());

    // A third opener sees the "0" the still-open second one wrote: an abandoned database.
    EngineDatabase third;
    third.setLocation(path);
    third.open(false, nullptr);
    EXPECT_TRUE(third.wasMaintained());
    EXPECT_EQ(1u, logger.linesStartingWith("I/Engine: database: detected previously unexpected shutdown").size());
    third.close();
    second.close();

    // Both earlier instances have closed by now and the marker is "1" again, so this maintenance
    // comes from the force argument alone.
    EngineDatabase forced;
    forced.setLocation(path);
    forced.open(true, nullptr);
    EXPECT_TRUE(forced.wasMaintained());
}

// The marker may be rewritten only once setup has succeeded. Were it changed earlier, a failed
// open would wipe out the evidence of the crash before any maintenance was done.
TEST(EngineDatabaseTest, FailedSetupKeepsTheOldMarker)
{
    TestFiles::TempDir dir("enginedb");
    const std::string path = dir.file("db.sqlite");
    {
        // A crashed run left "0", and a view now blocks the index creation.
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
        // SQLite keeps tables, views and indexes in one namespace, so a view with the index's name
        // makes CREATE INDEX fail.
        ASSERT_TRUE(SqlUtils::executeSql(db, nullptr, nullptr,
                                         "CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, "
                                         "key_value TEXT); INSERT INTO engine_kv_pairs VALUES('shutdown_ok','0');"
                                         "CREATE VIEW idx_timeline_events_type AS SELECT 1;",
                                         nullptr));
        sqlite3_close(db);
    }
    RecordingLogger logger;
    EngineDatabase database;
    database.setLocation(path);
    database.open(false, nullptr);
    EXPECT_FALSE(database.isOpen());
    EXPECT_EQ(1u,
              logger.linesStartingWith("E/Engine: database: failed to create index 'idx_timeline_events_type'").size());
    EXPECT_EQ("0", markerOnDisk(path));
}

TEST(EngineDatabaseTest, OldFileGainsTxIdOnce)
{
    TestFiles::TempDir dir("enginedb");
    const std::string path = dir.file("db.sqlite");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
        ASSERT_TRUE(SqlUtils::executeSql(
            db, nullptr, nullptr,
            "CREATE TABLE timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT NULL, type "
            "INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT NULL, "
            "ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias "
            "CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL);",
            nullptr));
        sqlite3_close(db);
    }
    // The first round has to add the missing column. The second finds it there and must not add it
    // again, which SQLite would reject as a duplicate column and so could spoil the open.
    for (int round = 0; round < 2; ++round)
    {
        EngineDatabase database;
        database.setLocation(path);
        database.open(false, nullptr);
        ASSERT_TRUE(database.isOpen());
        EXPECT_EQ(1u, countOf(database.getHandle(),
                              "SELECT COUNT(*) FROM pragma_table_info('timeline_events') WHERE name = 'tx_id'"));
        database.close();
    }
}

TEST(EngineDatabaseTest, KeysWithQuotesRoundTripAsData)
{
    EngineDatabase database;
    database.setLocation(":memory:");
    database.open(false, nullptr);
    ASSERT_TRUE(database.isOpen());
    sqlite3* db = database.getHandle();
    // Each key would break a statement built by pasting it in. The first equals a column name, so
    // in double quotes SQLite would read it as the column and not as text. The others carry a
    // double quote, a single quote, and an end of statement followed by a DROP.
    const char* keys[] = {"key_name", "a\"b", "it's", "x\"); DROP TABLE engine_kv_pairs; --"};
    for (const char* key : keys)
    {
        std::string value = std::string("v:") + key;
        ASSERT_TRUE(SqlUtils::setKvpValue(db, EngineDatabase::kKvpTable, key, value.c_str(), nullptr)) << key;
        std::string read;
        ASSERT_TRUE(SqlUtils::getKvpValue(db, EngineDatabase::kKvpTable, key, &read, nullptr));
        EXPECT_EQ(value, read) << key;
    }
    std::string untouched = "kept";
    // A missing key is a success that leaves the output as it was, so callers can preset a
    // default.
    EXPECT_TRUE(SqlUtils::getKvpValue(db, EngineDatabase::kKvpTable, "absent", &untouched, nullptr));
    EXPECT_EQ("kept", untouched);
    // The table still exists and holds its marker, so the key containing DROP was stored purely as
    // data.
    EXPECT_EQ("0", marker(db));
    // A table name cannot be bound as a parameter, so one that is not a plain identifier has to be
    // refused.
    EXPECT_FALSE(SqlUtils::setKvpValue(db, "engine_kv_pairs; DROP", "k", "v", nullptr));
}

TEST(EngineDatabaseTest, OpensAfterSqliteWasInitializedElsewhere)
{
    // After initialization SQLite rejects most sqlite3_config calls with SQLITE_MISUSE, and
    // opening must still work then.
    ASSERT_EQ(SQLITE_OK, sqlite3_initialize());
    EngineDatabase database;
    database.setLocation(EngineDatabase::kPagedMemoryLocation);
    database.open(false, nullptr);
    EXPECT_TRUE(database.isOpen());
}

TEST(EngineDatabaseTest, SingleVarCallbackThatStopsCountsAsSuccess)
{
    EngineDatabase database;
    database.setLocation(":memory:");
    database.open(false, nullptr);
    uint64_t value = 7;
    // The query yields two rows, but reading stops at the first, so 42 is kept. SQLite reports a
    // callback that stops early as SQLITE_ABORT, which must not count as a failure here.
    EXPECT_TRUE(SqlUtils::getSingleVar(database.getHandle(), "SELECT 42 UNION ALL SELECT 43", "x", &value));
    EXPECT_EQ(42u, value);
    std::string error;
    EXPECT_FALSE(SqlUtils::executeSql(database.getHandle(), nullptr, nullptr, "SELEKT 1", &error));
    // 1 is SQLITE_ERROR, the code SQLite gives for a syntax error.
    EXPECT_NE(std::string::npos, error.find("[dberror=1]"));
}

TEST(EngineDatabaseTest, ABatchHolderGivesWayToAWaiterOnlyWhileOneWaits)
{
    using namespace std::chrono;
    auto timeOf = [](auto&& body) {
        const auto start = steady_clock::now();
        body();
        return duration_cast<milliseconds>(steady_clock::now() - start);
    };
    // Nobody waits: no pause at all.
    EXPECT_LT(timeOf([] { SqlUtils::letTransactionWaitersIn(seconds(2)); }), milliseconds(500));
    // A waiter that gets its turn after 50 ms ends the pause, not before; one that never does, the
    // limit. The pause is compared with the moment the waiter went: a loaded machine may start the
    // serving thread's sleep well before the pause begins.
    std::optional<SqlUtils::TransactionWaiter> waiter(std::in_place);
    std::atomic<steady_clock::rep> servedAt{0};
    std::thread served([&waiter, &servedAt] {
        std::this_thread::sleep_for(milliseconds(50));
        // Stored before the reset, so a pause ended by the reset cannot finish earlier than this
        // time.
        servedAt = steady_clock::now().time_since_epoch().count();
        waiter.reset();
    });
    const milliseconds given = timeOf([] { SqlUtils::letTransactionWaitersIn(seconds(2)); });
    const steady_clock::rep endedAt = steady_clock::now().time_since_epoch().count();
    served.join();
    EXPECT_GE(endedAt, servedAt.load());
    // Well under the 2 second limit, which shows that the waiter's departure ended the pause and
    // not the timeout.
    EXPECT_LT(given, milliseconds(1500));
    // Stays registered until the test ends, so the next pause runs to its full 30 ms.
    const SqlUtils::TransactionWaiter stuck;
    EXPECT_GE(timeOf([] { SqlUtils::letTransactionWaitersIn(milliseconds(30)); }), milliseconds(30));
}

TEST(EngineDatabaseTest, ConnectionIsOpenedDefensive)
{
    struct Setting
    {
        int option;
        int expected;
    };
    const Setting settings[] = {
        {SQLITE_DBCONFIG_DEFENSIVE, 1},
        {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
        {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
        {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
    };
    // Both kinds of in-memory location are tried, so the settings must hold whichever one is
    // opened.
    for (const char* location : {":memory:", ":pagedmemory:"})
    {
        EngineDatabase database;
        database.setLocation(location);
        database.open(false, nullptr);
        ASSERT_TRUE(database.isOpen()) << location;
        for (const Setting& setting : settings)
        {
            // Neither 0 nor 1, so a value that SQLite did not fill in cannot pass for a setting.
            int value = -1;
            // Passing -1 asks SQLite to report the option without changing it.
            ASSERT_EQ(SQLITE_OK, sqlite3_db_config(database.getHandle(), setting.option, -1, &value));
            EXPECT_EQ(setting.expected, value) << location << " option " << setting.option;
        }
    }
}
