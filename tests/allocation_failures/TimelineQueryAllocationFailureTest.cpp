// A program of its own: it replaces the global allocator so that one chosen allocation of the
// test's thread fails, which no other test program should live with.

#include <gtest/gtest.h>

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

    void* allocate(std::size_t size)
    {
        if (t_allocationsBeforeFailure >= 0 && SqliteHeapBudget::inScope())
        {
            if (t_allocationsBeforeFailure == 0)
            {
                t_allocationsBeforeFailure = -1;
                throw std::bad_alloc();
            }
            --t_allocationsBeforeFailure;
        }
        void* memory = std::malloc(size > 0 ? size : 1);
        if (memory == nullptr)
            throw std::bad_alloc();
        return memory;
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
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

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
