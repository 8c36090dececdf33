#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "shared/storage/SqliteHeapBudget.h"

TEST(SqliteHeapBudgetTest, BoundsWhatSqliteTakesOnTheScopesThreadOnly)
{
    // Each test runs in a process of its own, so SQLite has not started yet.
    ASSERT_TRUE(SqliteHeapBudget::install());
    constexpr int64_t kBudget = 1000000;
    {
        const SqliteHeapBudget::Scope budget(kBudget);
        EXPECT_EQ(nullptr, sqlite3_malloc64(2 * kBudget));
        // What is freed on the thread is given back.
        for (int i = 0; i < 4; ++i)
        {
            void* block = sqlite3_malloc64(kBudget * 3 / 5);
            EXPECT_NE(nullptr, block) << i;
            sqlite3_free(block);
        }
        void* small = sqlite3_malloc64(1000);
        EXPECT_EQ(nullptr, sqlite3_realloc64(small, kBudget * 2));
        sqlite3_free(small);
        std::thread other([] {
            void* block = sqlite3_malloc64(100 * kBudget);
            EXPECT_NE(nullptr, block);
            sqlite3_free(block);
        });
        other.join();
    }
    void* block = sqlite3_malloc64(100 * kBudget);
    EXPECT_NE(nullptr, block);
    sqlite3_free(block);
}
