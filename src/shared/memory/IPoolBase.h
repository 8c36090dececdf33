/*
 * Gives pools one interface for limits, counters and a text report, so that code holding only a
 * base pointer can tune, inspect or delete a pool whatever it stores.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What the status report and the housekeeping use on every pool.
class IPoolBase
{
public:
    struct _tagPoolStats
    {
        uint64_t maxPooledBytes = 0;
        uint64_t maxPooledObjects = 0;
        uint64_t maxActiveObjects = 0;
        uint64_t allocations = 0;
        uint64_t releases = 0;
        uint64_t cacheHits = 0;
        uint64_t cacheMisses = 0;
        uint64_t allocationDenials = 0;
        uint64_t pooledObjects = 0;
        uint64_t pooledBytes = 0;
        uint64_t activeObjects = 0;
        // The percentages run from 0 upwards on a scale where 100 equals the number of
        // allocations, and stay 0 until the first allocation.
        float hitPercentage = 0;
        float missPercentage = 0;
        float denialPercentage = 0;
    };

    virtual ~IPoolBase() = default;

    virtual std::string getReport() = 0;
    virtual void setMaxPooledBytes(size_t value) = 0;
    virtual void setMaxPooledObjects(size_t value) = 0;
    virtual void setMaxActiveObjects(size_t value) = 0;
    virtual void getStats(_tagPoolStats* stats) = 0;
    virtual void performHousekeeping() = 0;
};
