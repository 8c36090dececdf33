#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/base/SmartBuffer.h"
#include "shared/base/TavricIds.h"
#include "shared/memory/IPooledPacket.h"
#include "tavric/rtp/RtpHeader.h"

class IDecoder;

// One RTP datagram (12-byte header, optional header extension, payload) with its decoded audio.
class RtpPacket : public IPooledPacket
{
public:
    static constexpr size_t kHeaderSize = RtpHeader::kFixedSize;
    static constexpr size_t kDecodeCapacity = 40000;

    RtpPacket() = default;
    RtpPacket(const unsigned char* bytes, size_t size);
    ~RtpPacket() override = default;
    RtpPacket(const RtpPacket&) = delete;
    RtpPacket& operator=(const RtpPacket&) = delete;

    // False (contents kept) for a datagram shorter than an RTP header.
    bool loadFrom(const unsigned char* bytes, size_t size);

    const unsigned char* getBuffer() const override { return _bytes.data; }
    size_t getSize() const override { return _bytes.length; }
    void assignBuffer(const unsigned char* bytes, size_t size) override;
    bool encrypt(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch) override;

    // Sizes the datagram for an extension of extensionSize data bytes and copies the payload in.
    bool buildSkeleton(size_t extensionSize, const unsigned char* payload, size_t payloadSize);
    // Writes the header and the extension into the datagram buildSkeleton sized.
    bool buildHeader(unsigned short payloadType, bool marker, unsigned int ssrc, unsigned short sequence,
                     unsigned int timestamp, const unsigned char* extension, size_t extensionSize,
                     unsigned short extensionProfile);

    // Header length of the held datagram as its bytes declare it (CSRCs, extension); may exceed
    // the datagram when it is malformed.
    size_t declaredHeaderLength() const;

    size_t decodeToPcm(IDecoder* decoder);
    // Loads the decoder's concealment of one missing packet as this packet's audio; returns what
    // the decoder gave (below 1: nothing loaded).
    int concealToPcm(IDecoder* decoder);
    void loadPcm(const short* samples, size_t count);
    size_t trimPcmBuffer(size_t count);

    void initForUse() override;
    size_t getAllocatedMemorySize() const override { return _bytes.capacity + 2 * _pcm.capacity + sizeof(RtpPacket); }

    void setDecodeScratch(short* area) { _decodeScratch = area; }
    size_t getDecodedSamples() const { return _decodedSamples; }
    const short* getPcmCursor() const { return _pcmCursor; }
    size_t getPcmRemaining() const { return _pcmRemaining; }

private:
    SmartBuffer<unsigned char> _bytes;
    SmartBuffer<short> _pcm;
    size_t _decodedSamples = 0;
    short* _decodeScratch = nullptr;
    const short* _pcmCursor = nullptr;
    size_t _pcmRemaining = 0;
};

namespace RtpUtils
{

    constexpr unsigned short kTalkerExtensionProfile = 0x0778;
    constexpr size_t kMaxTalkerExtensionSize = 42;
    constexpr size_t kTalkerExtensionBufferSize = 43;

    // Talk-spurt flags of the talker extension.
    enum TalkerFlags_t : unsigned short
    {
        tfEmergency = 0x0001,
        tfEnd = 0x0002,
        tfAuto = 0x0004,
        tfStickyTid = 0x0008,
        tfTidInvalidated = 0x0010,
        tfRxMuteSpc = 0x0020,
        tfStart = 0x0040
    };
    // Clears the engine-owned bits from an application's flags.
    constexpr unsigned short kApplicationFlagsMask = 0xFF8D;

    enum XtnFlags_t : unsigned char
    {
        xfAlias = 0x01,
        xfNodeId = 0x02,
        xfSubTag = 0x04,
        xfTxId = 0x08
    };

#pragma pack(push, 1)
    struct _ExtendedParsedTavricRtpHeaderExtension_t
    {
        uint32_t valid;
        uint16_t flags;
        uint8_t priority;
        uint8_t xtnFlags;
        _TavricAlias_t alias;
        _TavricNodeId_t nodeId;
        uint16_t subchannelTag;
        uint32_t transmissionId;
        bool specializerPresent;
        uint16_t specializer;
    };
#pragma pack(pop)

    void resetParsedExtension(_ExtendedParsedTavricRtpHeaderExtension_t* parsed);

    // Writes the talker extension data into out (zeroed, at least 43 bytes); returns its length.
    size_t buildTavricHeader(unsigned short flags, unsigned char priority, unsigned char xtnFlags, unsigned char* out,
                             const _TavricAlias_t* alias, const _TavricNodeId_t* nodeId, unsigned short subchannelTag,
                             unsigned int transmissionId);

    // Reads the talker extension of an RTP datagram; parsed->valid is 1 when one was read. An
    // optional field that does not fit in the declared extension (or the datagram) is absent and
    // ends the parse.
    void parseTavricHeader(const unsigned char* datagram, size_t size,
                           _ExtendedParsedTavricRtpHeaderExtension_t* parsed);

    // Builds an alias: text padded with spaces; with a specializer the text is cut to 13 bytes and
    // followed by a NUL and the specializer, big-endian.
    _TavricAlias_t makeAlias(const char* text, bool withSpecializer, uint16_t specializer);

}
