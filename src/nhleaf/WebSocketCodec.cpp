/*
 * Builds outgoing WebSocket frames and cuts incoming bytes back into frames. buildClientFrame is
 * stateless: it writes header, mask key and transformed payload into the caller's vector.
 * FrameAssembler keeps received bytes in _data and marks the end of the consumed part with _start;
 * append adds bytes, and next is called repeatedly until it answers needMore or an error. Consumed
 * bytes are only removed by the following append or by clear, which keeps a returned payload
 * pointer usable in between.
 */
#include "nhleaf/WebSocketCodec.h"

#include <cstring>

#include "shared/util/UtilsHttp.h"

namespace WebSocket
{

    namespace
    {

        constexpr uint8_t kFin = 0x80;
        constexpr uint8_t kRsvBits = 0x70;
        constexpr uint8_t kOpcodeBits = 0x0F;
        constexpr uint8_t kMaskBit = 0x80;
        constexpr uint8_t kLength16 = 126;
        constexpr uint8_t kLength64 = 127;

        // Relies on the opcode numbering: the control opcodes are those with bit 3 set, 0x8 and
        // up.
        bool isControl(uint8_t opcode) { return opcode >= opClose; }

    }

    bool buildClientFrame(std::vector<uint8_t>& out, Opcode opcode, const uint8_t* payload, size_t length,
                          uint32_t maskKey)
    {
        if (isControl(opcode) && length > kMaxControlPayload)
        {
            return false;
        }
        out.clear();
        // The largest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask key.
        out.reserve(14 + length);
        out.push_back(static_cast<uint8_t>(kFin | opcode));
        if (length <= 125)
        {
            out.push_back(static_cast<uint8_t>(kMaskBit | length));
        }
        else if (length <= 0xFFFF)
        {
            // Lengths go out high byte first: 300 is 0x012C, so the header bytes after the opcode
            // are 0xFE, 0x01, 0x2C.
            out.push_back(kMaskBit | kLength16);
            out.push_back(static_cast<uint8_t>(length >> 8));
            out.push_back(static_cast<uint8_t>(length));
        }
        else
        {
            out.push_back(kMaskBit | kLength64);
            for (int shift = 56; shift >= 0; shift -= 8)
            {
                out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(length) >> shift));
            }
        }
        const uint8_t key[4] = {static_cast<uint8_t>(maskKey >> 24), static_cast<uint8_t>(maskKey >> 16),
                                static_cast<uint8_t>(maskKey >> 8), static_cast<uint8_t>(maskKey)};
        out.insert(out.end(), key, key + 4);
        const size_t start = out.size();
        out.resize(start + length);
        uint8_t* masked = out.data() + start;
        // payload may be null for an empty frame, and memcpy must not get a null pointer even for
        // zero bytes.
        if (length > 0)
        {
            std::memcpy(masked, payload, length);
        }
        // Has to precede the masking, and works on the copy, so the caller's payload stays
        // unchanged.
        if (opcode == opBinary)
        {
            Utils::transformWebsocketData(masked, length);
        }
        for (size_t i = 0; i < length; ++i)
        {
            masked[i] ^= key[i & 3];
        }
        return true;
    }

    void FrameAssembler::append(const uint8_t* data, size_t length)
    {
        // Dropping the consumed front here, once per append, spares next from moving the remaining
        // bytes for each frame. It also shifts the buffer, which is why earlier payload pointers
        // end here.
        if (_start > 0)
        {
            _data.erase(_data.begin(), _data.begin() + static_cast<std::ptrdiff_t>(_start));
            _start = 0;
        }
        _data.insert(_data.end(), data, data + length);
    }

    // Parses from _start without keeping any parse state: on needMore the header is simply read
    // again after more bytes arrive. Only a complete frame advances _start, so an error comes back
    // on every further call until clear. A binary payload is unmasked but still complemented.
    FrameAssembler::Frame FrameAssembler::next()
    {
        Frame frame;
        const size_t available = bufferedBytes();
        if (available < 2)
        {
            return frame;
        }
        uint8_t* bytes = _data.data() + _start;
        const bool fin = (bytes[0] & kFin) != 0;
        frame.opcode = bytes[0] & kOpcodeBits;
        const bool masked = (bytes[1] & kMaskBit) != 0;
        uint64_t declared = bytes[1] & 0x7F;
        size_t headerSize = 2;
        if (declared == kLength16 || declared == kLength64)
        {
            const size_t extra = declared == kLength16 ? 2 : 8;
            if (available < 2 + extra)
            {
                return frame;
            }
            declared = 0;
            for (size_t i = 0; i < extra; ++i)
            {
                // Builds the big-endian value byte by byte: 0x01, 0x2C gives 1 << 8 | 0x2C = 300.
                declared = declared << 8 | bytes[2 + i];
            }
            headerSize += extra;
        }

        // Checked on the header alone, so a hostile length never makes the assembler collect.
        if ((bytes[0] & kRsvBits) != 0)
        {
            frame.status = Status::rsvBitsSet;
            return frame;
        }
        if (isControl(frame.opcode) && !fin)
        {
            frame.status = Status::fragmentedControl;
            return frame;
        }
        // Compared as 64 bits, before the cast to size_t could cut the length.
        if (isControl(frame.opcode) && declared > kMaxControlPayload)
        {
            frame.status = Status::controlTooLong;
            frame.length = static_cast<size_t>(declared);
            return frame;
        }
        if (!isControl(frame.opcode) && declared > _maxDataPayload)
        {
            frame.status = Status::tooLong;
            frame.length = static_cast<size_t>(declared);
            return frame;
        }

        const size_t keySize = masked ? 4 : 0;
        // An unmasked frame of 300 bytes takes 4 + 0 + 300 = 304 bytes.
        const size_t total = headerSize + keySize + static_cast<size_t>(declared);
        if (available < total)
        {
            return frame;
        }
        frame.status = Status::frame;
        frame.payload = bytes + headerSize + keySize;
        frame.length = static_cast<size_t>(declared);
        if (masked)
        {
            const uint8_t* key = bytes + headerSize;
            for (size_t i = 0; i < frame.length; ++i)
            {
                frame.payload[i] ^= key[i & 3];
            }
        }
        // Moving past the frame in the same call ensures its bytes are unmasked only once; a
        // second XOR would mask them again.
        _start += total;
        return frame;
    }

    void FrameAssembler::clear()
    {
        _data.clear();
        _start = 0;
    }

}
