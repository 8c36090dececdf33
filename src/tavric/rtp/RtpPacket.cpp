/*
 * Builds, encrypts and decodes RTP packets, and writes and parses the extension that goes ahead of
 * the payload. When sending, buildSkeleton puts the payload behind a gap, buildHeader fills that
 * gap, and encrypt replaces the whole datagram with its transformed bytes. When receiving, the
 * decode methods skip the declared header and hand their samples to loadPcm, and trimPcmBuffer
 * then moves a cursor through them. The extension is four fixed bytes followed by alias, node id,
 * subchannel tag and transmission id, in that order, each present only when its flag is set.
 */
#include "tavric/rtp/RtpPacket.h"

#include <algorithm>
#include <cstring>

#include "shared/base/BigEndian.h"
#include "shared/crypto/Crypto.h"
#include "shared/util/Utils.h"
#include "tavric/audio/codec/Codec.h"

namespace
{

    // Rounds the data up to whole 32-bit words and adds the extension's own 4-byte header: 5 bytes
    // take 8 + 4 = 12. No data means no extension header either.
    size_t paddedExtensionRoom(size_t extensionSize)
    {
        return extensionSize == 0 ? 0 : ((extensionSize + 3) / 4) * 4 + 4;
    }

}

RtpPacket::RtpPacket(const unsigned char* bytes, size_t size) { loadFrom(bytes, size); }

// On failure the previous contents stay as they were.
bool RtpPacket::loadFrom(const unsigned char* bytes, size_t size)
{
    if (bytes == nullptr || size < kHeaderSize)
        return false;
    assignBuffer(bytes, size);
    return true;
}

void RtpPacket::assignBuffer(const unsigned char* bytes, size_t size)
{
    if (bytes == nullptr || size == 0)
    {
        _bytes.length = 0;
        return;
    }
    _bytes.length = 0;
    _bytes.reserve(size + 1);
    std::memmove(_bytes.data, bytes, size);
    _bytes.length = size;
}

// The transformer writes to scratch, so the packet keeps its old bytes unless output was produced.
bool RtpPacket::encrypt(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch)
{
    if (transformer == nullptr || scratch == nullptr)
        return false;
    const size_t produced = transformer->transformInto(_bytes.data, _bytes.length, scratch);
    if (produced == 0)
        return false;
    assignBuffer(scratch->data, produced);
    return true;
}

// The bytes ahead of the payload are left unset until buildHeader runs. It must get the same
// extensionSize, or the header it writes will not end where the payload begins.
bool RtpPacket::buildSkeleton(size_t extensionSize, const unsigned char* payload, size_t payloadSize)
{
    const size_t room = paddedExtensionRoom(extensionSize);
    const size_t size = kHeaderSize + room + payloadSize;
    _bytes.length = 0;
    _bytes.reserve(size + 1);
    if (payload != nullptr && payloadSize != 0)
        std::memcpy(_bytes.data + kHeaderSize + room, payload, payloadSize);
    _bytes.length = size;
    return true;
}

bool RtpPacket::buildHeader(unsigned short payloadType, bool marker, unsigned int ssrc, unsigned short sequence,
                            unsigned int timestamp, const unsigned char* extension, size_t extensionSize,
                            unsigned short extensionProfile)
{
    const bool withExtension = extension != nullptr && extensionSize != 0;
    const size_t headerSize = kHeaderSize + (withExtension ? paddedExtensionRoom(extensionSize) : 0);
    // After buildSkeleton the buffer is already longer than the header, and taking the larger
    // length keeps the payload in the packet.
    _bytes.reserve(std::max(headerSize, _bytes.length) + 1);
    _bytes.length = std::max(headerSize, _bytes.length);
    unsigned char* out = _bytes.data;
    // Also zeroes the padding after an extension that does not fill its last word.
    std::memset(out, 0, headerSize);
    RtpHeader::writeFixed(out, static_cast<uint8_t>(payloadType), marker, sequence, timestamp, ssrc);
    if (withExtension)
    {
        // The length counts words without the extension's own header: 42 bytes give 11 words, so 2
        // zero bytes follow the data.
        RtpHeader::writeExtensionHeader(out, extensionProfile, static_cast<uint16_t>((extensionSize + 3) / 4));
        std::memcpy(out + kHeaderSize + RtpHeader::kExtensionHeaderSize, extension, extensionSize);
    }
    return true;
}

size_t RtpPacket::declaredHeaderLength() const
{
    const RtpHeader::View header(_bytes.data, _bytes.length);
    // With less than a fixed header, the whole buffer counts as header and no payload is left.
    return header.hasFixedHeader() ? header.declaredLength() : _bytes.length;
}

