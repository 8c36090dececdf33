#pragma once

#include <cstddef>

#include "shared/base/ReferenceCountedObject.h"
#include "shared/base/SmartBuffer.h"

class BufferPool;

// A pooled, reference-counted byte buffer. Only BufferPool::allocate creates one; the
// release of its last reference hands it back to that pool.
class ReferencedBuffer : public ReferenceCountedObject
{
public:
    explicit ReferencedBuffer(BufferPool* pool);

    // Replaces the payload by a copy of length bytes of data. With null data the payload gets
    // room for at least length bytes and that length, unfilled; null data and length 0 free
    // the payload's storage. Returns the payload bytes.
    unsigned char* allocate(const unsigned char* data, size_t length);

    void deleteThis() override;

    BufferPool* getPool() const { return _pool; }

    SmartBuffer<unsigned char> payload;
    // The owner's own area (the transports put the sender's address here); emptied each time
    // the buffer is handed out.
    SmartBuffer<unsigned char> metadata;

private:
    BufferPool* const _pool;
};
