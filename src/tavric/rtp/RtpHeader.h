#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/base/BigEndian.h"

// The RTP header (RFC 3550): the 12 fixed bytes, the CSRCs and at most one extension, whose own
// 4-byte header gives a profile and a length in 32-bit words.
namespace RtpHeader
{
    constexpr size_t kFixedSize = 12;
    constexpr size_t kExtensionHeaderSize = 4;
    constexpr uint8_t kVersion2 = 0x80;
    constexpr uint8_t kExtensionBit = 0x10;

    // Reads the header of a datagram it does not own. The field readers need hasFixedHeader();
    // the extension readers also need extensionHeaderFits().
    class View
    {
    public:
        View(const uint8_t* bytes, size_t size) : _bytes(bytes), _size(bytes != nullptr ? size : 0) {}

        bool hasFixedHeader() const { return _size >= kFixedSize; }

        uint8_t firstByte() const { return _bytes[0]; }
        bool hasExtension() const { return (_bytes[0] & kExtensionBit) != 0; }
        size_t csrcCount() const { return _bytes[0] & 0x0F; }
        bool marker() const { return (_bytes[1] & 0x80) != 0; }
        uint8_t payloadType() const { return _bytes[1] & 0x7F; }
        uint16_t sequence() const { return BigEndian::read16(_bytes + 2); }
        uint32_t timestamp() const { return BigEndian::read32(_bytes + 4); }
        uint32_t ssrc() const { return BigEndian::read32(_bytes + 8); }

        // Where the extension's own header begins, after the CSRCs.
        size_t extensionOffset() const { return kFixedSize + 4 * csrcCount(); }
        bool extensionHeaderFits() const
        {
            return hasFixedHeader() && hasExtension() && _size >= extensionOffset() + kExtensionHeaderSize;
        }
        uint16_t extensionProfile() const { return BigEndian::read16(_bytes + extensionOffset()); }
        size_t extensionWords() const { return BigEndian::read16(_bytes + extensionOffset() + 2); }
        // The extension's data, after its header.
        const uint8_t* extensionData() const { return _bytes + extensionOffset() + kExtensionHeaderSize; }

        // Header length as the bytes declare it (CSRCs, extension). It exceeds the datagram when
        // the datagram is cut; an extension whose own header is cut counts that header alone.
        size_t declaredLength() const
        {
            size_t length = extensionOffset();
            if (hasExtension())
                length += kExtensionHeaderSize + (extensionHeaderFits() ? 4 * extensionWords() : 0);
            return length;
        }
        // The declared header length when the datagram holds it, else 0.
        size_t lengthWithin() const
        {
            if (!hasFixedHeader())
                return 0;
            const size_t length = declaredLength();
            return length <= _size ? length : 0;
        }

    private:
        const uint8_t* _bytes;
        size_t _size;
    };

    // Writes a version 2 fixed header with no CSRCs and no extension bit into out[0..11].
    inline void writeFixed(uint8_t* out, uint8_t payloadType, bool marker, uint16_t sequence, uint32_t timestamp,
                           uint32_t ssrc)
    {
        out[0] = kVersion2;
        out[1] = static_cast<uint8_t>((marker ? 0x80 : 0x00) | (payloadType & 0x7F));
        BigEndian::write16(out + 2, sequence);
        BigEndian::write32(out + 4, timestamp);
        BigEndian::write32(out + 8, ssrc);
    }

    // Marks the header written by writeFixed as extended and writes the extension's own header
    // right after the fixed bytes.
    inline void writeExtensionHeader(uint8_t* datagram, uint16_t profile, uint16_t words)
    {
        datagram[0] |= kExtensionBit;
        BigEndian::write16(datagram + kFixedSize, profile);
        BigEndian::write16(datagram + kFixedSize + 2, words);
    }
}
