#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "shared/base/ReferencePtr.h"
#include "shared/memory/IPoolBase.h"
#include "shared/memory/PoolCounters.h"
#include "shared/memory/ReferencedBuffer.h"

// Hands out ReferencedBuffers holding a copy of the given bytes and keeps returned buffers,
// storage included, for reuse within its limits. A limit of 0 means no limit.
class BufferPool : public IPoolBase
{
public:
    // The size counted for a buffer object besides the capacities of its two byte areas.
    static constexpr size_t kBufferOverheadBytes = 152;

    BufferPool() = default;
    ~BufferPool() override;

    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer holding a copy of the bytes, or null when maxActiveObjects buffers are handed out
    // (or memory runs out).
    ReferencePtr<ReferencedBuffer> allocate(const unsigned char* data, size_t length);

    // Takes back a buffer whose count has reached 0; called from its deleteThis.
    void release(ReferencedBuffer* buffer);

    std::string getReport() override;
    void setMaxPooledBytes(size_t value) override;
    void setMaxPooledObjects(size_t value) override;
    void setMaxActiveObjects(size_t value) override;
    void getStats(_tagPoolStats* stats) override;
    void performHousekeeping() override;

private:
    static uint64_t bytesOf(const ReferencedBuffer* buffer);

    PoolCounters _counters;
    mutable std::mutex _lock;
    // Most recently returned first, so the buffer with storage already grown is reused first.
    std::deque<std::unique_ptr<ReferencedBuffer>> _free;
};
