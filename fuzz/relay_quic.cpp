// A relay link over QUIC: a relay of this process answers the link's QUIC connection on loopback
// and sends the input as the bytes of the link's stream, in pieces whose sizes the input sets (the
// first byte of each piece is its size in 64-byte steps, up to 16 KiB). The bytes go through the
// project's ngtcp2 callbacks and the QUIC session into the link's frame reader and its handlers; the
// link has one stream registered (client token 1). Every frame the link writes back keeps the rules
// of link frames, and a stream packet handed to the stream lies within its frame.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "LinkTargets.h"
#include "nhleaf/LeafTestAccess.h"
#include "nhleaf/LinkFrameRules.h"
#include "nhleaf/QuicPair.h"
#include "nhleaf/QuicSession.h"
#include "nhleaf/RelayCertificates.h"

namespace
{
    constexpr auto kRelayPatience = std::chrono::seconds(5);

    // The relay's side: waits for the link's stream, sends the pieces, waits until they are
    // acknowledged, and closes. Everything the link wrote is kept.
    void playRelay(RelayTest::QuicPair& pair, const std::vector<std::vector<uint8_t>>& pieces,
                   const std::atomic<bool>& linkDone, std::vector<uint8_t>& fromLink)
    {
        QuicConnection* server = nullptr;
        size_t next = 0;
        const auto deadline = std::chrono::steady_clock::now() + kRelayPatience;
        while (!linkDone.load() && std::chrono::steady_clock::now() < deadline)
        {
            pair.pumpServer();
            server = pair.server();
            if (server == nullptr || server->isOver())
                break;
            uint8_t buffer[16384];
            size_t got = 0;
            while ((got = server->read(buffer, sizeof(buffer))) > 0)
                fromLink.insert(fromLink.end(), buffer, buffer + got);
            // The relay answers on the stream the link opens with its hello.
            if (!fromLink.empty() && next < pieces.size() && server->unacknowledged() < (1u << 20))
            {
                server->write(pieces[next].data(), pieces[next].size());
                ++next;
            }
            server->flush();
            if (next == pieces.size() && server->unacknowledged() == 0 && !fromLink.empty())
            {
                server->close();
                break;
            }
            pair.waitForEither(2);
        }
        if (server != nullptr && !server->isOver())
            server->close();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    static const RelayTest::Certificates& certificates = RelayTest::Certificates::shared();
    Fuzz::InputReader input(data, size);
    std::vector<std::vector<uint8_t>> pieces;
    while (input.restSize() > 0)
    {
        const size_t length = input.take((static_cast<size_t>(input.byte()) + 1) * 64);
        pieces.emplace_back(input.rest(), input.rest() + length);
        for (size_t i = 0; i < length; ++i)
            input.byte();
    }

    RelayTest::QuicPair pair(certificates.relay.certificatePem, certificates.relay.keyPem);
    FUZZ_CHECK(pair.connected());
    Fuzz::SilentLinkEvents events;
    Fuzz::StreamPacketChecks checks;
    std::vector<uint8_t> fromLink;
    {
        Leaf link(&events, nullptr, "device", "node");
        ConfigurationObjects::Nexhub entry;
        entry.host.address = "127.0.0.1";
        entry.protocol = ConfigurationObjects::Nexhub::nhpQuic;
        ConfigurationObjects::NexhubCluster cluster;
        cluster.nexhubs = {entry};
        link.configure(&cluster);
        FUZZ_CHECK(link.registerStream(&checks, "mission", "group") == 1);
        auto session = std::make_unique<QuicSession>(pair.takeClient());
        std::atomic<bool> linkDone{false};
        std::thread relay([&] { playRelay(pair, pieces, linkDone, fromLink); });
        LeafTestAccess::runConnectedPhase(link, std::move(session));
        linkDone = true;
        relay.join();
    }
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::vector<uint8_t>> pongs;
    FUZZ_CHECK(RelayTest::readLinkBytes(fromLink, false, frames, pongs).empty());
    return 0;
}
