#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/memory/IPoolBase.h"

// The limits and counters of one pool, kept under the pool's own lock. A limit of 0 means none.
struct PoolCounters
{
    size_t maxPooledBytes = 0;
    size_t maxPooledObjects = 0;
    size_t maxActiveObjects = 0;
    uint64_t allocations = 0;
    uint64_t releases = 0;
    uint64_t cacheHits = 0;
    uint64_t cacheMisses = 0;
    uint64_t allocationDenials = 0;
    uint64_t pooledBytes = 0;
    uint64_t pooledObjects = 0;

    uint64_t activeObjects() const { return allocations - releases; }
    // True, and the denial counted, when every object the limit allows is handed out.
    bool denyAllocation();
    void fill(IPoolBase::_tagPoolStats* stats) const;
    // The pool's line of the status report.
    std::string report() const;
};
