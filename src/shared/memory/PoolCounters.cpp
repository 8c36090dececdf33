/*
 * Decides whether a pool may hand out another object, and turns its counters into a snapshot or a
 * line of text. The report formats what fill() computed, so both views agree. No lock is taken
 * here, so the pool has to hold its own around each call.
 */
#include "shared/memory/PoolCounters.h"

#include <cstdio>

namespace
{
    unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }
}

bool PoolCounters::denyAllocation()
{
    // With a limit of 2, 5 allocations and 3 releases leave 2 objects out, so the next request is
    // denied.
    if (maxActiveObjects == 0 || activeObjects() < maxActiveObjects)
    {
        return false;
    }
    ++allocationDenials;
    return true;
}

void PoolCounters::fill(IPoolBase::_tagPoolStats* stats) const
{
    stats->maxPooledBytes = maxPooledBytes;
    stats->maxPooledObjects = maxPooledObjects;
    stats->maxActiveObjects = maxActiveObjects;
    stats->allocations = allocations;
    stats->releases = releases;
    stats->cacheHits = cacheHits;
    stats->cacheMisses = cacheMisses;
    stats->allocationDenials = allocationDenials;
    stats->pooledObjects = pooledObjects;
    stats->pooledBytes = pooledBytes;
    stats->activeObjects = activeObjects();
    // Without allocations the result is 0 instead of a division by zero. A denial does not count
    // as an allocation, so 8 allocations and 2 denials give 25%.
    auto percentOf = [this](uint64_t count) {
        return allocations == 0 ? 0.0f : static_cast<float>(count) / static_cast<float>(allocations) * 100.0f;
    };
    stats->hitPercentage = percentOf(cacheHits);
    stats->missPercentage = percentOf(cacheMisses);
    stats->denialPercentage = percentOf(allocationDenials);
}

std::string PoolCounters::report() const
{
    IPoolBase::_tagPoolStats stats;
    fill(&stats);
    char line[256];
    std::snprintf(line, sizeof(line),
                  "ALC:%llu, RLS:%llu, DEN:%llu (%.2f%%), MPL:%zu, PLD:%zu, ACT:%zu, MAC:%zu, "
                  "HIT:%llu (%.2f%%), MIS:%llu (%.2f%%), PB:%llu",
                  ull(stats.allocations), ull(stats.releases), ull(stats.allocationDenials),
                  static_cast<double>(stats.denialPercentage), maxPooledObjects,
                  static_cast<size_t>(stats.pooledObjects), static_cast<size_t>(stats.activeObjects), maxActiveObjects,
                  ull(stats.cacheHits), static_cast<double>(stats.hitPercentage), ull(stats.cacheMisses),
                  static_cast<double>(stats.missPercentage), ull(stats.pooledBytes));
    return line;
}
