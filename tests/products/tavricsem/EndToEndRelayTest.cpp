// tavricsemd and two demo nodes that reach each other only through two relays of this process (in
// a private network namespace): two groups over TLS and two over WebSocket, each pair once in the
// clear and once encrypted. The nodes' groups name other multicast addresses than the service's,
// so no datagram of one side can reach the other. Then the relay in use goes down, every link
// moves to the other relay, and the next requests pass through it.

#include "EndToEndScene.h"
#include "nhleaf/RelayCertificates.h"
#include "nhleaf/TestRelay.h"
#include "shared/PrivateNetwork.h"

#include <thread>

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
    enum class Transport
    {
        tls,
        websocket,
        quic
    };

    Json entryOf(TestRelay& relay, Transport transport)
    {
        const RelayTest::Certificates& certificates = RelayTest::Certificates::shared();
        const int port = transport == Transport::websocket ? relay.wssPort()
                         : transport == Transport::quic    ? relay.quicPort()
                                                           : relay.tlsPort();
        return {{"host", {{"address", "127.0.0.1"}, {"port", port}}},
                {"protocol", static_cast<int>(transport)},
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
                                      {"nexhubs",
                                       {entryOf(first, websocket ? Transport::websocket : Transport::tls),
                                        entryOf(second, websocket ? Transport::websocket : Transport::tls)}}};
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

    size_t streamFramesOverUdp(TestRelay& relay, bool overUdp)
    {
        size_t found = 0;
        for (const TestRelay::Frame& frame : relay.frames())
            found += frame.op == 9 && frame.udp == overUdp ? 1 : 0;
        return found;
    }

    // Node a acquires and releases; node b sees both descriptors.
    void acquireAndRelease(Scene& scene, const TestGroup& group, const std::string& token)
    {
        const std::string& s = group.semaphore;
        scene.step("a", "acquire " + s + " " + token + " priority=1 refresh=600 group=" + group.id, "b", group.id, s,
                   {token}, 0);
        scene.step("a", "release " + s + " " + token, "b", group.id, s, {}, 0);
    }

    // While UDP is blocked and a link has not noticed yet, what it uploads over the stream is lost:
    // the acquire is repeated until its descriptor comes (a repeat refreshes the same token).
    bool acquiredDespiteLoss(Scene& scene, const TestGroup& group, const std::string& token)
    {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until)
        {
            ChildProcess& watcher = scene.node("b");
            const size_t from = watcher.lineCount();
            scene.node("a").send("acquire " + group.semaphore + " " + token +
                                 " priority=1 refresh=600 group=" + group.id);
            const std::string line = watcher.waitForLine(
                from,
                [&](const std::string& text) {
                    Descriptor d;
                    return parseDescriptor(text, d) && d.group == group.id && d.semaphore == group.semaphore &&
                           d.owners == std::vector<std::string>{token};
                },
                2000ms);
            if (!line.empty())
                return true;
        }
        return false;
    }

    // tavricsemd and two nodes whose every group reaches the others only through one relay over QUIC.
    std::string runOverQuic()
    {
        TestRelay relay(relayOptions());
        Scene scene([&](Json& entry, size_t index, bool forNodes) {
            entry["nexhubCluster"] = {{"nexhubs", {entryOf(relay, Transport::quic)}}};
            if (forNodes)
            {
                const std::string elsewhere = "239.192.96." + std::to_string(index + 1);
                entry["rx"]["address"] = elsewhere;
                entry["tx"]["address"] = elsewhere;
            }
        });
        if (!scene.start())
            return scene.failures;
        if (relay.connectionCount() < kProcesses)
            scene.fail("not every process connected over QUIC: " + std::to_string(relay.connectionCount()));
        for (const TestGroup& group : kGroups)
            acquireAndRelease(scene, group, "Q1");
        size_t blobs = 0;
        for (const TestRelay::Frame& frame : relay.frames())
            blobs += frame.op == 9 ? 1 : 0;
        if (blobs < 4 * kGroups.size())
            scene.fail("requests and descriptors did not pass through the QUIC relay: " + std::to_string(blobs));
        scene.finish();
        return scene.failures;
    }

    // tavricsemd and two nodes through one relay that offers its UDP stream to every link. Requests
    // are answered over the stream, after the relay sends the links back to their connections and
    // lets them return, and after UDP stops passing, when each link finds its stream silent and
    // uploads over its connection again.
    std::string runOverTheUdpStream()
    {
        TestRelay relay(relayOptions());
        Scene scene([&](Json& entry, size_t index, bool forNodes) {
            // Setting a stream up holds the link's queue while it derives the keys (seconds under
            // the sanitizers on a loaded machine): the default transaction timeout rides that out.
            Json relayEntry = entryOf(relay, Transport::tls);
            relayEntry["transactionTimeoutMs"] = 10000;
            entry["nexhubCluster"] = {{"nexhubs", {relayEntry}}};
            if (forNodes)
            {
                const std::string elsewhere = "239.192.97." + std::to_string(index + 1);
                entry["rx"]["address"] = elsewhere;
                entry["tx"]["address"] = elsewhere;
            }
        });
        scene.udpStreaming = true;
        if (!scene.start())
            return scene.failures;
        const TestGroup& audio = kGroups[3];
        const TestGroup& presence = kGroups[1];

        // The relay offers its stream to the connections open at the time: every process's link
        // must have registered its streams there first. One link per process: every one says its
        // stream is up.
        if (!relay.waitFor([&] { return relay.countFrames(1) >= kProcesses * kGroups.size(); }, 15000))
        {
            scene.fail("not every process registered its streams: " + std::to_string(relay.countFrames(1)));
            return scene.failures;
        }
        TestRelay::UdpOffer offer;
        offer.keepaliveIntervalSecs = 5;
        relay.offerUdpStream(offer);
        if (!relay.waitFor([&] { return relay.countFrames(17) >= kProcesses; }, 15000))
        {
            scene.fail("not every link brought its UDP stream up: " + std::to_string(relay.countFrames(17)));
            return scene.failures;
        }
        // Blobs of audio groups may take the stream; those of presence groups keep to the connection.
        relay.clearFrames();
        acquireAndRelease(scene, audio, "U1");
        if (streamFramesOverUdp(relay, true) < 4)
            scene.fail("requests and descriptors did not travel over the UDP stream");
        acquireAndRelease(scene, presence, "U2");

        relay.sendToAll(TestRelay::frameBytes(18, 0, ""));
        std::this_thread::sleep_for(300ms); // the links take it on their queues
        relay.clearFrames();
        acquireAndRelease(scene, audio, "T1");
        if (streamFramesOverUdp(relay, false) < 4 || streamFramesOverUdp(relay, true) != 0)
            scene.fail("after the relay disabled the stream, uploads did not go back to the connections");

        relay.sendToAll(TestRelay::frameBytes(17, 0, ""));
        std::this_thread::sleep_for(300ms);
        relay.clearFrames();
        acquireAndRelease(scene, audio, "U3");
        if (streamFramesOverUdp(relay, true) < 4)
            scene.fail("after the relay enabled the stream again, uploads did not return to it");

        relay.setUdpBlocked(true);
        if (!acquiredDespiteLoss(scene, audio, "B1"))
            scene.fail("with UDP blocked, no acquire was answered within 30 s");
        relay.clearFrames();
        scene.step("a", "release " + audio.semaphore + " B1", "b", audio.id, audio.semaphore, {}, 0);
        acquireAndRelease(scene, audio, "B2");
        if (streamFramesOverUdp(relay, false) < 6)
            scene.fail("with UDP blocked, uploads did not go back to the connections");
        scene.finish();
        return scene.failures;
    }
}

TEST(TavricSemServerEndToEnd, NodesReachTheServiceOnlyThroughRelaysOverTlsAndWebSocketAndFollowTheRelayThatStaysUp)
{
    EXPECT_EQ(runInPrivateNetwork("", runThroughRelays), "");
}

// About 20 s: a blocked stream is only found silent at the links' housekeeping, 6.25 to 10 s after
// the last datagram (keepalive interval 5 s, the shortest a relay may offer).
TEST(TavricSemServerEndToEnd, RequestsAreAnsweredOverTheUdpStreamAndOverTheConnectionsWhenItIsDisabledOrBlocked)
{
    EXPECT_EQ(runInPrivateNetwork("", runOverTheUdpStream), "");
}

TEST(TavricSemServerEndToEnd, NodesReachTheServiceThroughARelayOverQuic)
{
    EXPECT_EQ(runInPrivateNetwork("", runOverQuic), "");
}
