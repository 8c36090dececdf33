#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tavricsem/DeadlineSchedule.h"

namespace
{
    struct Entry
    {
        int id = 0;
        uint64_t keyMoves = 0;
        bool scheduled = false;
        uint64_t scheduledDueMs = 0;
        size_t scheduleSlot = 0;
    };

    // The ids of the entries taken, each checked against the key it was filed with (its id
    // times ten), and settled as their owner would settle them.
    std::vector<int> takeDue(DeadlineSchedule<Entry>& schedule, uint64_t nowMs)
    {
        std::vector<int> taken;
        schedule.takeDue(nowMs, [&](uint64_t key, Entry& e) {
            EXPECT_EQ(key, static_cast<uint64_t>(e.id) * 10 + e.keyMoves);
            taken.push_back(e.id);
        });
        std::sort(taken.begin(), taken.end());
        return taken;
    }

    // Filing, moving and removing entries, and taking those due by a clock that moves in small
    // steps (one lookup per millisecond passed) and in a jump past every filed millisecond.
    TEST(DeadlineScheduleTest, TakesExactlyTheEntriesDueByTheClock)
    {
        std::vector<Entry> entries(6);
        for (int i = 0; i < 6; ++i)
            entries[static_cast<size_t>(i)].id = i;
        DeadlineSchedule<Entry> schedule;
        auto file = [&](int id, uint64_t dueMs) {
            Entry& e = entries[static_cast<size_t>(id)];
            return schedule.file(e, dueMs, static_cast<uint64_t>(id) * 10 + e.keyMoves);
        };
        EXPECT_TRUE(file(0, 1005));
        EXPECT_TRUE(file(1, 1005));
        EXPECT_TRUE(file(2, 1007));
        EXPECT_TRUE(file(3, 1'000'000));
        EXPECT_TRUE(file(4, 1010));
        EXPECT_TRUE(file(4, 2000)); // moved
        EXPECT_TRUE(file(5, 1006));
        EXPECT_TRUE(file(1, 1005)); // already there
        schedule.remove(entries[5]);
        EXPECT_FALSE(entries[5].scheduled);
        entries[2].keyMoves = 1;
        schedule.updateKey(entries[2], 21);

        EXPECT_EQ(takeDue(schedule, 1004), std::vector<int>{});
        EXPECT_EQ(takeDue(schedule, 1006), (std::vector<int>{0, 1}));
        // Taking leaves the entries alone until their owner settles them.
        EXPECT_TRUE(entries[0].scheduled);
        schedule.settleTaken(entries[0]);
        EXPECT_FALSE(entries[0].scheduled);
        // A millisecond already taken cannot be filed: its owner must see to the entry itself.
        EXPECT_FALSE(file(0, 1006));
        EXPECT_FALSE(entries[0].scheduled);
        EXPECT_TRUE(file(0, 1007));
        // An entry taken and not yet settled is filed anew.
        EXPECT_TRUE(file(1, 1007));
        EXPECT_EQ(takeDue(schedule, 1007), (std::vector<int>{0, 1, 2}));
        // A jump far past the filed milliseconds looks at those alone.
        EXPECT_EQ(takeDue(schedule, 500'000), std::vector<int>{4});
        EXPECT_EQ(takeDue(schedule, 500'000), std::vector<int>{});
        EXPECT_TRUE(entries[3].scheduled);
        schedule.clear();
        EXPECT_FALSE(entries[3].scheduled);
        EXPECT_EQ(takeDue(schedule, 2'000'000), std::vector<int>{});
    }
}
