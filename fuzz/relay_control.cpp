// Relay control messages (round-trip answers, UDP stream offers and switches, peer-authentication
// requests): the input is a list of messages (an op selector byte, a 2-byte length, then the
// payload). Each payload is read by the control readers, whose results must stay in their ranges,
// and then reaches the handlers of a fresh link through its UDP path as a frame of that op. The
// link takes UDP stream offers, so an offer is resolved and starts a streamer: the run happens in
// a network namespace of its own, where only this process's loopback answers.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "nhleaf/Leaf.h"
#include "nhleaf/RelayControl.h"
#include "shared/memory/BufferPool.h"

namespace
{
    constexpr uint16_t kOps[] = {ProtocolUtils::opRoundtripResponse, ProtocolUtils::opServerMediaStreamingInfo,
                                 ProtocolUtils::opEnableUdpStreaming, ProtocolUtils::opDisableUdpStreaming,
                                 ProtocolUtils::opPeerAuthRequest};

    std::vector<uint8_t> frameOf(uint16_t op, const uint8_t* payload, size_t length)
    {
        std::vector<uint8_t> frame(ProtocolUtils::kHeaderSize + length);
        frame[0] = ProtocolUtils::kVersion;
        frame[2] = static_cast<uint8_t>(op >> 8);
        frame[3] = static_cast<uint8_t>(op);
        frame[7] = 1; // a transaction id, so the answer path cancels tracking
        frame[8] = static_cast<uint8_t>(length >> 8);
        frame[9] = static_cast<uint8_t>(length);
        if (length > 0)
            std::memcpy(frame.data() + ProtocolUtils::kHeaderSize, payload, length);
        return frame;
    }

    // A value named as sent is the text of the value the parser kept for the key.
    void checkValueText(const std::vector<uint8_t>& frame, const ProtocolUtils::InboundMessage& message,
                        const char* key)
    {
        const std::string text = message.valueText(key, SIZE_MAX);
        const nlohmann::json document =
            nlohmann::json::parse(frame.begin() + ProtocolUtils::kHeaderSize, frame.end(), nullptr, false);
        FUZZ_CHECK(!document.is_discarded());
        if (!document.contains(key))
        {
            FUZZ_CHECK(text.empty());
            return;
        }
        const nlohmann::json named = nlohmann::json::parse(text, nullptr, false);
        FUZZ_CHECK(!named.is_discarded() && named == document[key]);
    }

    void checkReaders(BufferPool& pool, std::vector<uint8_t> frame)
    {
        ProtocolUtils::headerToHostOrder(frame.data());
        const ReferencePtr<ReferencedBuffer> buffer = pool.allocate(frame.data(), frame.size());
        ProtocolUtils::InboundMessage message(buffer.get());
        if (!message.parse())
            return;
        const RelayControl::RoundtripAnswer answer = RelayControl::readRoundtripAnswer(message);
        const double serverMs = RelayControl::serverProcessingMs(answer.serverIoRxTsNs, answer.serverIoTxTsNs);
        FUZZ_CHECK(serverMs == -1 || serverMs >= 0);
        const uint32_t rating = RelayControl::roundtripRating(static_cast<uint32_t>(answer.clientTs));
        FUZZ_CHECK(rating >= 1 && rating <= 100);

        const RelayControl::StreamingOffer offer = RelayControl::readStreamingOffer(message);
        const uint16_t keepalive = RelayControl::checkedKeepaliveSecs(offer.keepaliveIntervalSecs);
        FUZZ_CHECK(keepalive >= 5 && keepalive <= 60);
        if (RelayControl::offerProblem(offer, offer.address).empty())
        {
            FUZZ_CHECK(offer.port != 0 && message.valueText("port", 40) == std::to_string(offer.port) &&
                       offer.sessionId != 0 && !offer.streamingPwd.empty());
            FUZZ_CHECK(offer.bytesInIvField == 0 || offer.bytesInIvField >= 32);
        }
        for (const char* key : {"port", "sessionId", "address"})
            checkValueText(frame, message, key);
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::enterPrivateNetwork();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    BufferPool pool;
    {
        Leaf link(nullptr, nullptr, "device", "node");
        ConfigurationObjects::EngineNetworkingNhUdpStreaming udp;
        udp.enabled = true;
        link.setUdpStreamingSettings(udp);
        Fuzz::InputReader input(data, size);
        while (input.restSize() > 0)
        {
            const uint16_t op = kOps[input.byte() % (sizeof(kOps) / sizeof(kOps[0]))];
            const size_t taken = input.take(input.u16());
            const std::vector<uint8_t> frame = frameOf(op, input.rest(), taken);
            for (size_t i = 0; i < taken; ++i)
                input.byte();
            checkReaders(pool, frame);
            link.onPacketReceived(0, link.onPacketReceiverAllocateReferencedBuffer(0, frame.data(), frame.size()));
        }
        // Waits on the link's queue, so every message has been handled.
        link.unregisterStream(1);
    }
    return 0;
}
