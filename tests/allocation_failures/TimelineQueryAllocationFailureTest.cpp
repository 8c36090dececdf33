// A program of its own: it replaces the global allocator so that chosen allocations of the test's
// thread fail, and counts the bytes that thread holds, which no other test program should live
// with.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "shared/storage/SqliteHeapBudget.h"
#include "shared/timeline/TimelineIndex.h"
#include "shared/timeline/TimelineTestSupport.h"

namespace
{
    // Allocations of this thread, while it runs a caller's statement, left before the one that
    // fails; -1: none fails. Only those: the statement holds its connection, transaction and
    // handlers then, and outside it a failure could fall on an allocation of a destructor
    // (nlohmann::json's allocates), which no code can answer.
    thread_local long t_allocationsBeforeFailure = -1;
    // Memory has run out: after the chosen failure every allocation of the thread fails, wherever
    // it is made, until the test ends it.
    thread_local bool t_exhausting = false;
    thread_local bool t_exhausted = false;
    // Bytes this thread holds through operator new, and the most it held since the test reset it.
    thread_local long long t_held = 0;
    thread_local long long t_peak = 0;

    void* allocate(std::size_t size)
    {
        if (t_exhausted)
            throw std::bad_alloc();
        if (t_allocationsBeforeFailure >= 0 && SqliteHeapBudget::inScope())
        {
            if (t_allocationsBeforeFailure == 0)
            {
                t_allocationsBeforeFailure = -1;
                t_exhausted = t_exhausting;
                throw std::bad_alloc();
            }
            --t_allocationsBeforeFailure;
        }
        void* memory = std::malloc(size > 0 ? size : 1);
        if (memory == nullptr)
            throw std::bad_alloc();
        t_held += static_cast<long long>(malloc_usable_size(memory));
        t_peak = std::max(t_peak, t_held);
        return memory;
    }

    void release(void* memory)
    {
        t_held -= static_cast<long long>(malloc_usable_size(memory));
        std::free(memory);
    }
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return allocate(size);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { release(memory); }

namespace
{
    void addEvent(sqlite3* db, const std::string& id, uint64_t started)
    {
        TimelineEvent event;
        ASSERT_TRUE(event.deserialize(
            nlohmann::json{{"tavricEvent", {{"id", id}, {"type", 1}, {"started", started}, {"ended", started + 50}}}}
                .dump()
                .c_str()));
        event.groupId.set("grp");
        event.direction.set(1);
        TimelineIndex::Row row = event.indexRow(event.toJsonString(true));
        ASSERT_EQ(SQLITE_DONE, TimelineIndex::write(db, row, true));
    }

