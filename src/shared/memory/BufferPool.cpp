#include "shared/memory/BufferPool.h"

#include <cassert>
#include <new>

BufferPool::~BufferPool()
{
    // A buffer still handed out would later return to a pool that no longer exists.
    assert(_counters.activeObjects() == 0);
}

uint64_t BufferPool::bytesOf(const ReferencedBuffer* buffer)
{
    return buffer->payload.capacity + buffer->metadata.capacity + kBufferOverheadBytes;
}

ReferencePtr<ReferencedBuffer> BufferPool::allocate(const unsigned char* data, size_t length)
{
    std::unique_ptr<ReferencedBuffer> buffer;
    {
        std::lock_guard guard(_lock);
        if (_counters.denyAllocation())
        {
            return nullptr;
        }
        // Counted under the same lock as the check, so concurrent misses cannot pass the limit.
        ++_counters.allocations;
        if (!_free.empty())
        {
            buffer = std::move(_free.front());
            _free.pop_front();
            ++_counters.cacheHits;
            --_counters.pooledObjects;
            _counters.pooledBytes -= bytesOf(buffer.get());
        }
        else
        {
            ++_counters.cacheMisses;
        }
    }

    if (buffer == nullptr)
    {
        buffer.reset(new (std::nothrow) ReferencedBuffer(this));
        if (buffer == nullptr)
        {
            std::lock_guard guard(_lock);
            --_counters.allocations;
            --_counters.cacheMisses;
            return nullptr;
        }
    }

    buffer->metadata.length = 0;
    try
    {
        buffer->allocate(data, length);
    }
    catch (const std::bad_alloc&)
    {
        // The caller drops the packet, as for a denial; the buffer goes back like any other.
        release(buffer.release());
        return nullptr;
    }
    // From here the buffer's references own it: the last one gives it back through deleteThis.
    return ReferencePtr<ReferencedBuffer>(buffer.release());
}

void BufferPool::release(ReferencedBuffer* buffer)
{
    if (buffer == nullptr)
    {
        return;
    }
    {
        std::lock_guard guard(_lock);
        const uint64_t bytes = bytesOf(buffer);
        bool retain = true;
        if (_counters.maxPooledBytes != 0)
        {
            retain = _counters.pooledBytes + bytes <= _counters.maxPooledBytes;
        }
        else if (_counters.maxPooledObjects != 0)
        {
            retain = _counters.pooledObjects < _counters.maxPooledObjects;
        }
        ++_counters.releases;
        if (retain)
        {
            _free.emplace_front(buffer);
            _counters.pooledBytes += bytes;
            ++_counters.pooledObjects;
            return;
        }
    }
    // Deleted outside the lock.
    std::unique_ptr<ReferencedBuffer> discarded(buffer);
}

void BufferPool::setMaxPooledBytes(size_t value)
{
    std::lock_guard guard(_lock);
    _counters.maxPooledBytes = value;
}

void BufferPool::setMaxPooledObjects(size_t value)
{
    std::lock_guard guard(_lock);
    _counters.maxPooledObjects = value;
}

void BufferPool::setMaxActiveObjects(size_t value)
{
    std::lock_guard guard(_lock);
    _counters.maxActiveObjects = value;
}

void BufferPool::getStats(_tagPoolStats* stats)
{
    if (stats == nullptr)
    {
        return;
    }
    std::lock_guard guard(_lock);
    _counters.fill(stats);
}

std::string BufferPool::getReport()
{
    std::lock_guard guard(_lock);
    return _counters.report();
}

void BufferPool::performHousekeeping() {}
