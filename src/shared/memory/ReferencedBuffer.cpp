/*
 * Fills a pooled buffer's payload and routes the end of its last reference back to the pool
 * instead of deleting the object.
 */
#include "shared/memory/ReferencedBuffer.h"

#include "shared/memory/BufferPool.h"

ReferencedBuffer::ReferencedBuffer(BufferPool* pool) : _pool(pool) {}

unsigned char* ReferencedBuffer::allocate(const unsigned char* data, size_t length)
{
    // Dropping the old length first makes the append below replace the content instead of
    // extending it.
    payload.length = 0;
    if (data != nullptr)
    {
        payload.append(data, length);
    }
    else if (length == 0)
    {
        payload.freeStorage();
    }
    else
    {
        payload.reserve(length);
        payload.length = length;
    }
    return payload.data;
}

void ReferencedBuffer::deleteThis() { _pool->release(this); }