size_t RtpPacket::decodeToPcm(IDecoder* decoder)
{
    const size_t header = declaredHeaderLength();
    // A declared header longer than the datagram must stop here, since the payload size below is
    // an unsigned subtraction and would wrap.
    if (decoder == nullptr || _decodeScratch == nullptr || header > _bytes.length)
    {
        loadPcm(nullptr, 0);
        return 0;
    }
    const int count = decoder->decode(_bytes.data + header, _bytes.length - header, _decodeScratch, kDecodeCapacity);
    // A decoder error or an empty result clears the PCM, so samples of an earlier packet are not
    // played again.
    loadPcm(_decodeScratch, count > 0 ? static_cast<size_t>(count) : 0);
    return _decodedSamples;
}

int RtpPacket::concealToPcm(IDecoder* decoder)
{
    if (decoder == nullptr || _decodeScratch == nullptr)
    {
        loadPcm(nullptr, 0);
        return 0;
    }
    const int count = decoder->decodePlc(_decodeScratch, kDecodeCapacity);
    loadPcm(_decodeScratch, count > 0 ? static_cast<size_t>(std::min<size_t>(count, kDecodeCapacity)) : 0);
    // This is the decoder's own result, so an error code reaches the caller although the PCM is
    // then empty.
    return count;
}

void RtpPacket::loadPcm(const short* samples, size_t count)
{
    if (samples == nullptr || count == 0)
    {
        _pcm.length = 0;
        _decodedSamples = 0;
        _pcmRemaining = 0;
        _pcmCursor = nullptr;
        return;
    }
    _pcm.length = 0;
    _pcm.reserve(count, SmartBuffer<short>::Headroom::growth);
    std::memcpy(_pcm.data, samples, count * sizeof(short));
    _pcm.length = count;
    _decodedSamples = count;
    _pcmRemaining = count;
    // The cursor points into _pcm, so it is set only after reserve, which may move the storage.
    _pcmCursor = _pcm.data;
}

// Consumes up to count samples and returns how many there were: with 960 left, asking for 1000
// returns 960. The samples stay in _pcm and _decodedSamples keeps the full count.
size_t RtpPacket::trimPcmBuffer(size_t count)
{
    const size_t consumed = std::min(count, _pcmRemaining);
    if (consumed != 0)
        _pcmCursor += consumed;
    _pcmRemaining -= consumed;
    return consumed;
}

void RtpPacket::initForUse()
{
    _bytes.length = 0;
    _pcm.length = 0;
    _decodedSamples = 0;
    // The decode methods yield nothing until a scratch buffer is set again.
    _decodeScratch = nullptr;
    _pcmCursor = nullptr;
    _pcmRemaining = 0;
}

namespace RtpUtils
{

    void resetParsedExtension(_ExtendedParsedTavricRtpHeaderExtension_t* parsed)
    {
        std::memset(parsed, 0, sizeof(*parsed));
        std::memset(parsed->alias.bytes, ' ', sizeof(parsed->alias.bytes));
    }

    // Returns the bytes written, at most 4 + 16 + 16 + 2 + 4 = 42, which out must have room for. A
    // set flag reserves its field even when the pointer is null, because the receiver finds later
    // fields by the flags alone.
    size_t buildTavricHeader(unsigned short flags, unsigned char priority, unsigned char xtnFlags, unsigned char* out,
                             const _TavricAlias_t* alias, const _TavricNodeId_t* nodeId, unsigned short subchannelTag,
                             unsigned int transmissionId)
    {
        BigEndian::write16(out, flags);
        out[2] = priority;
        out[3] = xtnFlags;
        size_t at = 4;
        if ((xtnFlags & xfAlias) != 0)
        {
            unsigned char given[16];
            if (alias != nullptr)
                std::memcpy(given, alias->bytes, sizeof(given));
            else
                std::memset(given, ' ', sizeof(given));
            // Trailing spaces go; the first byte stays so an all-space alias is sent as one space.
            for (size_t i = 15; i >= 1 && given[i] == ' '; --i)
                given[i] = '\0';
            char text[17];
            std::memcpy(text, given, 16);
            text[16] = '\0';
            unsigned char* field = out + at;
            std::memset(field, 0, 16);
            char copied[17] = {};
            Utils::utf8cpy(copied, text, sizeof(copied), true);
            const size_t textLength = std::strlen(copied);
            std::memcpy(field, copied, textLength);
            if ((flags & tfRxMuteSpc) != 0 && alias != nullptr)
            {
                // From the alias as given: trimming would turn a specializer byte of 0x20 into 0.
                const void* nul = std::memchr(alias->bytes, '\0', sizeof(alias->bytes));
                if (nul != nullptr)
                {
                    const size_t after = static_cast<size_t>(static_cast<const uint8_t*>(nul) - alias->bytes) + 1;
                    // Source and target are indexed apart, so the two specializer bytes follow the
                    // NUL after the copied text even if that text is shorter than the original.
                    for (size_t i = 0; i < 2 && after + i < 16 && textLength + 1 + i < 16; ++i)
                        field[textLength + 1 + i] = alias->bytes[after + i];
                }
            }
            at += 16;
        }
        if ((xtnFlags & xfNodeId) != 0)
        {
            if (nodeId != nullptr)
                std::memcpy(out + at, nodeId->bytes, 16);
            else
                std::memset(out + at, 0, 16);
            at += 16;
        }
        if ((xtnFlags & xfSubTag) != 0)
        {
            BigEndian::write16(out + at, subchannelTag);
            at += 2;
        }
        if ((xtnFlags & xfTxId) != 0)
        {
            BigEndian::write32(out + at, transmissionId);
            at += 4;
        }
        return at;
    }

