#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "RelayFixture.h"

namespace RelayTest
{
    namespace
    {

        using ConfigurationObjects::Nexhub;
        using ConfigurationObjects::NexhubCluster;
        using Clock = std::chrono::steady_clock;

        int64_t failbackMsBetween(Clock::time_point from, Clock::time_point to)
        {
            return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
        }

        class LeafFailbackTest : public RelayFixture, public ::testing::WithParamInterface<Nexhub::Protocol_t>
        {
        protected:
            static NexhubCluster failbackCluster(std::vector<Nexhub> entries)
            {
                NexhubCluster cluster = clusterOf(std::move(entries), 1);
                cluster.connectionStrategy = NexhubCluster::csFailback;
                return cluster;
            }

            // Waits for the link to be connected to the relay on that port, and for the relay to
            // have seen a stream's registration there, which establishes the link.
            static bool connectedTo(Link& link, int port, size_t connections, int timeoutMs = 20000)
            {
                return link.events.waitFor("connected", -1, connections, timeoutMs) &&
                       link.events.last("connected").detail["port"] == port &&
                       eventually([&] { return link.streams.connectedCount() >= connections; });
            }
        };

        // Relays 0 and 1 are down when the link starts, so it ends up on relay 2. Relay 1 comes
        // back: the first probe, 5 s after the link came up, finds relay 0 still away and relay 1
        // there. Back on relay 1, relay 0 returns and the next probe brings the link there. Relay 0
        // is known by its own CA list alone, which the probe must use.
        TEST_P(LeafFailbackTest, ALinkReturnsToThePreferredRelaysInOrder)
        {
            const Nexhub::Protocol_t protocol = GetParam();
            CryptoTest::Issued ownCa;
            issueWithNames(ownCa, "preferred relay", nullptr, false, "IP:127.0.0.1");
            TestRelay::Options preferredOptions = relayOptions();
            preferredOptions.certificatePem = ownCa.certificatePem;
            preferredOptions.keyPem = ownCa.keyPem;
            TestRelay& preferred = makeRelay(preferredOptions);
            TestRelay& second = makeRelay();
            TestRelay& third = makeRelay();
            preferred.goDown();
            second.goDown();
            Nexhub preferredEntry = relayEntry("127.0.0.1", portOf(preferred, protocol), protocol);
            preferredEntry.caCertificates = {ownCa.certificatePem};
            Link& link =
                startLink(failbackCluster({preferredEntry, relayEntry("127.0.0.1", portOf(second, protocol), protocol),
                                           relayEntry("127.0.0.1", portOf(third, protocol), protocol)}));
            link.leaf->registerStream(&link.streams, "mission", "group");
            ASSERT_TRUE(connectedTo(link, portOf(third, protocol), 1));
            const Clock::time_point onThird = link.events.last("connected").at;

            // Each move comes from the first probe after the link came up, no sooner than its interval:
            // counted by the probe cycles, since the handshakes a cycle and the move make take their
            // time on a loaded machine.
            second.goUp();
            ASSERT_TRUE(connectedTo(link, portOf(second, protocol), 2));
            const Clock::time_point onSecond = link.events.last("connected").at;
            EXPECT_GE(failbackMsBetween(onThird, onSecond), 4900);
            EXPECT_EQ(log.count("failback probe due"), 1u);
            EXPECT_TRUE(log.contains("failback probe reached higher-priority NH index 1"));

            preferred.goUp();
            ASSERT_TRUE(connectedTo(link, portOf(preferred, protocol), 3));
            EXPECT_GE(failbackMsBetween(onSecond, link.events.last("connected").at), 4900);
            EXPECT_EQ(log.count("failback probe due"), 2u);
            EXPECT_EQ(log.count("failback probe cycle found no reachable"), 0u);

            // The probe's connection came first and sent nothing: every frame the preferred relay
            // has is the link's own.
            ASSERT_TRUE(relayHasHello(preferred));
            EXPECT_GE(preferred.connectionCount(), 2u);
            for (const TestRelay::Frame& frame : preferred.frames())
                EXPECT_EQ(frame.connection, preferred.frames().front().connection);
        }

