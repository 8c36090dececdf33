/*
 * Takes two links through a whole session on one relay: register, exchange blobs, compare keying
 * material, inspect the recorded frames, then stop and restart one link. Both links use the same
 * cluster and are told apart by node id and by what their own streams receive. The steps build on
 * each other: blobs need both registrations, and the frame checks need the traffic before them.
 * The test runs once over TLS and once over WebSocket.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RelayFixture.h"

namespace RelayTest
{
    namespace
    {

        using ConfigurationObjects::Nexhub;

        class LeafExchangeTest : public RelayFixture, public ::testing::WithParamInterface<Nexhub::Protocol_t>
        {};

        TEST_P(LeafExchangeTest, LinksExchangeBlobsThroughTheRelay)
        {
            TestRelay& relay = makeRelay();
            const auto cluster = clusterOf({relayEntry("127.0.0.1", portOf(relay, GetParam()), GetParam())});
            Link& a = startLink(cluster);
            Link& b = startLink(cluster);
            const uint16_t tokenA = registerConnected(a);
            const uint16_t tokenB = registerConnected(b);
            // Tokens are numbered per link, so both links get 1 for their first stream.
            EXPECT_EQ(tokenA, 1);
            EXPECT_EQ(tokenB, 1);

            sendBlob(a, tokenA, "from a");
            // The largest frame payload is 31744 bytes; the two-byte stream token takes the rest:
            // 31744 - 2 = 31742.
            sendBlob(b, tokenB, std::string(31742, 'b')); // the largest packet a frame carries
            // The blobs cross in opposite directions with no fixed order, so the test waits until
            // both have arrived.
            ASSERT_TRUE(eventually([&] { return b.streams.blobCount() == 1 && a.streams.blobCount() == 1; }));
            EXPECT_EQ(b.streams.blobsSoFar()[0], std::make_pair(tokenB, std::string("from a")));
            EXPECT_EQ(a.streams.blobsSoFar()[0].second.size(), 31742u);

            // Both ends exported the same keying material under the link protocol's label.
            const auto materials = relay.keyingMaterials();
            ASSERT_EQ(materials.size(), 2u);
            // The relay may have accepted the links in either order, so each link may match either
            // entry. The last check keeps a link that exported nothing from passing with a default
            // value.
            for (Link* link : {&a, &b})
            {
                const auto mine = link->leaf->getKeyingMaterial();
                EXPECT_TRUE(mine == materials[0] || mine == materials[1]);
                EXPECT_NE(mine, decltype(mine){});
            }

            const LinkEvents::Event connected = a.events.last("connected");
            EXPECT_EQ(connected.detail["internalId"], a.leaf->getId());
            EXPECT_EQ(connected.detail["host"], "127.0.0.1");
            EXPECT_EQ(connected.detail["port"], portOf(relay, GetParam()));
            EXPECT_EQ(connected.detail["protocol"], GetParam() == Nexhub::nhpWebSocket ? "wss" : "tcp");
            EXPECT_EQ(connected.detail["path"], "/");
            EXPECT_TRUE(connected.detail["connectMs"].is_number_unsigned());
            EXPECT_EQ(a.events.events().front().kind, "connecting");

            // The registration carries every key, and the hello its fixed capabilities.
            bool sawRegistration = false;
            bool sawHello = false;
            for (const TestRelay::Frame& frame : relay.frames())
            {
                // With false as its last argument, parse returns a discarded value instead of
                // throwing, which matters because blob frames are not JSON.
                const nlohmann::json json = nlohmann::json::parse(frame.text(), nullptr, false);
                // Both links registered, and only the one with node id "node1" is compared. The op
                // is tested first because value() throws on anything but an object.
                if (frame.op == 1 && json.value("nodeId", "") == "node1")
                {
                    sawRegistration = true;
                    EXPECT_NE(frame.transactionId, 0u);
                    // Equality covers the whole object, so a key added to the registration fails
                    // here until it is listed.
                    EXPECT_EQ(json, (nlohmann::json{{"clientToken", 1},
                                                    {"deviceId", "device-node1"},
                                                    {"forwardToUnicastMesh", false},
                                                    {"leafId", a.leaf->getId()},
                                                    {"missionId", "mission"},
                                                    {"multicastReflectRxAddress", ""},
                                                    {"multicastReflectRxPort", 0},
                                                    {"multicastReflectTxAddress", ""},
                                                    {"multicastReflectTxPort", 0},
                                                    {"nodeId", "node1"},
                                                    {"securityLevel", 0},
                                                    {"streamId", "group"}}));
                }
                if (frame.op == 19)
                {
                    sawHello = true;
                    // A hello goes out with transaction id 0, while the registration above needs a
                    // real one to match its answer.
                    EXPECT_EQ(frame.transactionId, 0u);
                    EXPECT_EQ(json["capabilities"].size(), 6u);
                }
            }
            EXPECT_TRUE(sawRegistration);
            EXPECT_TRUE(sawHello);

            // Stopping reports the lost link to the stream and a disconnection to the engine.
            a.leaf->stop();
            // Checked straight after stop() without waiting, so both reports must be made by the
            // time it returns.
            EXPECT_EQ(a.streams.disconnectedCount(IStreamNotifications::drLinkLost), 1u);
            EXPECT_EQ(a.events.last("disconnected").reason(), 3);
            // The other side's stream is still there, but nobody answers on it any more.
            sendBlob(b, tokenB, "to nobody");
            a.leaf->start();
            // The count of 3 awaited below is made up of the first stream's registration before
            // the stop, this second stream, and the first stream's return on the new connection.
            registerConnected(a, "second");
            // The first stream registers again on the new connection.
            EXPECT_TRUE(eventually([&] { return a.streams.connectedCount() == 3; }));
        }

        // Names the runs Tls and WebSocket, so a failure shows its transport at once.
        INSTANTIATE_TEST_SUITE_P(Transports, LeafExchangeTest, ::testing::Values(Nexhub::nhpTls, Nexhub::nhpWebSocket),
                                 [](const auto& info) { return info.param == Nexhub::nhpTls ? "Tls" : "WebSocket"; });

    }
}
