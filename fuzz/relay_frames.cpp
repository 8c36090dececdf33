// Relay link frames as a relay sends them, through the link's UDP path: the input is a list of
// datagrams (a 2-byte length, then the bytes), each checked and dispatched to the handlers of a
// fresh link that has one stream registered (client token 1). Whatever arrives, a stream packet
// handed to the stream lies within the frame's payload, and a header turned to host order and
// back is unchanged.

#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "LinkTargets.h"
#include "nhleaf/Leaf.h"

namespace
{
    class PacketChecks : public Fuzz::StreamPacketChecks
    {
    public:
        void onStreamDisconnected(Leaf*, uint16_t clientToken, DisconnectedReason_t reason) override
        {
            FUZZ_CHECK(clientToken == 1);
            FUZZ_CHECK(reason == drNotAllowed || reason == drRejected || reason == drUnregistered);
        }
    };

    void checkHeaderRoundTrip(const uint8_t* bytes, size_t size)
    {
        if (size < ProtocolUtils::kHeaderSize)
            return;
        uint8_t header[ProtocolUtils::kHeaderSize];
        std::memcpy(header, bytes, sizeof(header));
        ProtocolUtils::headerToHostOrder(header);
        FUZZ_CHECK(ProtocolUtils::readHostHeader(header).length == ProtocolUtils::receivedPayloadLength(bytes));
        ProtocolUtils::headerToNetworkOrder(header);
        FUZZ_CHECK(std::memcmp(header, bytes, sizeof(header)) == 0);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    PacketChecks checks;
    {
        Leaf link(nullptr, nullptr, "device", "node");
        FUZZ_CHECK(link.registerStream(&checks, "mission", "group") == 1);
        Fuzz::InputReader input(data, size);
        while (input.restSize() > 0)
        {
            const size_t length = input.u16();
            const size_t taken = input.take(length);
            const std::vector<uint8_t> datagram(input.rest(), input.rest() + taken);
            for (size_t i = 0; i < taken; ++i)
                input.byte();
            checkHeaderRoundTrip(datagram.data(), datagram.size());
            link.onPacketReceived(0,
                                  link.onPacketReceiverAllocateReferencedBuffer(0, datagram.data(), datagram.size()));
        }
        // Waits on the link's queue, so every datagram has been handled.
        link.unregisterStream(1);
    }
    return 0;
}