    size_t countOf(Timeline& timeline)
    {
        const auto answer =
            nlohmann::json::parse(timeline.query(R"({"sql":"SELECT COUNT(*) AS n FROM timeline_events"})"));
        EXPECT_TRUE(answer.at("success").get<bool>()) << answer;
        return answer.at("success").get<bool>() ? std::stoul(answer.at("records").at(0).at("n").get<std::string>()) : 0;
    }
}

// Whichever allocation of a query fails, the caller gets an answer, no transaction stays open, the
// connection's handlers and limits are the engine's again, and the next event is written and read.
TEST(TimelineQueryAllocationFailure, EveryFailedAllocationLeavesTheDatabaseServingAndAnswers)
{
    TimelineTest::Store store;
    ReferencePtr<Timeline> timeline = store.start().allocateTimeline("grp", "Group");
    sqlite3* db = store.db();
    for (int i = 0; i < 5; ++i)
        addEvent(db, "seed" + std::to_string(i), 100 + static_cast<uint64_t>(i));
    const int lengthBefore = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
    // A caller's own statements: they run inside a transaction, which a failure must not leave open.
    const char* queries[] = {
        R"({"sql":"SELECT event_id, group_id, ts_started FROM timeline_events WHERE event_id LIKE 'seed%' ORDER BY 3"})",
        R"({"sql":"SELECT group_id, COUNT(*) AS n, group_concat(event_id) AS ids FROM timeline_events GROUP BY 1"})",
    };
    const size_t events = 5;
    for (const char* query : queries)
    {
        long failuresSeen = 0;
        bool ranWhole = false;
        for (long failAt = 0; failAt < 5000 && !ranWhole; ++failAt)
        {
            t_allocationsBeforeFailure = failAt;
            const std::string answer = timeline->query(query);
            ranWhole = t_allocationsBeforeFailure > 0;
            t_allocationsBeforeFailure = -1;

            const auto parsed = nlohmann::json::parse(answer, nullptr, false);
            ASSERT_FALSE(parsed.is_discarded()) << "allocation " << failAt << ": " << answer;
            if (!parsed.at("success").get<bool>())
            {
                ++failuresSeen;
                EXPECT_EQ(parsed.at("errorMessage"), "out of memory [dberror=7]") << "allocation " << failAt;
            }
            ASSERT_NE(0, sqlite3_get_autocommit(db)) << "a transaction stayed open after allocation " << failAt;
            ASSERT_EQ(lengthBefore, sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1)) << "allocation " << failAt;
            // The next event is written and read, then taken out again so that every run reads the same.
            addEvent(db, "after", 1000);
            ASSERT_EQ(events + 1, countOf(*timeline)) << "allocation " << failAt;
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "DELETE FROM timeline_events WHERE event_id = 'after'", nullptr,
                                              nullptr, nullptr));
        }
        EXPECT_TRUE(ranWhole) << query;
        EXPECT_GT(failuresSeen, 5) << query;
    }
}

namespace
{
    // Ten million rows of one small column: far more than an answer may carry.
    constexpr const char* kManyRows =
        R"({"sql":"WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r LIMIT 10000000) SELECT i FROM r"})";

    void expectTheNextEventWrittenAndRead(TimelineTest::Store& store, Timeline& timeline)
    {
        addEvent(store.db(), "after", 1000);
        const auto read = nlohmann::json::parse(timeline.query(R"({"maxCount":1})"));
        ASSERT_TRUE(read.at("success").get<bool>()) << read;
        EXPECT_EQ("after", read.at("events").at(0).at("id"));
    }
}

// What the answer of a statement with rows to spare holds is its text, not a tree of its rows.
TEST(TimelineQueryAllocationFailure, AnAnswersMemoryIsBoundedByItsText)
{
    TimelineTest::Store store;
    ReferencePtr<Timeline> timeline = store.start().allocateTimeline("grp", "Group");
    Timeline::Settings settings = timeline->settings();
    settings.queryRunLimitMs = 600000;
    timeline->configure(settings);
    t_peak = t_held;
    const long long before = t_held;
    const auto answer = nlohmann::json::parse(timeline->query(kManyRows));
    EXPECT_EQ("query result too big [dberror=18]", answer.value("errorMessage", "")) << answer.dump().substr(0, 200);
    EXPECT_LT(t_peak - before, 48ll * 1000 * 1000);
    expectTheNextEventWrittenAndRead(store, *timeline);
}

// Memory runs out while the rows come: the allocation that fails and every one after it, on the
// way out too. The caller gets an answer and the process goes on.
TEST(TimelineQueryAllocationFailure, MemoryRunningOutWhileRowsComeIsAnswered)
{
    TimelineTest::Store store;
    ReferencePtr<Timeline> timeline = store.start().allocateTimeline("grp", "Group");
    Timeline::Settings settings = timeline->settings();
    settings.queryRunLimitMs = 600000;
    timeline->configure(settings);
    for (const long failAt : {0l, 10l, 1000l, 100000l})
    {
        t_allocationsBeforeFailure = failAt;
        t_exhausting = true;
        const std::string answer = timeline->query(kManyRows);
        const bool ranOut = t_exhausted;
        t_exhausted = false;
        t_exhausting = false;
        t_allocationsBeforeFailure = -1;
        EXPECT_TRUE(ranOut) << failAt;
        EXPECT_EQ("out of memory [dberror=7]", nlohmann::json::parse(answer).value("errorMessage", "")) << failAt;
    }
    expectTheNextEventWrittenAndRead(store, *timeline);
}
