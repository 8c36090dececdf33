/*
 * Checks the limits, reuse and counters of ThreadsafeObjectPool with BlobPacket as the pooled
 * type. Resetting a PooledPtr hands the object back, and the next allocate() takes a kept object
 * before it makes a new one.
 */
#include <gtest/gtest.h>

#include "shared/memory/ThreadsafeObjectPool.h"
#include "shared/net/BlobPacket.h"

TEST(ThreadsafeObjectPoolTest, ActiveLimitDeniesAndReleasedObjectsComeBackFirst)
{
    ThreadsafeObjectPool<BlobPacket> pool;
    pool.setMaxActiveObjects(2);
    PooledPtr<BlobPacket> first = pool.allocate();
    PooledPtr<BlobPacket> second = pool.allocate();
    EXPECT_EQ(nullptr, pool.allocate());
    const BlobPacket* released = second.get();
    second.reset();
    second = pool.allocate();
    EXPECT_EQ(released, second.get());
    IPoolBase::_tagPoolStats stats;
    pool.getStats(&stats);
    // Two new packets and one reused make three allocations. The refused call is not among them
    // but is measured against them: 1 / 3 = 33.33%.
    EXPECT_EQ(3u, stats.allocations);
    EXPECT_EQ(1u, stats.allocationDenials);
    EXPECT_EQ(1u, stats.cacheHits);
    EXPECT_EQ(2u, stats.activeObjects);
    EXPECT_FLOAT_EQ(100.0f / 3.0f, stats.denialPercentage);
}

TEST(ThreadsafeObjectPoolTest, ByteLimitBelowOneObjectKeepsNothing)
{
    ThreadsafeObjectPool<BlobPacket> pool;
    // One empty packet counts 80 bytes, so a limit of 10 keeps none; the release is counted all
    // the same.
    pool.setMaxPooledBytes(10);
    pool.allocate().reset();
    IPoolBase::_tagPoolStats stats;
    pool.getStats(&stats);
    EXPECT_EQ(0u, stats.pooledObjects);
    EXPECT_EQ(1u, stats.releases);

    ThreadsafeObjectPool<BlobPacket> unbounded;
    unbounded.allocate().reset();
    unbounded.getStats(&stats);
    EXPECT_EQ(1u, stats.pooledObjects);
    EXPECT_EQ(80u, stats.pooledBytes);
}

TEST(ThreadsafeObjectPoolTest, NoAllocationsReportNoPercentages)
{
    ThreadsafeObjectPool<BlobPacket> pool;
    IPoolBase::_tagPoolStats stats;
    pool.getStats(&stats);
    // Without allocations each ratio would be 0 / 0, and a NaN would fail these comparisons.
    EXPECT_EQ(0.0f, stats.hitPercentage);
    EXPECT_EQ(0.0f, stats.missPercentage);
    EXPECT_EQ(0.0f, stats.denialPercentage);
    EXPECT_NE(std::string::npos, pool.getReport().find("ALC:0, RLS:0, DEN:0 (0.00%)"));
}
