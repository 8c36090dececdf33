/*
 * Applies the policy's tuning limits to the engine's packet and buffer pools and hands out objects
 * from them. applyPoolLimits belongs on the main queue, while the allocate methods carry no queue
 * check. Each of those draws on one pool, with allocatePooledPacket choosing between the RTP and
 * blob pools by type and answering null for any other type.
 */
#include "shared/memory/ReferencedBuffer.h"
#include "tavric/engine/Engine.h"

namespace
{
    constexpr size_t kMb = 1048576;
}

void Engine::applyPoolLimits()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    const auto& t = _policy.internals.tuning;
    auto limit = [](IPoolBase& pool, uint32_t mb, uint32_t objects, uint32_t active) {
        // Widened before the multiplication: 4096 MB times kMb would wrap to 0 in 32 bits, but
        // gives 4294967296 in a 64-bit size_t.
        pool.setMaxPooledBytes(static_cast<size_t>(mb) * kMb);
        pool.setMaxPooledObjects(objects);
        pool.setMaxActiveObjects(active);
    };
    limit(_rtpPacketPool, t.maxPooledRtpMb, t.maxPooledRtpObjects, t.maxActiveRtpObjects);
    limit(_blobPacketPool, t.maxPooledBlobMb, t.maxPooledBlobObjects, t.maxActiveBlobObjects);
    // Both buffer pools get the full buffer limits, so together they may reach twice the
    // configured figures.
    limit(_inputAudioBufferPool, t.maxPooledBufferMb, t.maxPooledBufferObjects, t.maxActiveBufferObjects);
    limit(_inboundPacketBufferPool, t.maxPooledBufferMb, t.maxPooledBufferObjects, t.maxActiveBufferObjects);
}

PooledPtr<IPooledPacket> Engine::allocatePooledPacket(IPooledPacket::PooledPacketType_t type)
{
    switch (type)
    {
    case IPooledPacket::pptRtp: return allocateRtpPacket();
    case IPooledPacket::pptBlob: return allocateBlobPacket();
    default: return nullptr;
    }
}

PooledPtr<RtpPacket> Engine::allocateRtpPacket()
{
    PooledPtr<RtpPacket> packet = _rtpPacketPool.allocate();
    if (packet != nullptr)
    {
        // Every RTP packet is pointed at the one area _decodeArea holds, so the packets share that
        // scratch space and do not own it.
        packet->setDecodeScratch(_decodeArea.get());
    }
    return packet;
}

PooledPtr<BlobPacket> Engine::allocateBlobPacket() { return _blobPacketPool.allocate(); }

ReferencePtr<ReferencedBuffer> Engine::allocateInboundReferencedBuffer(const unsigned char* data, size_t length)
{
    return _inboundPacketBufferPool.allocate(data, length);
}

ReferencePtr<ReferencedBuffer> Engine::allocateInputAudioReferencedBuffer(const short* samples, size_t count)
{
    // The pool counts bytes, not samples: 160 samples are passed as 320 bytes.
    return _inputAudioBufferPool.allocate(reinterpret_cast<const unsigned char*>(samples), count * sizeof(short));
}
