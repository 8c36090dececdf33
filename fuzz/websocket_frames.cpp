// WebSocket frames as a relay sends them, collected in chunks the way the link's reader gets them
// (the first input byte sets the chunk size). Frames come out whole and within the limits, and a
// frame the link builds reads back, through the same collector, as the complement of its payload.

#include <algorithm>
#include <vector>

#include "FuzzSupport.h"
#include "nhleaf/ProtocolUtils.h"
#include "nhleaf/WebSocketCodec.h"
#include "shared/util/UtilsHttp.h"

namespace
{
    using Status = WebSocket::FrameAssembler::Status;

    // What the link does with a binary frame's payload.
    void checkLinkFrame(uint8_t* payload, size_t length)
    {
        Utils::transformWebsocketData(payload, length);
        if (length < ProtocolUtils::kHeaderSize || ProtocolUtils::checkReceivedHeader(payload) != nullptr)
            return;
        if (length != ProtocolUtils::kHeaderSize + ProtocolUtils::receivedPayloadLength(payload))
            return;
        FUZZ_CHECK(length <= ProtocolUtils::kMaxFrameSize);
        ProtocolUtils::headerToHostOrder(payload);
        FUZZ_CHECK(ProtocolUtils::readHostHeader(payload).length + ProtocolUtils::kHeaderSize == length);
    }

    void readFrames(const uint8_t* data, size_t size, size_t chunk)
    {
        WebSocket::FrameAssembler assembler(ProtocolUtils::kMaxFrameSize);
        for (size_t offset = 0; offset < size; offset += chunk)
        {
            const size_t count = std::min(chunk, size - offset);
            assembler.append(data + offset, count);
            while (true)
            {
                const size_t before = assembler.bufferedBytes();
                const WebSocket::FrameAssembler::Frame frame = assembler.next();
                if (frame.status != Status::frame)
                {
                    FUZZ_CHECK(assembler.bufferedBytes() == before);
                    if (frame.status != Status::needMore)
                        return; // the link ends the connection here
                    break;
                }
                FUZZ_CHECK(assembler.bufferedBytes() + frame.length + 2 <= before);
                if (frame.opcode >= WebSocket::opClose)
                    FUZZ_CHECK(frame.length <= WebSocket::kMaxControlPayload);
                else
                    FUZZ_CHECK(frame.length <= ProtocolUtils::kMaxFrameSize);
                if (frame.opcode == WebSocket::opBinary)
                    checkLinkFrame(frame.payload, frame.length);
            }
        }
    }

    void checkClientFrameReadsBack(const uint8_t* data, size_t size, uint32_t key)
    {
        const size_t length = std::min(size, ProtocolUtils::kMaxFrameSize);
        std::vector<uint8_t> frame;
        FUZZ_CHECK(WebSocket::buildClientFrame(frame, WebSocket::opBinary, data, length, key));
        WebSocket::FrameAssembler assembler(ProtocolUtils::kMaxFrameSize);
        assembler.append(frame.data(), frame.size());
        const WebSocket::FrameAssembler::Frame read = assembler.next();
        FUZZ_CHECK(read.status == Status::frame && read.opcode == WebSocket::opBinary && read.length == length);
        for (size_t i = 0; i < length; ++i)
            FUZZ_CHECK(read.payload[i] == static_cast<uint8_t>(~data[i]));
        FUZZ_CHECK(assembler.bufferedBytes() == 0);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    Fuzz::InputReader input(data, size);
    const size_t chunk = std::max<size_t>(1, input.byte());
    const uint32_t key = input.u32();
    readFrames(input.rest(), input.restSize(), chunk);
    checkClientFrameReadsBack(input.rest(), input.restSize(), key);
    return 0;
}