        INSTANTIATE_TEST_SUITE_P(Transports, LeafFailbackTest,
                                 ::testing::Values(Nexhub::nhpTls, Nexhub::nhpWebSocket, Nexhub::nhpQuic),
                                 [](const auto& info) {
                                     return std::string(info.param == Nexhub::nhpTls         ? "tls"
                                                        : info.param == Nexhub::nhpWebSocket ? "wss"
                                                                                             : "quic");
                                 });

        class LeafFailbackProbeTest : public LeafFailbackTest
        {};

        // TCP and TLS succeed, but the upgrade answer accepts another key: not reachable.
        TEST_F(LeafFailbackProbeTest, AWebSocketRelayWithAWrongAcceptIsNotReachable)
        {
            TestRelay& preferred = makeRelay();
            TestRelay& live = makeRelay();
            preferred.setWrongAccept(true);
            Link& link = startLink(failbackCluster({relayEntry("127.0.0.1", preferred.wssPort(), Nexhub::nhpWebSocket),
                                                    relayEntry("127.0.0.1", live.wssPort(), Nexhub::nhpWebSocket)}));
            link.leaf->registerStream(&link.streams, "mission", "group");
            ASSERT_TRUE(connectedTo(link, live.wssPort(), 1));
            const size_t disconnections = link.events.count("disconnected");
            ASSERT_TRUE(eventually(
                [&] { return log.contains("failback probe cycle found no reachable higher-priority NH"); }, 8000));
            EXPECT_TRUE(log.contains("failback TLS probe: websocket upgrade invalid"));
            EXPECT_EQ(link.events.count("connected"), 1u);
            EXPECT_EQ(link.events.count("disconnected"), disconnections);
        }

        // A preferred relay that accepts and then stalls the handshake: the probe waits for it its
        // full connection timeout, and meanwhile the live link goes on answering round trips that
        // time out well before the probe does. Stopping the link ends the probe at once.
        TEST_F(LeafFailbackProbeTest, AStalledPreferredRelayNeitherHangsTheReaderNorDropsTheLiveLink)
        {
            TestRelay& preferred = makeRelay();
            TestRelay& live = makeRelay();
            preferred.goDown();
            Nexhub preferredEntry = relayEntry("127.0.0.1", preferred.tlsPort(), Nexhub::nhpTls);
            preferredEntry.connectionTimeoutSecs = 4;
            Nexhub liveEntry = relayEntry("127.0.0.1", live.tlsPort(), Nexhub::nhpTls);
            liveEntry.transactionTimeoutMs = 1000;
            Link& link = startLink(failbackCluster({preferredEntry, liveEntry}));
            link.leaf->registerStream(&link.streams, "mission", "group");
            ASSERT_TRUE(connectedTo(link, live.tlsPort(), 1));
            preferred.goUp();
            preferred.setStalled(true);
            const size_t disconnections = link.events.count("disconnected");

            ASSERT_TRUE(eventually(
                [&] { return log.contains("failback probe trying higher-priority cluster index 0"); }, 8000));
            // Two transaction timeouts inside the probe's four seconds, every round trip answered.
            for (int i = 0; i < 8; ++i)
            {
                link.leaf->sendRoundtripRequest();
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            EXPECT_TRUE(link.events.waitFor("roundtrip", -1, 8, 2000));
            EXPECT_FALSE(log.contains("failback TLS probe: SSL_connect timeout"));
            EXPECT_EQ(link.events.count("disconnected"), disconnections);

            const Clock::time_point stopping = Clock::now();
            link.leaf->stop();
            EXPECT_LT(failbackMsBetween(stopping, Clock::now()), 1000);
        }

    }
}
