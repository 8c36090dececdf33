#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// RFC 6455 framing as the relay link uses it: every frame it sends is one final, masked client
// frame; link frames travel as binary frames whose payload bytes are complemented before masking.
namespace WebSocket
{

    enum Opcode : uint8_t
    {
        opContinuation = 0x0,
        opText = 0x1,
        opBinary = 0x2,
        opClose = 0x8,
        opPing = 0x9,
        opPong = 0xA
    };

    constexpr size_t kMaxControlPayload = 125;

    // Writes one masked client frame into out (replacing its content). Binary payloads are
    // complemented before masking, control payloads are not. False for a control payload over 125
    // bytes, which cannot be framed.
    bool buildClientFrame(std::vector<uint8_t>& out, Opcode opcode, const uint8_t* payload, size_t length,
                          uint32_t maskKey);

    // Collects the bytes a server sends and hands out whole frames from the front, unmasked in place.
    class FrameAssembler
    {
    public:
        enum class Status
        {
            needMore,
            frame,
            rsvBitsSet,
            fragmentedControl,
            controlTooLong,
            tooLong // a data frame declaring more than the largest payload accepted
        };

        struct Frame
        {
            Status status = Status::needMore;
            uint8_t opcode = 0;
            // Valid until the next call of append or next.
            uint8_t* payload = nullptr;
            size_t length = 0;
        };

        explicit FrameAssembler(size_t maxDataPayload) : _maxDataPayload(maxDataPayload) {}

        void append(const uint8_t* data, size_t length);
        // The frame at the front, or needMore; an error status leaves the bytes where they are.
        Frame next();
        size_t bufferedBytes() const { return _data.size() - _start; }
        void clear();

    private:
        const size_t _maxDataPayload;
        std::vector<uint8_t> _data;
        size_t _start = 0;
    };

}