    void parseTavricHeader(const unsigned char* datagram, size_t size,
                           _ExtendedParsedTavricRtpHeaderExtension_t* parsed)
    {
        resetParsedExtension(parsed);
        const RtpHeader::View header(datagram, size);
        // This also guarantees that the size subtraction below cannot wrap.
        if (!header.extensionHeaderFits())
            return;
        const size_t words = header.extensionWords();
        // Eleven words are 44 bytes, just enough for all fields (42) with padding.
        if (header.extensionProfile() != kTalkerExtensionProfile || words < 1 || words > 11)
            return;
        const unsigned char* data = header.extensionData();
        // Never read past the declared extension nor the datagram.
        const size_t available =
            std::min(words * 4, size - (header.extensionOffset() + RtpHeader::kExtensionHeaderSize));
        if (available < 4)
            return;

        parsed->flags = static_cast<uint16_t>(BigEndian::read16(data));
        parsed->priority = data[2];
        parsed->xtnFlags = data[3];
        // Five words hold the 4 fixed bytes and a 16-byte alias, so an extension of that size
        // without flags is read as carrying an alias.
        if (parsed->xtnFlags == 0 && words >= 5)
            parsed->xtnFlags = xfAlias;

        // A field that does not fit ends the parse; it and the fields after it are absent.
        size_t at = 4;
        const unsigned char claimed = parsed->xtnFlags;
        auto take = [&](unsigned char flag, size_t width) {
            if ((claimed & flag) == 0)
                return false;
            if (at + width > available)
            {
                // Clears this flag and those of the later fields, keeping earlier fields and
                // unrelated bits. This relies on the flags being single bits that rise in field
                // order.
                parsed->xtnFlags &= static_cast<uint8_t>(~(xfAlias | xfNodeId | xfSubTag | xfTxId) | (flag - 1));
                // Makes each later take fail too, even for a narrower field that would fit.
                at = available + 1;
                return false;
            }
            return true;
        };
        if (take(xfAlias, 16))
        {
            unsigned char field[16];
            std::memcpy(field, data + at, 16);
            const void* nul = std::memchr(field, '\0', sizeof(field));
            // The two bytes after the NUL are the specializer, high byte first, and any beyond the
            // field count as 0. The NUL and all after it become spaces, so the alias is
            // space-padded like one from makeAlias.
            if (nul != nullptr)
            {
                const size_t position = static_cast<size_t>(static_cast<const unsigned char*>(nul) - field);
                parsed->specializerPresent = true;
                uint16_t specializer = 0;
                if (position + 1 < 16)
                    specializer = static_cast<uint16_t>(field[position + 1] << 8);
                if (position + 2 < 16)
                    specializer = static_cast<uint16_t>(specializer | field[position + 2]);
                parsed->specializer = specializer;
                std::memset(field + position, ' ', 16 - position);
            }
            std::memcpy(parsed->alias.bytes, field, 16);
            at += 16;
        }
        if (take(xfNodeId, 16))
        {
            std::memcpy(parsed->nodeId.bytes, data + at, 16);
            at += 16;
        }
        if (take(xfSubTag, 2))
        {
            parsed->subchannelTag = static_cast<uint16_t>(BigEndian::read16(data + at));
            at += 2;
        }
        if (take(xfTxId, 4))
            parsed->transmissionId = BigEndian::read32(data + at);
        // Set even when a field was cut off, so xtnFlags tells which fields were really read.
        parsed->valid = 1;
    }

    _TavricAlias_t makeAlias(const char* text, bool withSpecializer, uint16_t specializer)
    {
        _TavricAlias_t alias;
        std::memset(alias.bytes, ' ', sizeof(alias.bytes));
        const char* source = text == nullptr ? "" : text;
        // Thirteen text bytes leave room for the NUL and two specializer bytes. "AB" with 0x0102
        // becomes 41 42 00 01 02, then eleven spaces.
        const size_t limit = withSpecializer ? 13 : 16;
        char copied[17] = {};
        Utils::utf8cpy(copied, source, limit + 1, true);
        const size_t length = std::strlen(copied);
        std::memcpy(alias.bytes, copied, length);
        if (withSpecializer)
        {
            alias.bytes[length] = '\0';
            alias.bytes[length + 1] = static_cast<uint8_t>(specializer >> 8);
            alias.bytes[length + 2] = static_cast<uint8_t>(specializer);
        }
        return alias;
    }

}
