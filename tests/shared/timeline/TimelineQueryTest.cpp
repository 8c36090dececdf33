/*
 * Drives Timeline::query() through its JSON interface: parameters go in as a JSON string, and the
 * answer is parsed back into success, count, events or records, execMs and errorMessage. The
 * fixture writes known rows straight into the index, so a test can name the exact ids, order and
 * row counts it expects. One part checks the filters, and the larger part passes a caller's own
 * SQL under "sql" and checks that it can only read, that its size, memory and run time are
 * bounded, and that the connection is left as it was. Tests that depend on time set
 * queryRunLimitMs with configure() before they query. Costs are taken as the thread's CPU time,
 * which other load on the machine distorts less than elapsed time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shared/storage/SqliteHeapBudget.h"

#include "shared/timeline/TimelineIndex.h"
#include "shared/timeline/TimelineTestSupport.h"

namespace
{
    // Six rows of group "grp" (one still open, two transmitted audio) and one of another group.
    class TimelineQueryTest : public ::testing::Test
    {
    protected:
        // The store is started before add() writes through its connection. Starts lie 100 apart
        // and a closed event ends 50 after its start, so e1 spans 100 to 150 and e6 spans 600 to
        // 650; the range filters and the started and ended totals checked below rest on these
        // numbers.
        void SetUp() override
        {
            timeline = store.start().allocateTimeline("grp", "Group");
            // The node id is stored in upper case, while the filter case below asks for it in
            // lower case and still expects e1.
            add("e1", "grp", 1, 1, 100, false, "alice", "{AAAA0000-0000-4000-8000-000000000001}");
            add("e2", "grp", 1, 2, 200, false, "bob", "");
            add("e3", "grp", 1, 2, 300, false, "x", "");
            add("e4", "grp", 3, 0, 400, false, "", "");
            // Written as in progress, so a query for committed events leaves e5 out although it
            // counts in store.rows().
            add("e5", "grp", 1, 1, 500, true, "alice", "");
            add("e6", "grp", 3, 0, 600, false, "", "");
            add("o1", "other", 3, 0, 700, false, "", "");
        }

        // Builds an event from JSON, fills in the other fields through their setters, and lets the
        // event derive its own index row, so that the rows have the shape the engine's conversion
        // gives them. A failed ASSERT here returns from add() alone; the test that called it goes
        // on.
        void add(const char* id, const char* group, uint32_t type, uint32_t direction, uint64_t started, bool open,
                 const char* alias, const char* nodeId)
        {
            TimelineEvent event;
            ASSERT_TRUE(event.deserialize(nlohmann::json{
                {"tavricEvent", {{"id", id}, {"type", type}, {"started", started}, {"ended", open ? 0 : started + 50}}}}
                                              .dump()
                                              .c_str()));
            event.groupId.set(group);
            event.direction.set(direction);
            event.alias.set(alias);
            event.nodeId.set(nodeId);
            TimelineIndex::Row row = event.indexRow(event.toJsonString(true));
            // Set on the finished row, so that the open flag given by the test decides, whatever
            // indexRow() derived.
            row.inProgress = open;
            // SQLITE_DONE is what a write returns when its statement has run to the end; SQLITE_OK
            // would be the wrong value to compare with.
            EXPECT_EQ(SQLITE_DONE, TimelineIndex::write(store.db(), row, true));
        }

        // Keeps the order of the answer, so comparing two lists also checks the sorting. at()
        // throws when "events" is missing, which is why callers assert success first.
        std::vector<std::string> idsOf(const nlohmann::json& result)
        {
            std::vector<std::string> ids;
            for (const auto& event : result.at("events"))
                ids.push_back(event.at("id"));
            return ids;
        }

        // Declared before the timeline, so it is destroyed after the timeline's reference has been
        // released.
        TimelineTest::Store store;
        ReferencePtr<Timeline> timeline;
    };
}

// With empty or unreadable parameters the newest committed events come first. A parameter object
// without "mostRecentFirst" gives the oldest first instead, as the maxCount 0 case shows. The row
// o1 belongs to another group and must not turn up in any answer.
TEST_F(TimelineQueryTest, FiltersSelectAndOrderTheGroupsEvents)
{
    struct Case
    {
        const char* parameters;
        std::vector<std::string> ids;
    };
    // A maxCount of 0 means no limit. Both time bounds are inclusive: with 200 and 450, e2 starts
    // exactly at 200 and e4 ends exactly at 400 + 50 = 450, so both are in, while e5 starts too
    // late. The alias with quotes is compared as one plain value and finds no row; e3 has the
    // alias "x", so a quote that ended the value early would show up as extra ids.
    const Case cases[] = {
        {"", {"e6", "e4", "e3", "e2", "e1"}},
        {"not json", {"e6", "e4", "e3", "e2", "e1"}},
        {R"({"maxCount":0,"onlyCommitted":false})", {"e1", "e2", "e3", "e4", "e5", "e6"}},
        {R"({"maxCount":2,"mostRecentFirst":true})", {"e6", "e4"}},
        {R"({"onlyType":1,"onlyDirection":2})", {"e2", "e3"}},
        {R"({"onlyAlias":"alice","onlyCommitted":false})", {"e1", "e5"}},
        {R"({"onlyAlias":"x' OR '1'='1"})", {}},
        {R"({"onlyNodeId":"{aaaa0000-0000-4000-8000-000000000001}"})", {"e1"}},
        {R"({"startedOnOrAfter":200,"endedOnOrBefore":450})", {"e2", "e3", "e4"}},
    };
    for (const Case& c : cases)
    {
        const auto result = nlohmann::json::parse(timeline->query(c.parameters));
        // Stops at a failed query, since idsOf() would throw on an answer without events.
        ASSERT_TRUE(result.at("success").get<bool>()) << c.parameters << result;
        EXPECT_EQ(c.ids, idsOf(result)) << c.parameters;
        EXPECT_EQ(c.ids.size(), result.at("count").get<size_t>()) << c.parameters;
        EXPECT_TRUE(result.at("execMs").is_number()) << c.parameters;
    }
    const auto all = nlohmann::json::parse(timeline->query(""));
    // The totals span the events returned: the smallest start is 100 from e1, and the largest end
    // is 600 + 50 = 650 from e6.
    EXPECT_EQ(100u, all.at("started").get<uint64_t>());
    EXPECT_EQ(650u, all.at("ended").get<uint64_t>());
    // Only "not json" may log. The empty string was queried twice, in the loop and just above, and
    // counts as no parameters, not as an error.
    EXPECT_EQ(1u, store.logger.linesStartingWith("E/Timeline: cannot deserialize query parameters").size());
}

// The row count is checked after each statement, so a change is reported at the statement that
// made it. Two of the cases put a second statement behind the first, in either order, to show that
// text of several statements is refused as a whole.
TEST_F(TimelineQueryTest, CallersOwnStatementNeverChangesTheDatabaseNorMakesFiles)
{
    const std::string attached = store.root.file("attached.db");
    struct Case
    {
        std::string sql;
        bool success;
    };
    const Case cases[] = {
        {"SELECT event_id FROM timeline_events WHERE 0", true},
        {"DELETE FROM timeline_events", false},
        {"COMMIT; DELETE FROM timeline_events", false},
        {"DELETE FROM timeline_events; SELECT 1", false},
        {"ATTACH DATABASE '" + attached + "' AS x", false},
        {"PRAGMA journal_mode = OFF", false},
        {"SAVEPOINT s", false},
        {"SELEC event_id FROM timeline_events", false},
    };
    for (const Case& c : cases)
    {
        // dump() escapes quotes and line breaks, so the SQL reaches query() unchanged.
        const auto result = nlohmann::json::parse(timeline->query(nlohmann::json{{"sql", c.sql}}.dump().c_str()));
        EXPECT_EQ(c.success, result.at("success").get<bool>()) << c.sql << result;
        if (c.success)
        {
            // A successful statement without rows still hands back an empty array and a count of
            // 0, unlike a failed one, which has no "records" at all.
            EXPECT_EQ(nlohmann::json::array(), result.at("records")) << c.sql;
            EXPECT_EQ(0, result.at("count")) << c.sql;
        }
        else
        {
            EXPECT_NE(std::string::npos, result.at("errorMessage").get<std::string>().find("[dberror=")) << c.sql;
            EXPECT_FALSE(result.contains("records")) << c.sql;
        }
        // Seven are the six rows of "grp" and o1 of the other group.
        EXPECT_EQ(7u, store.rows()) << c.sql;
    }
    struct stat info;
    // stat() fails when the path does not exist, so a nonzero result shows that ATTACH left no
    // file behind.
    EXPECT_NE(0, stat(attached.c_str(), &info));

    const auto read = nlohmann::json::parse(
        timeline->query(R"({"sql":"SELECT event_id, node_id, alias FROM timeline_events WHERE alias = 'bob'"})"));
    ASSERT_TRUE(read.at("success").get<bool>());
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments. An empty node id comes back as an empty string, not as a missing key.
    EXPECT_EQ((nlohmann::json::array({{{"event_id", "e2"}, {"node_id", ""}, {"alias", "bob"}}})), read.at("records"));
}

TEST_F(TimelineQueryTest, CallersStatementMayOnlyReadAndLeavesTheConnectionAsItWas)
{
    sqlite3* db = store.db();
    // A negative value makes sqlite3_limit() report the limit without changing it; the two heap
    // limit calls below work the same way. The heap limits belong to the whole process and not to
    // one connection, so a value left behind would reach other users of SQLite as well.
    const int lengthBefore = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
    const int64_t softBefore = sqlite3_soft_heap_limit64(-1);
    const int64_t hardBefore = sqlite3_hard_heap_limit64(-1);
    const std::string attached = store.root.file("attached.db");
    const std::string statements[] = {
        "SELECT hex(fts3_tokenizer('simple'))",
        "SELECT fts3_tokenizer('evil', x'4141414141414141')",
        "CREATE VIRTUAL TABLE t USING fts3(content)",
        "CREATE TABLE t(x)",
        "CREATE TEMP TABLE t(x)",
        "CREATE TEMP VIEW v AS SELECT 1",
        "CREATE TEMP TRIGGER r AFTER DELETE ON timeline_events BEGIN SELECT 1; END",
        "CREATE INDEX i ON timeline_events(alias)",
        "DROP INDEX idx_timeline_events_type",
        "DROP TABLE timeline_events",
        "ALTER TABLE timeline_events ADD COLUMN extra",
        "INSERT INTO timeline_events(event_id, group_id, type, direction, ts_started, in_progress) "
        "VALUES('x', 'grp', 1, 1, 1, 0)",
        "UPDATE timeline_events SET alias = 'x'",
        "REPLACE INTO engine_kv_pairs VALUES('shutdown_ok', '1')",
        "ATTACH DATABASE '" + attached + "' AS x",
        "PRAGMA writable_schema = 1",
        "PRAGMA table_info(timeline_events)",
        "ANALYZE",
        "REINDEX",
        "VACUUM",
        "SELECT load_extension('/nonexistent')",
        "SELECT random()",
        "SELECT length(randomblob(600000000))",
        "SELECT sqlite_compileoption_get(0)",
    };
    // Condenses the state into one record: the number of events, the names in the main schema and
    // the number of temporary objects, so that creating or dropping a table, index, view or
    // trigger alters it. It is itself a caller's statement, which also shows that a refusal does
    // not spoil the next query.
    auto contents = [this] {
        const auto read = nlohmann::json::parse(timeline->query(
            R"({"sql":"SELECT (SELECT COUNT(*) FROM timeline_events) AS rows, (SELECT group_concat(name) FROM sqlite_master) AS main, (SELECT COUNT(*) FROM sqlite_temp_master) AS temp"})"));
        EXPECT_TRUE(read.at("success").get<bool>()) << read;
        return read.at("records");
    };
    const nlohmann::json before = contents();
    // Record values arrive as text, hence "7" and not 7. The check also makes sure the comparisons
    // below start from a full table.
    ASSERT_EQ("7", before.at(0).at("rows"));
    for (const std::string& sql : statements)
    {
        const auto result = nlohmann::json::parse(timeline->query(nlohmann::json{{"sql", sql}}.dump().c_str()));
        EXPECT_FALSE(result.at("success").get<bool>()) << sql << result;
        EXPECT_EQ(before, contents()) << sql;
    }
    // Nothing was registered: the tokenizer named is unknown to the connection.
    char* message = nullptr;
    EXPECT_EQ(SQLITE_ERROR, sqlite3_exec(db, "SELECT fts3_tokenizer('evil')", nullptr, nullptr, &message));
    EXPECT_STREQ("unknown tokenizer: evil", message);
    // sqlite3_exec() allocates the message and leaves it to its caller to free.
    sqlite3_free(message);
    struct stat info;
    EXPECT_NE(0, stat(attached.c_str(), &info));
    // The statement's limits were the statement's only.
    EXPECT_EQ(lengthBefore, sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1));
    EXPECT_EQ(softBefore, sqlite3_soft_heap_limit64(-1));
    EXPECT_EQ(hardBefore, sqlite3_hard_heap_limit64(-1));
    // Run directly on the connection: whatever refused CREATE and DROP to the caller's statements
    // must no longer be in force for the engine.
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TEMP TABLE own(x); DROP TABLE own;", nullptr, nullptr, nullptr));
}

TEST_F(TimelineQueryTest, CallersStatementIsBoundedInWhatItBuildsAndHandsBack)
{
    // What is measured here is bytes, not time: no run limit may end a case first on a busy machine.
    Timeline::Settings settings = timeline->settings();
    settings.queryRunLimitMs = 600000;
    timeline->configure(settings);
    struct Case
    {
        std::string sql;
        const char* error; // null: the statement succeeds
    };
    // big(x): one value of 99,990 bytes, built by doubling.
    const std::string big = "WITH RECURSIVE d(x) AS (SELECT 'x' UNION ALL SELECT x || x FROM d WHERE length(x) < "
                            "65536), big(x) AS MATERIALIZED (SELECT x || substr(x, 1, 34454) FROM d WHERE "
                            "length(x) = 65536)";
    // Each copy of the definition within bounds; together more than a statement may hold.
    std::string list = "0";
    // The list reaches 40,000 entries in 79,999 bytes. Sixty references, a0 to a59, each get their
    // own copy of the definition, so preparing the statement would need room for 60 × 40,000 = 2.4
    // million entries.
    for (int i = 1; i < 40000; ++i)
        list += ",0";
    std::string manyCopies = "WITH a(x) AS NOT MATERIALIZED (SELECT 1 WHERE 1 IN (" + list + ")) SELECT 1 FROM a a0";
    for (int i = 1; i < 60; ++i)
        manyCopies += ", a a" + std::to_string(i);
    // The accepted and refused cases sit on both sides of a bound. One value of 99,990 bytes
    // passes, while x || x makes 199,980 and fails. The group_concat() case joins three pieces of
    // 60,000, each small enough alone, into 180,002 with the commas. The two cases of 200 rows
    // come to nearly 20 million bytes each, although no single value or name in them is too big.
    const Case cases[] = {
        {big + " SELECT length(x) AS n FROM big", nullptr},
        {"SELECT alias FROM timeline_events WHERE alias LIKE 'ali%'", nullptr},
        {big + " SELECT length(x || x) FROM big", "string or blob too big [dberror=18]"},
        {big + ", c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 3) "
               "SELECT length(group_concat(substr(x, 1, 60000))) FROM c, big",
         "string or blob too big [dberror=18]"},
        {"SELECT 'a' LIKE '" + std::string(100, '%') + "'", "LIKE or GLOB pattern too complex [dberror=1]"},
        {manyCopies, "out of memory [dberror=7]"},
        // Every row within bounds, but more of them than an answer may carry.
        {big + ", c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 200) SELECT x FROM c, big",
         "query result too big [dberror=18]"},
        // The names count as much as the values: 200 rows of one 99,000-byte name.
        {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 200) SELECT 1 AS \"" +
             std::string(99000, 'n') + "\" FROM c",
         "query result too big [dberror=18]"},
    };
    for (const Case& c : cases)
    {
        const auto result = nlohmann::json::parse(timeline->query(nlohmann::json{{"sql", c.sql}}.dump().c_str()));
        // Some statements run to tens of thousands of characters, so a failure shows just their
        // beginning.
        EXPECT_EQ(c.error == nullptr, result.at("success").get<bool>()) << c.sql.substr(0, 200);
        if (c.error != nullptr)
        {
            EXPECT_EQ(c.error, result.value("errorMessage", "")) << c.sql.substr(0, 200);
        }
    }
}

// Refusal goes by the function's name and not by its arguments: trim() and json_patch() are given
// tiny texts here and are still refused. The width 2147483647 is the largest signed 32-bit value.
TEST_F(TimelineQueryTest, FunctionsOneCallOfWhichTheLimitsDoNotBoundAreRefused)
{
    struct Case
    {
        const char* sql;
        const char* function;
    };
    const Case cases[] = {
        {"SELECT length(printf('%.*c', 2147483647, 'x'))", "printf"},
        {"SELECT length(format('%*d', 2147483647, 1))", "format"},
        {"SELECT trim('abc', 'a')", "trim"},
        {"SELECT ltrim('abc', 'a')", "ltrim"},
        {"SELECT rtrim('abc', 'c')", "rtrim"},
        {"SELECT json_patch('{\"a\":1}', '{\"b\":2}')", "json_patch"},
    };
    for (const Case& c : cases)
    {
        const auto result = nlohmann::json::parse(timeline->query(nlohmann::json{{"sql", c.sql}}.dump().c_str()));
        EXPECT_FALSE(result.at("success").get<bool>()) << c.sql;
        // The message names the function, which tells this refusal apart from a statement that was
        // let through and then failed on a size limit.
        EXPECT_EQ(std::string("not authorized to use function: ") + c.function + " [dberror=1]",
                  result.value("errorMessage", ""))
            << c.sql;
    }
}

TEST_F(TimelineQueryTest, PreparingACallersStatementStaysCheap)
{
    // A dozen and more definitions, each naming another twice: under 1 KB of text that SQLite
    // would spend seconds preparing, where nothing can stop it, whichever way round the WITH list
    // is written.
    std::string forwards = "WITH c0 AS NOT MATERIALIZED (SELECT event_id a, alias b FROM timeline_events)";
    // Every level refers to the one before it twice, so the copies double each time: c1 holds 2
    // copies of c0, c2 holds 4, and c12 holds 2^12 = 4,096.
    for (int i = 1; i <= 12; ++i)
        forwards += ", c" + std::to_string(i) + " AS NOT MATERIALIZED (SELECT x.a a, y.b b FROM c" +
                    std::to_string(i - 1) + " x, c" + std::to_string(i - 1) + " y)";
    forwards += " SELECT count(*) FROM c12";
    // Here each name is used before the list defines it, so counting copies in the order of the
    // text would meet c16 first without knowing c15. Expanded, c16 would hold 2^16 = 65,536 copies
    // of c0.
    std::string backwards = "WITH c16 AS NOT MATERIALIZED (SELECT x.a a FROM c15 x, c15 y)";
    for (int i = 15; i >= 1; --i)
        backwards += ", c" + std::to_string(i) + " AS NOT MATERIALIZED (SELECT x.a a FROM c" + std::to_string(i - 1) +
                     " x, c" + std::to_string(i - 1) + " y)";
    backwards += ", c0 AS NOT MATERIALIZED (SELECT event_id a FROM timeline_events) SELECT count(*) FROM c16";
    for (const std::string& sql : {forwards, backwards})
    {
        // Keeps the statements short, so that a limit on the length of the text cannot be what
        // refuses them.
        ASSERT_LT(sql.size(), 1024u);
        const int64_t cpuBefore = TimelineTest::threadCpuMicros();
        const auto result = nlohmann::json::parse(timeline->query(nlohmann::json{{"sql", sql}}.dump().c_str()));
        // 200,000 microseconds are 0.2 seconds of CPU time, which includes building the parameters
        // and parsing the answer.
        EXPECT_LT(TimelineTest::threadCpuMicros() - cpuBefore, 200000) << sql;
        EXPECT_FALSE(result.at("success").get<bool>()) << sql;
        EXPECT_EQ("too many copies of common table expressions [dberror=18]", result.value("errorMessage", ""));
    }
}

TEST_F(TimelineQueryTest, AStatementsHeapBudgetIsItsThreadsOnly)
{
    // Without the budget in place the allocations below would succeed anyway, and the test would
    // show nothing.
    ASSERT_TRUE(SqliteHeapBudget::isInstalled());
    Timeline::Settings settings = timeline->settings();
    settings.queryRunLimitMs = 300;
    timeline->configure(settings);
    std::atomic<bool> running{true};
    std::thread caller([&] {
        // Runs until its limit, holding memory near its budget for much of that time.
        timeline->query(
            R"({"sql":"WITH RECURSIVE c(n, x) AS (SELECT 1, 'x' UNION ALL SELECT n + 1, x || 'x' FROM c WHERE n < 100000000) SELECT max(length(x)) FROM c"})");
        running = false;
    });
    // While the other thread's statement presses against its budget, this thread asks SQLite for
    // 100 MB at a time. If the budget counted for the whole process, some of these requests would
    // be refused.
    int tries = 0;
    int failed = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The number of tries and the clock also end the loop, so a statement that does not stop at
    // its limit cannot keep it going.
    while (running && tries < 10000 && std::chrono::steady_clock::now() < giveUp)
    {
        void* block = sqlite3_malloc64(100 * 1000 * 1000);
        // sqlite3_malloc64() reports failure with a null pointer, and sqlite3_free() accepts null,
        // so both outcomes take the same path.
        failed += block == nullptr ? 1 : 0;
        sqlite3_free(block);
        ++tries;
        // SQLite's allocator lock is not fair: without a pause this loop, slow under
        // ThreadSanitizer, can keep the statement from ever taking it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The thread uses this function's variables by reference, so it has to finish before they go
    // out of scope.
    caller.join();
    // Zero failures prove nothing if the statement ended before the first allocation was tried.
    EXPECT_GT(tries, 0);
    EXPECT_EQ(0, failed) << "of " << tries;
}

TEST_F(TimelineQueryTest, AStatementPastItsLimitFailsEvenWhenOneCallTookTheTime)
{
    Timeline::Settings settings = timeline->settings();
    settings.queryRunLimitMs = 1;
    timeline->configure(settings);
    // Sixty steps, each a pass over 64 KB: the step handler is hardly ever asked.
    std::string calls = "length(lower(x))";
    // Adds 59 calls to the first one, alternating upper() and lower(). Sixty passes over 65,536
    // characters read about 3.9 million characters, which is meant to outlast the limit of 1 ms.
    for (int i = 1; i < 60; ++i)
        calls += i % 2 == 0 ? ", length(lower(x))" : ", length(upper(x))";
    const auto result = nlohmann::json::parse(timeline->query(nlohmann::json{
        {"sql", "WITH RECURSIVE d(x) AS (SELECT 'x' UNION ALL SELECT x || x FROM d WHERE length(x) < "
                "65536), v(x) AS MATERIALIZED (SELECT x FROM d WHERE length(x) = 65536) SELECT " +
                    calls + " FROM v"}}.dump()
                                                                  .c_str()));
    // The time has to count even if the handler was not asked once it had passed: a statement that
    // got its row late must still answer with the error.
    EXPECT_FALSE(result.at("success").get<bool>()) << result;
    EXPECT_EQ("interrupted [dberror=9]", result.value("errorMessage", ""));

    // The opposite shape: an endless recursion of very short steps, which the limit alone can end.
    // The bound of 1,500 leaves 500 ms beyond the limit for noticing it.
    settings.queryRunLimitMs = 1000;
    timeline->configure(settings);
    const auto recursive = nlohmann::json::parse(timeline->query(
        R"({"sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c"})"));
    EXPECT_EQ("interrupted [dberror=9]", recursive.value("errorMessage", ""));
    EXPECT_LT(recursive.at("execMs").get<double>(), 1500.0);
}

TEST_F(TimelineQueryTest, BlankStatementReadsNothing)
{
    // SQLite prepares text that holds only blanks or comments without an error and yields no
    // statement to step. That has to come back as a success with no records.
    for (const char* sql : {" ", " \n\t ", "-- nothing but a comment"})
    {
        const auto result = nlohmann::json::parse(timeline->query(nlohmann::json{{"sql", sql}}.dump().c_str()));
        EXPECT_TRUE(result.at("success").get<bool>()) << sql << result;
        EXPECT_EQ(0, result.at("count")) << sql;
        EXPECT_EQ(nlohmann::json::array(), result.at("records")) << sql;
    }
}

TEST(TimelineQueryNoDatabaseTest, EveryQueryFails)
{
    RecordingLogger logger;
    // Made without a store, so there is no database behind it.
    ReferencePtr<Timeline> timeline = makeReferenced<Timeline>("grp", "Group");
    const auto result = nlohmann::json::parse(timeline->query(""));
    EXPECT_FALSE(result.at("success").get<bool>());
    // 21 is SQLITE_MISUSE. There is no message text ahead of the code, which leaves the leading
    // space.
    EXPECT_EQ(" [dberror=21]", result.at("errorMessage"));
    EXPECT_TRUE(result.contains("execMs"));
}

namespace
{
    class TimelineQueryWritersTest : public ::testing::TestWithParam<bool>
    {};

    // Runs the test twice, with the value handed to the Store constructor as its second argument.
    INSTANTIATE_TEST_SUITE_P(InMemoryAndOnDisk, TimelineQueryWritersTest, ::testing::Values(false, true));
}

TEST_P(TimelineQueryWritersTest, EventsAreWrittenAndReadWhileACallersStatementRuns)
{
    TimelineTest::Store store(false, GetParam());
    ReferencePtr<Timeline> timeline = store.start().allocateTimeline("grp", "Group");
    Timeline::Settings settings = timeline->settings();
    // Long enough that the pause, the write and the read below fit in well before the endless
    // statement is stopped.
    settings.queryRunLimitMs = 3000;
    timeline->configure(settings);
    std::atomic<bool> started{false};
    std::atomic<bool> running{true};
    // A plain string is enough here: the thread writes it, and it is read only after join().
    std::string answer;
    std::thread caller([&] {
        started = true;
        answer = timeline->query(
            R"({"sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c"})");
        running = false;
    });
    while (!started)
        std::this_thread::yield();
    // The flag is set before query() is called, so it shows that the thread runs but not that the
    // statement does. The pause gives the statement time to get going.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // An event's index write on the storage queue, and a query of the engine's own, while the
    // caller's statement still runs.
    ReferencePtr<TimelineEvent> event =
        timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etApplication, TimelineEvent::atNone,
                                ConfigurationObjects::TimelineEvent::dirApplication, 0);
    const std::string id = event->getId();
    event->commit();
    // The index row is written from the queue, so the queue has to be emptied before the read can
    // be expected to find the event.
    store.drain();
    const auto read = nlohmann::json::parse(timeline->query(R"({"maxCount":0})"));
    // Taken before join(), after which the flag is false in any case.
    const bool callerStillRan = running;
    // Joined ahead of the assertions: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    caller.join();

    EXPECT_TRUE(callerStillRan) << "the write or the read waited for the caller's statement";
    ASSERT_TRUE(read.at("success").get<bool>()) << read;
    ASSERT_EQ(1u, read.at("count").get<size_t>()) << read;
    EXPECT_EQ(id, read.at("events").at(0).at("id"));
    EXPECT_EQ("interrupted [dberror=9]", nlohmann::json::parse(answer).value("errorMessage", ""));
}

TEST_F(TimelineQueryTest, OneRowsCallsEndAtTheDeadline)
{
    // The limit passes within the row: its calls take tens of milliseconds.
    Timeline::Settings settings = timeline->settings();
    settings.queryRunLimitMs = 10;
    timeline->configure(settings);
    // v(x): one text of 99,990 "a"; every call below costs milliseconds on it, and all the calls
    // of the row run before SQLite asks its step handler.
    const std::string v = "WITH RECURSIVE d(x) AS (SELECT 'a' UNION ALL SELECT x || x FROM d WHERE length(x) < 65536), "
                          "v(x) AS MATERIALIZED (SELECT x || substr(x, 1, 34454) FROM d WHERE length(x) = 65536) "
                          "SELECT 0";
    // The pattern nearly matches everywhere: from almost any of the 99,990 positions it compares
    // 61 letters and then fails on the "b", about 6 million comparisons a call.
    const std::string pattern = "'%" + std::string(61, 'a') + "b'";
    std::string likes = v;
    std::string globs = v;
    std::string uppers = v;
    // The shared text ends in "SELECT 0", so each call can be appended with a comma in front, and
    // the FROM clause follows once all columns are in place.
    for (int i = 0; i < 40; ++i)
    {
        likes += ", x LIKE " + pattern;
        globs += ", x GLOB '*" + std::string(61, 'a') + "b'";
    }
    for (int i = 0; i < 80; ++i)
        uppers += ", length(upper(x))";
    for (std::string* sql : {&likes, &globs, &uppers})
        *sql += " FROM v";
    for (const std::string& sql : {likes, globs, uppers})
    {
        const int64_t cpuBefore = TimelineTest::threadCpuMicros();
        const auto result = nlohmann::json::parse(timeline->query(nlohmann::json{{"sql", sql}}.dump().c_str()));
        // The limit plus 250 ms, turned into microseconds: (10 + 250) × 1000 = 260,000.
        EXPECT_LT(TimelineTest::threadCpuMicros() - cpuBefore, (settings.queryRunLimitMs + 250) * 1000)
            << sql.substr(sql.size() - 60);
        // The three statements begin alike, so the message shows their last 60 characters, where
        // they differ.
        EXPECT_EQ("interrupted [dberror=9]", result.value("errorMessage", "")) << sql.substr(sql.size() - 60);
    }
    // The engine goes on: an event is written and read back.
    settings.queryRunLimitMs = 1000;
    timeline->configure(settings);
    // With a start of 800 this is the newest event, so asking for one event, most recent first,
    // must return it and nothing else.
    add("after", "grp", 3, 0, 800, false, "", "");
    const auto read = nlohmann::json::parse(timeline->query(R"({"maxCount":1,"mostRecentFirst":true})"));
    ASSERT_TRUE(read.at("success").get<bool>()) << read;
    EXPECT_EQ(std::vector<std::string>{"after"}, idsOf(read));
}

namespace
{
    // The WITH clause of v(b): one text of `bytes` bytes, `seed` repeated, built by doubling so that
    // the statement's own text stays short, between `before` and `after`.
    std::string textOf(size_t bytes, const std::string& seed, const std::string& before = "",
                       const std::string& after = "")
    {
        // For 99,000 bytes of "1", doubling stops at 65,536, since twice that exceeds n; the outer
        // SELECT picks that row and adds its first 33,464 characters to make 99,000. The framing
        // texts are taken off first, so they must not be longer than `bytes`, or the unsigned
        // difference wraps around. SQL's length() counts characters, so bytes come out right for
        // ASCII seeds.
        const std::string n = std::to_string(bytes - before.size() - after.size());
        return "WITH RECURSIVE d(x) AS (SELECT '" + seed +
               "' UNION ALL SELECT x || x FROM d WHERE length(x) * 2 <= " + n + "), v(b) AS MATERIALIZED (SELECT '" +
               before + "' || x || substr(x, 1, " + n + " - length(x)) || '" + after +
               "' FROM d WHERE length(x) * 2 > " + n + ") ";
    }

    // `count` copies of `term` joined by `join`, `perColumn` to a column: no expression nests
    // deeper than SQLite allows.
    std::string columnsOf(const std::string& term, const std::string& join, int count, int perColumn = 8)
    {
        std::string columns;
        // Every perColumn-th term starts a new column in place of the joining text. With "+",
        // 1,000 terms at 8 to a column become 125 columns, each a sum of eight.
        for (int i = 0; i < count; ++i)
            columns += (i == 0 ? "" : i % perColumn == 0 ? ", " : join) + term;
        return columns;
    }
}

TEST_F(TimelineQueryTest, WhatOneRowDoesWithoutAllocatingEndsWithinTheLimit)
{
    // Calls, comparisons and numbers read from text allocate nothing, so neither the step handler
    // (between rows) nor the heap budget sees them; each is a pass over its values, and a row holds
    // as many as its program has steps. First 20,000 calls of length() on 400,000 characters.
    const std::string lengths = "WITH t(b) AS NOT MATERIALIZED (SELECT '" + std::string(400000, 'a') + "') SELECT " +
                                columnsOf("length(b)", "+", 20000, 100) + " FROM t";
    // As deep as SQLite's parser takes them, each test a sum.
    std::string sum = "max(b)";
    for (int i = 1; i < 50; ++i)
        sum += " + max(b)";
    std::string nestedCase = "0";
    // Builds from the inside out, with the test against 0 innermost. A number of 99,000 ones
    // equals none of 0 to 19, so each ELSE would lead on to the next sum: 20 sums of 50 reads, or
    // 1,000 passes over the text.
    for (int i = 0; i < 20; ++i)
        nestedCase = "CASE WHEN " + sum + " = " + std::to_string(i) + " THEN 1 ELSE " + nestedCase + " END";
    struct Case
    {
        std::string sql;
        const char* error;
    };
    // The first statement fails on the size of its 400,000-character text. The others keep their
    // values under 100,000, so it is the number of steps in the program that refuses them. In the
    // NOCASE case max(b) and min(b) are the same text, so a comparison cannot stop early. The JSON
    // text stays well formed: its digits and commas end in "1", and with the closing "1]" the last
    // element is 11.
    const Case cases[] = {
        {lengths, "string or blob too big [dberror=18]"},
        // One aggregate's value read as a number: every mention reads the same register.
        {textOf(99000, "1") + "SELECT " + columnsOf("max(b)", "+", 10000) + " FROM v",
         "statement too complex [dberror=18]"},
        {textOf(99000, "1") + "SELECT " + nestedCase + " FROM v", "statement too complex [dberror=18]"},
        {textOf(99000, "a") + "SELECT " + columnsOf("(max(b) = min(b) COLLATE NOCASE)", "+", 3000) + " FROM v",
         "statement too complex [dberror=18]"},
        {textOf(99000, "1,", "[", "1]") + "SELECT " + columnsOf("json_array_length(max(b))", "+", 3000) + " FROM v",
         "statement too complex [dberror=18]"},
        {"WITH RECURSIVE r(b) AS (SELECT '" + std::string(90000, '1') + "' UNION ALL SELECT b FROM r LIMIT 1) SELECT " +
             columnsOf("b", "+", 1000) + " FROM r",
         "statement too complex [dberror=18]"},
        // Calls that build their values, which the heap budget refuses past the limit.
        {textOf(99000, "a") + "SELECT " + columnsOf("length(upper(b)) + length(hex(substr(b, 60000)))", "+", 1500) +
             " FROM v",
         "statement too complex [dberror=18]"},
    };
    for (const Case& c : cases)
    {
        const int64_t cpuBefore = TimelineTest::threadCpuMicros();
        const auto result = nlohmann::json::parse(timeline->query(nlohmann::json{{"sql", c.sql}}.dump().c_str()));
        EXPECT_LT(TimelineTest::threadCpuMicros() - cpuBefore, 1250000) << c.sql.substr(c.sql.size() - 80);
        // A loaded machine may reach the limit while it prepares: past it the heap budget fails
        // the statement.
        const std::string error = result.value("errorMessage", "");
        EXPECT_TRUE(error == c.error || error == "interrupted [dberror=9]") << error << c.sql.substr(c.sql.size() - 80);
    }
}

TEST_F(TimelineQueryTest, TheCostliestRowWithinTheLimitsTakesAFractionOfTheMargin)
{
    // Nothing may stop the row here: what is measured is what one row costs at most, which is what
    // a statement may run past its limit (within 250 ms of it).
    Timeline::Settings settings = timeline->settings();
    settings.queryRunLimitMs = 600000;
    timeline->configure(settings);
    // The costliest row known: each column one step that reads two texts of digits as numbers.
    auto row = [](int columns, size_t bytes) {
        return textOf(bytes, "1") + "SELECT " + columnsOf("max(b) + max(b)", ", ", columns) + " FROM v";
    };
    // Hands back the answer and, through `cpu`, the thread's CPU time in microseconds for the
    // whole call, including the work on the JSON.
    auto run = [this](const std::string& sql, int64_t& cpu) {
        const int64_t cpuBefore = TimelineTest::threadCpuMicros();
        const auto result = nlohmann::json::parse(timeline->query(nlohmann::json{{"sql", sql}}.dump().c_str()));
        cpu = TimelineTest::threadCpuMicros() - cpuBefore;
        return result;
    };
    // As many columns as the program may hold, found on short texts.
    int64_t cpu = 0;
    int columns = 0;
    // A binary search from 512 down to 1, so it can reach 1,023 columns. If 600 fitted, 512 would
    // be kept, 768 and 640 refused, 576 kept, 608 refused, then 592 and 600 kept. The number of
    // steps depends on the columns and not on the length of the text, so texts of 10 bytes keep
    // these trials cheap.
    for (int step = 512; step > 0; step /= 2)
    {
        if (run(row(columns + step, 10), cpu).value("errorMessage", "") != "statement too complex [dberror=18]")
            columns += step;
    }
    // Guards the measurement: with few columns, or none found, a low cost would mean nothing.
    ASSERT_GT(columns, 100);
    int64_t oneColumn = 0;
    // The baseline: building the text, preparing and reading one column cost this much anyway.
    // Subtracting it leaves what the further columns add.
    ASSERT_TRUE(run(row(1, 99999), oneColumn).at("success").get<bool>());
    const auto result = run(row(columns, 99999), cpu);
    ASSERT_TRUE(result.at("success").get<bool>()) << result.dump().substr(0, 200);
    // 250,000 microseconds are the 250 ms by which a statement may overrun its limit.
    EXPECT_LT(cpu - oneColumn, 250000) << columns << " columns";
}

TEST_F(TimelineQueryTest, CallersLikeAndGlobMatchAsSQLitesOwn)
{
    // No expected results are written down: each expression is evaluated by SQLite itself, and the
    // timeline has to agree. The list includes wildcards used as their own escape character, where
    // escaping wins, letters outside ASCII, NULL operands, unclosed GLOB sets, blobs and a byte
    // that is not valid UTF-8.
    const std::string cases[] = {
        "'abc' LIKE 'ABC'",
        "'abc' LIKE 'a_c'",
        "'abc' LIKE 'a%'",
        "'abc' LIKE '%c'",
        "'abc' LIKE '%%%b%%'",
        "'abc' LIKE 'ab'",
        "'ab' LIKE 'a__'",
        "'' LIKE '%'",
        "'' LIKE '_'",
        "'a%c' LIKE 'a!%c' ESCAPE '!'",
        "'abc' LIKE 'a!%c' ESCAPE '!'",
        "'a_c' LIKE 'a!_c' ESCAPE '!'",
        "'abc' LIKE 'a%c' ESCAPE '%'",
        "'a%c' LIKE 'a%%c' ESCAPE '%'",
        "'a_c' LIKE 'a__c' ESCAPE '_'",
        "'abc' LIKE 'abc!' ESCAPE '!'",
        "'ÄBC' LIKE 'äbc'",
        "'äbc' LIKE '_bc'",
        "'xäy' LIKE '%ä%'",
        "'xÄy' LIKE '%ä%'",
        "'aXb' LIKE '%x%'",
        "'a' LIKE NULL",
        "NULL LIKE 'a'",
        "'a' LIKE 'a' ESCAPE NULL",
        "'abc' GLOB 'a*'",
        "'abc' GLOB 'A*'",
        "'abc' GLOB 'a?c'",
        "'abc' GLOB '[a-c]b[^x]'",
        "'a]c' GLOB 'a[]]c'",
        "'a-c' GLOB 'a[x-]c'",
        "'abc' GLOB '*[c]'",
        "'abc' GLOB '*[d]'",
        "'abc' GLOB 'a[b'",
        "'ä' GLOB '[à-å]'",
        "'abc' GLOB '*'",
        "'x*y' GLOB 'x[*]y'",
        "x'C0' LIKE x'C0'",
        "'abc' LIKE x'616263'",
        "'aaa' LIKE '%a%a%a%a'",
    };
    // A separate in-memory connection that the timeline does not touch, so its LIKE and GLOB are
    // the ones built into SQLite.
    sqlite3* plain = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &plain));
    for (const std::string& c : cases)
    {
        std::string expected = "NULL";
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(plain, ("SELECT " + c).c_str(), -1, &statement, nullptr)) << c;
        ASSERT_EQ(SQLITE_ROW, sqlite3_step(statement)) << c;
        // NULL has to be told apart first, because sqlite3_column_int() turns it into 0, the same
        // as no match.
        if (sqlite3_column_type(statement, 0) != SQLITE_NULL)
            expected = std::to_string(sqlite3_column_int(statement, 0));
        // Finalized before the next round and before sqlite3_close(), which refuses to close a
        // connection that still has statements.
        sqlite3_finalize(statement);

        const auto result = nlohmann::json::parse(
            timeline->query(nlohmann::json{{"sql", "SELECT coalesce(" + c + ", 'NULL') AS m"}}.dump().c_str()));
        ASSERT_TRUE(result.at("success").get<bool>()) << c << result;
        EXPECT_EQ(expected, result.at("records").at(0).at("m")) << c;
    }
    sqlite3_close(plain);
    struct Failure
    {
        const char* sql;
        const char* error;
    };
    // An escape must be exactly one character, so two characters and an empty text fail alike.
    const Failure failures[] = {
        {"SELECT 'a' LIKE 'a' ESCAPE 'xy'", "ESCAPE expression must be a single character [dberror=1]"},
        {"SELECT 'a' LIKE 'a' ESCAPE ''", "ESCAPE expression must be a single character [dberror=1]"},
        {"SELECT 'a' GLOB '*************************************************************************'",
         "LIKE or GLOB pattern too complex [dberror=1]"},
    };
    for (const Failure& f : failures)
    {
        const auto result = nlohmann::json::parse(timeline->query(nlohmann::json{{"sql", f.sql}}.dump().c_str()));
        EXPECT_EQ(f.error, result.value("errorMessage", "")) << f.sql;
    }
}
