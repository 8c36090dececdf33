/*
 * Keeps released objects for reuse and builds a new one only when none is kept. An object cycles
 * from allocatePooledObject() to its holder, then through its own release() back to
 * releasePooledObject(), which keeps or deletes it. The free list and the counters change together
 * under the mutex, while construction and deletion are kept outside it. The pool must outlive the
 * objects it handed out, since they hold a plain pointer to it.
 */
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "shared/memory/IPooledPacket.h"
#include "shared/memory/PoolCounters.h"

// A LIFO pool of T (an IPooledObject) bounded by kept bytes or objects and by objects out.
// Allocation and release come from any thread; one mutex serializes them.
template <typename T>
class ThreadsafeObjectPool : public IObjectPool
{
public:
    ThreadsafeObjectPool() = default;
    ~ThreadsafeObjectPool() override { clear(); }
    ThreadsafeObjectPool(const ThreadsafeObjectPool&) = delete;
    ThreadsafeObjectPool& operator=(const ThreadsafeObjectPool&) = delete;

    // Null when the pool refuses.
    PooledPtr<T> allocate() { return PooledPtr<T>(static_cast<T*>(allocatePooledObject())); }

    IPooledObject* allocatePooledObject() override
    {
        IPooledObject* object = nullptr;
        {
            std::lock_guard<std::mutex> guard(_lock);
            if (_counters.denyAllocation())
            {
                return nullptr;
            }
            if (_counters.pooledObjects != 0)
            {
                // The front is the object returned last. Ownership leaves the unique_ptr here and
                // passes to the caller as a raw pointer.
                object = _free.front().release();
                _free.pop_front();
                // This must subtract the same size that was added on release, so an object's
                // allocated size must not change while it is kept.
                _counters.pooledBytes -= object->getAllocatedMemorySize();
                --_counters.pooledObjects;
                ++_counters.allocations;
                ++_counters.cacheHits;
            }
        }
        if (object == nullptr)
        {
            // Built outside the lock: a throwing constructor leaves the counters as they were.
            auto made = std::make_unique<T>();
            // Without the pool pointer, release() would delete the object instead of bringing it
            // back here.
            made->setPool(this);
            std::lock_guard<std::mutex> guard(_lock);
            ++_counters.allocations;
            ++_counters.cacheMisses;
            object = made.release();
        }
        // Runs for reused and new objects alike, after the lock is gone.
        object->initForUse();
        return object;
    }

    void releasePooledObject(IPooledObject* object) override
    {
        if (object == nullptr)
        {
            return;
        }
        std::unique_lock<std::mutex> guard(_lock);
        ++_counters.releases;
        size_t size = object->getAllocatedMemorySize();
        // With a limit of 1000 and 900 bytes kept, an object of 100 is kept and one of 101 is
        // deleted. The object limit below counts only while no byte limit is set.
        const bool overBytes = _counters.maxPooledBytes != 0 && size + _counters.pooledBytes > _counters.maxPooledBytes;
        const bool overObjects = _counters.maxPooledBytes == 0 && _counters.maxPooledObjects != 0 &&
                                 _counters.pooledObjects >= _counters.maxPooledObjects;
        std::unique_ptr<IPooledObject> owned(object);
        if (overBytes || overObjects)
        {
            // Locals are destroyed in reverse order, so without this unlock the object would be
            // deleted while the mutex is still held.
            guard.unlock();
            return;
        }
        owned->initForUse();
        // Measured again because initForUse() may change the storage, and the total must match
        // what a later allocation subtracts.
        size = owned->getAllocatedMemorySize();
        _counters.pooledBytes += size;
        ++_counters.pooledObjects;
        _free.push_front(std::move(owned));
    }

    void clear() override
    {
        // Deleted outside the lock.
        std::deque<std::unique_ptr<IPooledObject>> kept;
        // Declared after the list, so the guard unlocks before the list destroys its objects.
        std::lock_guard<std::mutex> guard(_lock);
        kept.swap(_free);
        _counters.pooledBytes = 0;
        _counters.pooledObjects = 0;
    }

    void setMaxPooledBytes(size_t value) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        _counters.maxPooledBytes = value;
    }
    void setMaxPooledObjects(size_t value) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        _counters.maxPooledObjects = value;
    }
    void setMaxActiveObjects(size_t value) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        _counters.maxActiveObjects = value;
    }

    void getStats(_tagPoolStats* stats) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        _counters.fill(stats);
    }

    std::string getReport() override
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _counters.report();
    }

    void performHousekeeping() override {}

private:
    std::mutex _lock;
    std::deque<std::unique_ptr<IPooledObject>> _free;
    PoolCounters _counters;
};
