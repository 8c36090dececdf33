/*
 * Hands out reusable objects of one type and takes them back, keeping idle ones in a deque used as
 * a stack. allocate goes through allocatePooledObject, which reuses the front object or constructs
 * a T and ties it to this pool; releasePooledObject resets an object and keeps it, or deletes it
 * when a limit is exceeded. Both call initForUse, so an object is reset on its way in and again on
 * its way out. The limits, counters and deque share one mutex, while construction and deletion of
 * objects happen outside it.
 */
#pragma once

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "shared/IPooledPacket.h"

// A LIFO pool of T (an IPooledObject) bounded by kept bytes or objects and by objects out.
// Allocation and release come from any thread; one mutex serializes them.
template <typename T>
class ThreadsafeObjectPool : public IObjectPool
{
public:
    ThreadsafeObjectPool() = default;
    // Frees idle objects only. Those still out must be released before the pool is destroyed, as
    // they would otherwise return to a dead pool.
    ~ThreadsafeObjectPool() override { clear(); }
    ThreadsafeObjectPool(const ThreadsafeObjectPool&) = delete;
    ThreadsafeObjectPool& operator=(const ThreadsafeObjectPool&) = delete;

    // The cast holds as long as nothing but T objects is released into this pool. A denial passes
    // through as nullptr.
    T* allocate() { return static_cast<T*>(allocatePooledObject()); }

    IPooledObject* allocatePooledObject() override
    {
        IPooledObject* object = nullptr;
        {
            std::lock_guard<std::mutex> guard(_lock);
            // A limit of 0 means none; a denial counts neither as an allocation nor as a miss.
            if (_maxActiveObjects != 0 && _allocations - _releases >= _maxActiveObjects)
            {
                ++_allocationDenials;
                return nullptr;
            }
            if (_pooledObjects != 0)
            {
                object = _free.front();
                _free.pop_front();
                // Subtracted before initForUse below gets a chance to change the size, so it
                // matches what releasePooledObject added.
                _pooledBytes -= object->getAllocatedMemorySize();
                --_pooledObjects;
                ++_allocations;
                ++_cacheHits;
            }
        }
        if (object == nullptr)
        {
            // Built outside the lock: a throwing constructor leaves the counters as they were.
            object = new T();
            std::lock_guard<std::mutex> guard(_lock);
            // Set once at creation; a recycled object still belongs to the same pool.
            object->setPool(this);
            ++_allocations;
            ++_cacheMisses;
        }
        // Runs without the lock, as the object now belongs to this caller alone.
        object->initForUse();
        return object;
    }

    void releasePooledObject(IPooledObject* object) override
    {
        if (object == nullptr)
        {
            return;
        }
        // A unique_lock, because the deleting path has to let go of the mutex early.
        std::unique_lock<std::mutex> guard(_lock);
        ++_releases;
        size_t size = object->getAllocatedMemorySize();
        // Landing exactly on the limit is still allowed: with a limit of 1000 and 800 kept, 200
        // more fit, 201 do not.
        const bool overBytes = _maxPooledBytes != 0 && size + _pooledBytes > _maxPooledBytes;
        // The object limit applies only while no byte limit is set.
        const bool overObjects = _maxPooledBytes == 0 && _maxPooledObjects != 0 && _pooledObjects >= _maxPooledObjects;
        if (overBytes || overObjects)
        {
            guard.unlock();
            delete object;
            return;
        }
        object->initForUse();
        // Measured again because initForUse may change the allocated size, and _pooledBytes must
        // hold the size the object has while it is kept.
        size = object->getAllocatedMemorySize();
        _pooledBytes += size;
        ++_pooledObjects;
        _free.push_front(object);
    }

    // Empties the idle list but leaves the allocation and release counters alone, so objects still
    // out remain counted and can be released afterwards.
    void clear() override
    {
        std::deque<IPooledObject*> kept;
        {
            std::lock_guard<std::mutex> guard(_lock);
            // Swapping under the lock detaches the whole list at once, so the deletions need not
            // block other threads.
            kept.swap(_free);
            _pooledBytes = 0;
            _pooledObjects = 0;
        }
        for (IPooledObject* object : kept)
        {
            delete object;
        }
    }

    // As with the other limits, a new value acts on later calls only and deletes nothing already
    // kept.
    void setMaxPooledBytes(size_t value) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        _maxPooledBytes = value;
    }
    void setMaxPooledObjects(size_t value) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        _maxPooledObjects = value;
    }
    void setMaxActiveObjects(size_t value) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        _maxActiveObjects = value;
    }

    // stats must not be null. All figures are read under one lock, so they describe the same
    // moment.
    void getStats(_tagPoolStats* stats) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        stats->maxPooledBytes = _maxPooledBytes;
        stats->maxPooledObjects = _maxPooledObjects;
        stats->maxActiveObjects = _maxActiveObjects;
        stats->allocations = _allocations;
        stats->releases = _releases;
        stats->cacheHits = _cacheHits;
        stats->cacheMisses = _cacheMisses;
        stats->allocationDenials = _allocationDenials;
        stats->pooledObjects = _pooledObjects;
        stats->pooledBytes = _pooledBytes;
        stats->activeObjects = _allocations - _releases;
        stats->hitPercentage = percentOf(_cacheHits);
        stats->missPercentage = percentOf(_cacheMisses);
        stats->denialPercentage = percentOf(_allocationDenials);
    }

    std::string getReport() override
    {
        std::lock_guard<std::mutex> guard(_lock);
        char line[256];
        // The %zu fields need a size_t and the %llu fields an unsigned long long, hence the casts
        // of the uint64_t counters.
        std::snprintf(line, sizeof(line),
                      "ALC:%llu, RLS:%llu, DEN:%llu (%.2f%%), MPL:%zu, PLD:%zu, ACT:%zu, MAC:%zu, HIT:%llu (%.2f%%), "
                      "MIS:%llu (%.2f%%), PB:%llu",
                      ull(_allocations), ull(_releases), ull(_allocationDenials), percentOf(_allocationDenials),
                      _maxPooledObjects, static_cast<size_t>(_pooledObjects),
                      static_cast<size_t>(_allocations - _releases), _maxActiveObjects, ull(_cacheHits),
                      percentOf(_cacheHits), ull(_cacheMisses), percentOf(_cacheMisses), ull(_pooledBytes));
        return line;
    }

    void performHousekeeping() override {}

private:
    static unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }
    // Reads _allocations, so the caller must hold _lock. 3 hits in 4 allocations give 75; before
    // the first allocation the result is 0 instead of a division by zero.
    float percentOf(uint64_t count) const
    {
        return _allocations == 0 ? 0.0f : static_cast<float>(count) / static_cast<float>(_allocations) * 100.0f;
    }

    std::mutex _lock;
    // The front is the object released last. Its size always equals _pooledObjects when the lock
    // is free.
    std::deque<IPooledObject*> _free;
    size_t _maxPooledBytes = 0;
    size_t _maxPooledObjects = 0;
    size_t _maxActiveObjects = 0;
    // Counts granted requests only and equals _cacheHits + _cacheMisses; less _releases, it gives
    // the objects out.
    uint64_t _allocations = 0;
    uint64_t _releases = 0;
    uint64_t _cacheHits = 0;
    uint64_t _cacheMisses = 0;
    uint64_t _allocationDenials = 0;
    uint64_t _pooledBytes = 0;
    uint64_t _pooledObjects = 0;
};
