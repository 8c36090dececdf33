/*
 * Checks the holds that FetchBackoff puts on a host after failed fetches. Time is passed in as a
 * plain number of milliseconds, so holds of several minutes are stepped through without waiting.
 */
#include <gtest/gtest.h>

#include "shared/discovery/FetchBackoff.h"

TEST(FetchBackoffTest, HoldsDoubleWithFailuresInARowUpToTheLongest)
{
    FetchBackoff backoff;
    EXPECT_EQ(0u, backoff.remainingHoldMs("10.0.0.1", 0));
    uint64_t now = 1000;
    for (const uint64_t expected : {10000u, 20000u, 40000u, 80000u, 160000u, 320000u, 640000u, 640000u})
    {
        backoff.recordFailure("10.0.0.1", now);
        EXPECT_EQ(expected, backoff.remainingHoldMs("10.0.0.1", now));
        EXPECT_EQ(0u, backoff.remainingHoldMs("10.0.0.2", now));
        now += expected;
        EXPECT_EQ(0u, backoff.remainingHoldMs("10.0.0.1", now));
    }
    // A success, or a quiet longest hold, starts over.
    backoff.recordSuccess("10.0.0.1");
    backoff.recordFailure("10.0.0.1", now);
    EXPECT_EQ(FetchBackoff::kFirstHoldMs, backoff.remainingHoldMs("10.0.0.1", now));
    backoff.recordFailure("10.0.0.1", now + FetchBackoff::kFirstHoldMs);
    // The second failure holds for 20000 ms from now + 10000, so its hold ends at now + 30000.
    // Adding the longest hold of 640000 gives now + 670000, the point where the count starts over.
    now += FetchBackoff::kFirstHoldMs + 2 * FetchBackoff::kFirstHoldMs + FetchBackoff::kLongestHoldMs;
    backoff.recordFailure("10.0.0.1", now);
    EXPECT_EQ(FetchBackoff::kFirstHoldMs, backoff.remainingHoldMs("10.0.0.1", now));
}

TEST(FetchBackoffTest, RemembersAtMostItsBoundOfHosts)
{
    FetchBackoff backoff;
    for (size_t i = 0; i < FetchBackoff::kMaxHosts + 100; ++i)
        backoff.recordFailure("host-" + std::to_string(i), i);
    EXPECT_EQ(FetchBackoff::kMaxHosts, backoff.size());
    // The holds that end first made room; the latest are all kept.
    EXPECT_EQ(0u, backoff.remainingHoldMs("host-0", 100));
    // At time 100 host-0 would still have 9900 ms to run if it were remembered, so the zero above
    // shows that it was dropped.
    EXPECT_GT(backoff.remainingHoldMs("host-" + std::to_string(FetchBackoff::kMaxHosts + 99), 100), 0u);
}
