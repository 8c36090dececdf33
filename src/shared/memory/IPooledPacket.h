#pragma once

#include <cstddef>
#include <memory>

#include "shared/base/SmartBuffer.h"
#include "shared/memory/IPoolBase.h"

namespace Crypto
{
    class Transformer;
}

class IObjectPool;

// A byte sequence a transport can send.
class IBuffer
{
public:
    virtual ~IBuffer() = default;
    virtual const unsigned char* getBuffer() const = 0;
    virtual size_t getSize() const = 0;
    virtual void assignBuffer(const unsigned char* data, size_t length) = 0;
};

// An object an IObjectPool hands out; release() gives it back (or deletes it outside a pool).
class IPooledObject
{
public:
    virtual ~IPooledObject() = default;
    virtual void initForUse() = 0;
    virtual void setPool(IObjectPool* pool) { _pool = pool; }
    virtual void release();
    virtual size_t getAllocatedMemorySize() const = 0;

protected:
    IObjectPool* _pool = nullptr;
};

class IObjectPool : public IPoolBase
{
public:
    virtual void clear() = 0;
    virtual IPooledObject* allocatePooledObject() = 0;
    virtual void releasePooledObject(IPooledObject* object) = 0;
};

// Owns a pooled object: gives it back (release()) when it goes.
struct ReleasePooledObject
{
    void operator()(IPooledObject* object) const { object->release(); }
};
template <typename T>
using PooledPtr = std::unique_ptr<T, ReleasePooledObject>;

// A pooled datagram: RTP packets and blob packets.
class IPooledPacket : public IBuffer, public IPooledObject
{
public:
    enum PooledPacketType_t : int
    {
        pptRtp = 0,
        pptBlob = 1
    };

    // Implemented by the engine: packets by kind, null when the pool refuses.
    class IAllocator
    {
    public:
        virtual ~IAllocator() = default;
        virtual PooledPtr<IPooledPacket> allocatePooledPacket(PooledPacketType_t type) = 0;
    };

    // Replaces the content by its encryption into scratch; false (content kept) when nothing
    // could be encrypted.
    virtual bool encrypt(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch) = 0;
};

inline void IPooledObject::release()
{
    if (_pool != nullptr)
        _pool->releasePooledObject(this);
    else
        delete this;
}
