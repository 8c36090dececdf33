#include <gtest/gtest.h>

#include "shared/memory/ThreadsafeObjectPool.h"
#include "shared/net/BlobPacket.h"

TEST(ThreadsafeObjectPoolTest, ActiveLimitDeniesAndReleasedObjectsComeBackFirst)
{
    ThreadsafeObjectPool<BlobPacket> pool;
    pool.setMaxActiveObjects(2);
    BlobPacket* first = pool.allocate();
    BlobPacket* second = pool.allocate();
    EXPECT_EQ(nullptr, pool.allocate());
    second->release();
    EXPECT_EQ(second, pool.allocate());
    IPoolBase::_tagPoolStats stats;
    pool.getStats(&stats);
    EXPECT_EQ(3u, stats.allocations);
    EXPECT_EQ(1u, stats.allocationDenials);
    EXPECT_EQ(1u, stats.cacheHits);
    EXPECT_EQ(2u, stats.activeObjects);
    EXPECT_FLOAT_EQ(100.0f / 3.0f, stats.denialPercentage);
    first->release();
    second->release();
}

TEST(ThreadsafeObjectPoolTest, ByteLimitBelowOneObjectKeepsNothing)
{
    ThreadsafeObjectPool<BlobPacket> pool;
    pool.setMaxPooledBytes(10);
    BlobPacket* packet = pool.allocate();
    packet->release();
    IPoolBase::_tagPoolStats stats;
    pool.getStats(&stats);
    EXPECT_EQ(0u, stats.pooledObjects);
    EXPECT_EQ(1u, stats.releases);

    ThreadsafeObjectPool<BlobPacket> unbounded;
    unbounded.allocate()->release();
    unbounded.getStats(&stats);
    EXPECT_EQ(1u, stats.pooledObjects);
    EXPECT_EQ(80u, stats.pooledBytes);
}

TEST(ThreadsafeObjectPoolTest, NoAllocationsReportNoPercentages)
{
    ThreadsafeObjectPool<BlobPacket> pool;
    IPoolBase::_tagPoolStats stats;
    pool.getStats(&stats);
    EXPECT_EQ(0.0f, stats.hitPercentage);
    EXPECT_EQ(0.0f, stats.missPercentage);
    EXPECT_EQ(0.0f, stats.denialPercentage);
    EXPECT_NE(std::string::npos, pool.getReport().find("ALC:0, RLS:0, DEN:0 (0.00%)"));
}
