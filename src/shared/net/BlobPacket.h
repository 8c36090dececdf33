#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/base/SmartBuffer.h"
#include "shared/memory/IPooledPacket.h"

// A pooled packet of plain bytes: presence-group blobs and descriptors, raw datagrams,
// rangers and discovery announcements.
class BlobPacket : public IPooledPacket
{
public:
    BlobPacket() = default;
    BlobPacket(const unsigned char* data, unsigned long length);
    ~BlobPacket() override = default;
    BlobPacket(const BlobPacket&) = delete;
    BlobPacket& operator=(const BlobPacket&) = delete;

    const unsigned char* getBuffer() const override { return _content.data; }
    size_t getSize() const override { return _content.length; }
    // Null data or length 0 frees the content; fixed content is left as it is.
    void assignBuffer(const unsigned char* data, size_t length) override;
    // False with no transformer, when the transform yields nothing, or when the content is
    // fixed (the clear packet must never go out as if encrypted).
    bool encrypt(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch) override;

    void initForUse() override {}
    size_t getAllocatedMemorySize() const override { return _content.capacity + sizeof(BlobPacket); }

    // Freezes the current content: assignBuffer with data leaves it unchanged.
    void setFixed(bool fixed) { _fixed = fixed; }
    bool isFixed() const { return _fixed; }
    size_t getCapacity() const { return _content.capacity; }
    uint64_t getReuseCount() const { return _reuseCount; }
    uint64_t getAllocationCount() const { return _allocationCount; }

private:
    void freeContent();

    SmartBuffer<unsigned char> _content;
    bool _fixed = false;
    uint64_t _reuseCount = 0;
    uint64_t _allocationCount = 0;
};
