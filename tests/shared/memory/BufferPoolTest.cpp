/*
 * Exercises BufferPool through the buffers it hands out: the copy and its reference count, the
 * limits on active and kept buffers, reuse, the counters, the text report and use from several
 * threads. Dropping the last ReferencePtr returns a buffer to its pool, so the tests trigger a
 * release with reset() or by emptying a vector and then read the counters through statsOf. Each
 * pool is declared before the pointers that draw on it, so at scope end the pointers go first and
 * the pool has nothing handed out when it is destroyed.
 */
#include "shared/memory/BufferPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{

    // The elements after the first five are zero. The array has to cover the longest copy made
    // here, 200 bytes in the threaded test.
    const unsigned char kBytes[256] = {1, 2, 3, 4, 5};

    IPoolBase::_tagPoolStats statsOf(BufferPool& pool)
    {
        IPoolBase::_tagPoolStats stats;
        pool.getStats(&stats);
        return stats;
    }

    TEST(BufferPoolTest, HandsOutACopyWithOneReference)
    {
        BufferPool pool;
        ReferencePtr<ReferencedBuffer> buffer = pool.allocate(kBytes, 5);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->getRefCount(), 1);
        EXPECT_EQ(buffer->getPool(), &pool);
        ASSERT_EQ(buffer->payload.length, 5u);
        EXPECT_NE(buffer->payload.data, kBytes);
        EXPECT_EQ(buffer->payload.data[4], 5);
        buffer.reset();
        EXPECT_EQ(statsOf(pool).pooledObjects, 1u);
    }

    TEST(BufferPoolTest, ActiveLimitRefusesUntilARelease)
    {
        BufferPool pool;
        pool.setMaxActiveObjects(2);
        ReferencePtr<ReferencedBuffer> first = pool.allocate(kBytes, 1);
        ReferencePtr<ReferencedBuffer> second = pool.allocate(kBytes, 1);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Two buffers are out, so this call yields null and counts as a denial instead of waiting
        // for a release.
        EXPECT_EQ(pool.allocate(kBytes, 1), nullptr);
        EXPECT_EQ(statsOf(pool).allocationDenials, 1u);

        // A raw pointer adds no reference, so reset() below still returns the buffer; only its
        // address is compared afterwards.
        const ReferencedBuffer* released = first.get();
        first.reset();
        ReferencePtr<ReferencedBuffer> third = pool.allocate(kBytes, 1);
        ASSERT_NE(third, nullptr);
        EXPECT_EQ(third.get(), released); // served from the free list
    }

    struct RetentionCase
    {
        const char* name;
        // 0 means no limit, as the NoLimits case shows.
        size_t maxPooledObjects;
        // When this is not 0 it decides instead of the object limit, in both directions: it can
        // keep more buffers than maxPooledObjects or fewer.
        size_t maxPooledBytes;
        uint64_t expectedPooled;
    };

    // GoogleTest finds this by argument-dependent lookup and prints a failing case by its name
    // instead of its raw bytes.
    void PrintTo(const RetentionCase& c, std::ostream* out) { *out << c.name; }

    class BufferPoolRetentionTest : public testing::TestWithParam<RetentionCase>
    {};

    TEST_P(BufferPoolRetentionTest, KeepsWhatTheLimitsAllow)
    {
        const RetentionCase& c = GetParam();
        BufferPool pool;
        pool.setMaxPooledObjects(c.maxPooledObjects);
        pool.setMaxPooledBytes(c.maxPooledBytes);
        std::vector<ReferencePtr<ReferencedBuffer>> buffers;
        for (int i = 0; i < 3; ++i)
        {
            buffers.push_back(pool.allocate(kBytes, 100)); // each counts 101 + 152 bytes
        }
        // Drops the only references one after another, so the limits are applied at each of the
        // three releases.
        buffers.clear();
        const auto stats = statsOf(pool);
        EXPECT_EQ(stats.releases, 3u);
        EXPECT_EQ(stats.pooledObjects, c.expectedPooled);
        EXPECT_EQ(stats.pooledBytes, c.expectedPooled * 253);
    }

    // 506 bytes hold exactly two buffers of 253 and beat the object limit of 1. 252 is one byte
    // short of a single buffer, so nothing is kept although five objects would be allowed.
    INSTANTIATE_TEST_SUITE_P(Limits, BufferPoolRetentionTest,
                             testing::Values(RetentionCase{"NoLimits", 0, 0, 3}, RetentionCase{"OneObject", 1, 0, 1},
                                             RetentionCase{"BytesForTwoOverrideOneObject", 1, 2 * 253, 2},
                                             RetentionCase{"BytesForNone", 5, 252, 0}),
                             [](const auto& info) { return std::string(info.param.name); });

    TEST(BufferPoolTest, ReusedBufferKeepsItsStorage)
    {
        BufferPool pool;
        ReferencePtr<ReferencedBuffer> buffer = pool.allocate(kBytes, 100);
        unsigned char* storage = buffer->payload.data;
        const ReferencedBuffer* released = buffer.get();
        // Gives the metadata storage of its own, which then has to show up in the pooled bytes.
        buffer->metadata.append(kBytes, 3);
        buffer.reset();
        // Capacities count, not lengths: 100 + 1 for the payload, 3 + 1 for the metadata and 152
        // more for the buffer, 257 in all.
        EXPECT_EQ(statsOf(pool).pooledBytes, 101u + 4u + 152u);

        // Starting at the second byte makes the first value 2, so reading 2 back shows that new
        // content replaced the old in the same storage. The capacity stays at 101 while the length
        // falls to 10.
        ReferencePtr<ReferencedBuffer> again = pool.allocate(kBytes + 1, 10);
        ASSERT_EQ(again.get(), released);
        EXPECT_EQ(again->payload.data, storage);
        EXPECT_EQ(again->payload.capacity, 101u);
        EXPECT_EQ(again->payload.length, 10u);
        EXPECT_EQ(again->payload.data[0], 2);
        EXPECT_EQ(again->metadata.length, 0u);
        const auto stats = statsOf(pool);
        EXPECT_EQ(stats.cacheHits, 1u);
        // The buffer left the free list when it was handed out again, and its bytes left the total
        // with it.
        EXPECT_EQ(stats.pooledBytes, 0u);
    }

    TEST(BufferPoolTest, NullDataReservesTheLength)
    {
        BufferPool pool;
        ReferencePtr<ReferencedBuffer> buffer = pool.allocate(nullptr, 64);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->payload.length, 64u);
        EXPECT_GE(buffer->payload.capacity, 64u);
        // A length of 0 gives up the payload storage rather than keeping it for later, hence the
        // capacity of 0.
        EXPECT_EQ(buffer->allocate(nullptr, 0), nullptr);
        EXPECT_EQ(buffer->payload.capacity, 0u);
    }

    TEST(BufferPoolTest, Reports)
    {
        BufferPool pool;
        EXPECT_EQ(pool.getReport(), "ALC:0, RLS:0, DEN:0 (0.00%), MPL:0, PLD:0, ACT:0, MAC:0, HIT:0 (0.00%), "
                                    "MIS:0 (0.00%), PB:0");

        pool.setMaxActiveObjects(2);
        pool.setMaxPooledObjects(4);
        ReferencePtr<ReferencedBuffer> first = pool.allocate(kBytes, 10);
        first.reset();
        first = pool.allocate(kBytes, 10);
        ReferencePtr<ReferencedBuffer> second = pool.allocate(kBytes, 10);
        EXPECT_EQ(pool.allocate(kBytes, 10), nullptr);
        // The first allocation misses, the second gets back the buffer just released and the third
        // misses again. The refused fourth call is not part of ALC, so each percentage divides by
        // 3: one denial and one hit give 33.33%, two misses 66.67%.
        EXPECT_EQ(pool.getReport(), "ALC:3, RLS:1, DEN:1 (33.33%), MPL:4, PLD:0, ACT:2, MAC:2, HIT:1 (33.33%), "
                                    "MIS:2 (66.67%), PB:0");
        first.reset();
        second.reset();

        const auto stats = statsOf(pool);
        EXPECT_EQ(stats.activeObjects, 0u);
        EXPECT_EQ(stats.pooledObjects, 2u);
        // Each kept buffer counts 10 + 1 payload bytes and 152 more.
        EXPECT_EQ(stats.pooledBytes, 2u * (11 + 152));
        EXPECT_FLOAT_EQ(stats.hitPercentage, 100.0f / 3.0f);
    }

    // Eight threads each try to hold two buffers against an active limit of 4 with nothing kept
    // for reuse, so the pool sits at its limit while every hand-out is a cache miss.
    TEST(BufferPoolTest, ConcurrentUseNeverPassesTheActiveLimit)
    {
        constexpr size_t kLimit = 4;
        constexpr int kThreads = 8;
        constexpr int kRounds = 20000;
        BufferPool pool;
        pool.setMaxActiveObjects(kLimit);
        // One byte is less than any buffer counts, so no release keeps one; 0 would lift the limit
        // instead.
        pool.setMaxPooledBytes(1);

        std::atomic<int> held{0};
        std::atomic<int> mostHeld{0};
        std::atomic<uint64_t> attempts{0};
        std::vector<std::thread> threads;
        // Ends the run early on a slow machine. The sums at the end still hold, because attempts
        // counts the rounds really made.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back([&, t] {
                std::vector<ReferencePtr<ReferencedBuffer>> mine;
                auto releaseOldest = [&] {
                    // Counted down before the reference goes. The other way round, another thread
                    // could get the freed slot and count it while this one was still counted, and
                    // held could pass 4 with the pool working correctly.
                    held.fetch_sub(1);
                    ReferencePtr<ReferencedBuffer> oldest = std::move(mine.front());
                    mine.erase(mine.begin());
                    ReferencePtr<ReferencedBuffer> second = oldest; // a second holder, as a queued task would be
                };
                for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round)
                {
                    attempts.fetch_add(1);
                    // Sizes run from 1 to 200, shifted by the thread's number: thread 1 asks for 1
                    // byte in round 199, thread 0 for 200.
                    ReferencePtr<ReferencedBuffer> buffer =
                        pool.allocate(kBytes, static_cast<size_t>(1 + (round + t) % 200));
                    const bool got = buffer != nullptr;
                    if (got)
                    {
                        const int now = held.fetch_add(1) + 1;
                        int most = mostHeld.load();
                        // Raises the maximum without a lock: a failed exchange reloads most, and
                        // the loop ends once the stored value is at least now.
                        while (now > most && !mostHeld.compare_exchange_weak(most, now))
                        {}
                        mine.push_back(std::move(buffer));
                    }
                    // A thread that is refused gives back a buffer it holds, so slots keep coming
                    // free while the pool is at its limit.
                    if (mine.size() == 2 || (!got && !mine.empty()))
                    {
                        releaseOldest();
                    }
                }
                while (!mine.empty())
                {
                    releaseOldest();
                }
            });
        }
        for (auto& thread : threads)
        {
            thread.join();
        }

        EXPECT_LE(mostHeld.load(), static_cast<int>(kLimit));
        const auto stats = statsOf(pool);
        EXPECT_EQ(stats.activeObjects, 0u);
        EXPECT_EQ(stats.allocations, stats.releases);
        // Refused calls are not in allocations, so both counters together must make up the
        // attempts.
        EXPECT_EQ(stats.allocations + stats.allocationDenials, attempts.load());
        EXPECT_EQ(stats.cacheHits + stats.cacheMisses, stats.allocations);
        EXPECT_EQ(stats.cacheMisses, stats.allocations);
    }

#ifndef NDEBUG
    // Needs assert, hence the NDEBUG guard. release() gives up the pointer without dropping its
    // reference, so the buffer is still out when the pool's destructor runs. The parentheses are
    // escaped because the expected text is a regular expression.
    TEST(BufferPoolDeathTest, DestroyingAPoolWithABufferHandedOutAsserts)
    {
        EXPECT_DEATH(
            {
                BufferPool pool;
                [[maybe_unused]] ReferencedBuffer* kept = pool.allocate(kBytes, 1).release();
            },
            "activeObjects\\(\\) == 0");
    }
#endif

} // namespace
