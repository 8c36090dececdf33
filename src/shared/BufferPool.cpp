/*
 * Recycles ReferencedBuffer objects so that packets need not allocate memory each time. allocate
 * takes the most recently returned buffer or creates one, fills it and adds a reference; release
 * takes it back and either keeps it in _free or deletes it. The counters and _free change only
 * under _lock, and _allocations - _releases is the number of buffers out, so every granted
 * allocation must be matched by exactly one release.
 */
#include "shared/BufferPool.h"

#include <cassert>
#include <cstdio>
#include <new>

BufferPool::~BufferPool()
{
    // A buffer still handed out would later return to a pool that no longer exists.
    assert(_allocations == _releases);
    for (ReferencedBuffer* buffer : _free)
    {
        delete buffer;
    }
}

// Measures capacity, not length, since that is the memory a kept buffer occupies. release adds
// this figure and allocate subtracts it, so a buffer must not change its capacity while it sits in
// _free, or _pooledBytes would drift.
uint64_t BufferPool::bytesOf(const ReferencedBuffer* buffer)
{
    return buffer->payload.capacity + buffer->metadata.capacity + kBufferOverheadBytes;
}

// Returns nullptr when the active limit is reached or memory runs out, so callers must check.
ReferencedBuffer* BufferPool::allocate(const unsigned char* data, size_t length)
{
    ReferencedBuffer* buffer = nullptr;
    {
        std::lock_guard guard(_lock);
        // A limit of 0 means none. With a limit of 2, 5 allocations and 3 releases leave 2 buffers
        // out, and the request is denied.
        if (_maxActiveObjects != 0 && _allocations - _releases >= _maxActiveObjects)
        {
            ++_allocationDenials;
            return nullptr;
        }
        // Counted under the same lock as the check, so concurrent misses cannot pass the limit.
        ++_allocations;
        if (!_free.empty())
        {
            buffer = _free.front();
            _free.pop_front();
            ++_cacheHits;
            --_pooledObjects;
            _pooledBytes -= bytesOf(buffer);
        }
        else
        {
            ++_cacheMisses;
        }
    }

    if (buffer == nullptr)
    {
        // Created outside the lock so that other threads need not wait for the heap.
        buffer = new (std::nothrow) ReferencedBuffer(this);
        if (buffer == nullptr)
        {
            std::lock_guard guard(_lock);
            // Takes back the counts made above; otherwise the buffer that never existed would
            // occupy an active slot for good.
            --_allocations;
            --_cacheMisses;
            return nullptr;
        }
    }

    // A recycled buffer still carries the metadata length of its last use.
    buffer->metadata.length = 0;
    try
    {
        buffer->allocate(data, length);
    }
    catch (const std::bad_alloc&)
    {
        // The caller drops the packet, as for a denial; the buffer goes back like any other.
        release(buffer);
        return nullptr;
    }
    buffer->__add_a_reference();
    return buffer;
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
        // The byte limit takes precedence; the object limit counts only when the byte limit is 0,
        // and with both 0 every buffer is kept. With a limit of 1000 and 800 bytes kept, a buffer
        // of 300 is deleted, one of 200 retained.
        if (_maxPooledBytes != 0)
        {
            retain = _pooledBytes + bytes <= _maxPooledBytes;
        }
        else if (_maxPooledObjects != 0)
        {
            retain = _pooledObjects < _maxPooledObjects;
        }
        // Counted whether the buffer is kept or deleted, since it is no longer out either way.
        ++_releases;
        if (retain)
        {
            // Returned to the front, where allocate takes from, so the buffer used last is reused
            // first.
            _free.push_front(buffer);
            _pooledBytes += bytes;
            ++_pooledObjects;
            return;
        }
    }
    delete buffer;
}

// Lowering a limit frees nothing at once; it is applied to buffers released from then on.
void BufferPool::setMaxPooledBytes(size_t value)
{
    std::lock_guard guard(_lock);
    _maxPooledBytes = value;
}

void BufferPool::setMaxPooledObjects(size_t value)
{
    std::lock_guard guard(_lock);
    _maxPooledObjects = value;
}

void BufferPool::setMaxActiveObjects(size_t value)
{
    std::lock_guard guard(_lock);
    _maxActiveObjects = value;
}

// Takes no lock itself: the caller must hold _lock, or the figures may not fit together.
void BufferPool::fillStats(_tagPoolStats* stats) const
{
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
    // Avoids dividing by zero before the first allocation.
    if (_allocations == 0)
    {
        stats->hitPercentage = 0;
        stats->missPercentage = 0;
        stats->denialPercentage = 0;
        return;
    }
    const float allocations = static_cast<float>(_allocations);
    stats->hitPercentage = static_cast<float>(_cacheHits) / allocations * 100.0f;
    stats->missPercentage = static_cast<float>(_cacheMisses) / allocations * 100.0f;
    // Denials are not part of _allocations, so this is a ratio to granted requests: 5 denials
    // beside 10 allocations give 50%.
    stats->denialPercentage = static_cast<float>(_allocationDenials) / allocations * 100.0f;
}

void BufferPool::getStats(_tagPoolStats* stats)
{
    if (stats == nullptr)
    {
        return;
    }
    std::lock_guard guard(_lock);
    fillStats(stats);
}

std::string BufferPool::getReport()
{
    _tagPoolStats stats;
    {
        // Only the copy needs the lock; the formatting works on the local snapshot.
        std::lock_guard guard(_lock);
        fillStats(&stats);
    }
    char line[256];
    std::snprintf(line, sizeof(line),
                  "ALC:%llu, RLS:%llu, DEN:%llu (%.2f%%), MPL:%zu, PLD:%zu, ACT:%zu, MAC:%zu, "
                  "HIT:%llu (%.2f%%), MIS:%llu (%.2f%%), PB:%llu",
                  static_cast<unsigned long long>(stats.allocations),
                  static_cast<unsigned long long>(stats.releases),
                  static_cast<unsigned long long>(stats.allocationDenials),
                  static_cast<double>(stats.denialPercentage),
                  static_cast<size_t>(stats.maxPooledObjects),
                  static_cast<size_t>(stats.pooledObjects),
                  static_cast<size_t>(stats.activeObjects),
                  static_cast<size_t>(stats.maxActiveObjects),
                  static_cast<unsigned long long>(stats.cacheHits),
                  static_cast<double>(stats.hitPercentage),
                  static_cast<unsigned long long>(stats.cacheMisses),
                  static_cast<double>(stats.missPercentage),
                  static_cast<unsigned long long>(stats.pooledBytes));
    return line;
}

void BufferPool::performHousekeeping()
{
}
