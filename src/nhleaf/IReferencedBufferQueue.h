#pragma once

class ReferencedBuffer;

// Where a relay link hands finished frames to a transport.
class IReferencedBufferQueue
{
public:
    virtual ~IReferencedBufferQueue() = default;
    // Takes a reference of its own on what it accepts; the caller keeps its reference.
    virtual void enqueue(ReferencedBuffer* buffer) = 0;
    virtual bool isQueueEmpty() = 0;
};
