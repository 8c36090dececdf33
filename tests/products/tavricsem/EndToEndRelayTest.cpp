// tavricsemd and two demo nodes that reach each other only through two relays of this process (in
// a private network namespace): two groups over TLS and two over WebSocket, each pair once in the
// clear and once encrypted. The nodes' groups name other multicast addresses than the service's,
// so no datagram of one side can reach the other. Then the relay in use goes down, every link
// moves to the other relay, and the next requests pass through it.

#include "EndToEndScene.h"
#include "nhleaf/RelayCertificates.h"
#include "nhleaf/TestRelay.h"
#include "shared/PrivateNetwork.h"

namespace
{
    using namespace EndToEnd;
    using RelayTest::TestRelay;

    constexpr int kLinksPerRelayUser = 2; // one TLS cluster, one WebSocket cluster
    constexpr size_t kProcesses = 3;      // the service and two nodes

    TestRelay::Options relayOptions()
    {
        const RelayTest::Certificates& certificates = RelayTest::Certificates::shared();
        TestRelay::Options options;
        options.certificatePem = certificates.relay.certificatePem;
        options.keyPem = certificates.relay.keyPem;
        options.clientCaPem = certificates.ca.certificatePem;
        return options;
    }

    // The link's client certificate from the relays' CA; the relay checked against that CA, by name too.
    Json entryOf(TestRelay& relay, bool websocket)
    {
        const RelayTest::Certificates& certificates = RelayTest::Certificates::shared();
        return {{"host", {{"address", "127.0.0.1"}, {"port", websocket ? relay.wssPort() : relay.tlsPort()}}},
                {"protocol", websocket ? 1 : 0},
                {"certificate", certificates.client.certificatePem},
                {"certificateKey", certificates.client.keyPem},
                {"verifyPeer", true},
                {"caCertificates", {certificates.ca.certificatePem}},
                {"connectionTimeoutSecs", 2},
                {"transactionTimeoutMs", 3000}};
    }

    std::string runThroughRelays()
    {
        TestRelay first(relayOptions());
        TestRelay second(relayOptions());
        // Groups 1 and 2 (presence, audio in the clear) over WebSocket, groups 0 and 3 over TLS.
        auto decorate = [&](Json& entry, size_t index, bool forNodes) {
            const bool websocket = index == 1 || index == 2;
            entry["nexhubCluster"] = {{"connectionStrategy", 0},
                                      {"rolloverSecs", 1},
                                      {"nexhubs", {entryOf(first, websocket), entryOf(second, websocket)}}};
            if (forNodes)
            {
                const std::string elsewhere = "239.192.98." + std::to_string(index + 1);
                entry["rx"]["address"] = elsewhere;
                entry["tx"]["address"] = elsewhere;
            }
        };
        Scene scene(decorate);
        if (!scene.start())
            return scene.failures;
        if (first.connectionCount() < kProcesses * kLinksPerRelayUser)
            scene.fail("not every link connected to the first relay: " + std::to_string(first.connectionCount()));
        for (const TestGroup& group : kGroups)
            runLifecycleOn(scene, group);

        // Every process registers its four groups again, on the second relay.
        const size_t registrationsBefore = second.countFrames(1);
        first.goDown();
        if (!second.waitFor([&] { return second.countFrames(1) >= registrationsBefore + kProcesses * kGroups.size(); },
                            20000))
            scene.fail("the links did not register their streams on the second relay: " +
                       std::to_string(second.countFrames(1)) + " registrations");
        for (const TestGroup& group : kGroups)
        {
            const std::string& s = group.semaphore;
            scene.step("a", "acquire " + s + " a5 priority=1 refresh=600 group=" + group.id, "b", group.id, s, {"A5"},
                       0);
            scene.step("a", "release " + s + " a5", "a", group.id, s, {}, 0);
        }
        scene.finish();
        return scene.failures;
    }
}

TEST(TavricSemServerEndToEnd, NodesReachTheServiceOnlyThroughRelaysOverTlsAndWebSocketAndFollowTheRelayThatStaysUp)
{
    EXPECT_EQ(runInPrivateNetwork("", runThroughRelays), "");
}
