/*
 * Checks a link that runs over QUIC: traffic and keying material on a good connection, the change
 * to another relay when the first fails, and the drop after an unanswered request. Failures are
 * produced by a relay with a wrong ALPN word or certificate, or by a bound UDP socket that is
 * never read. As in the other link tests, steps are ordered by waiting for events, for frames seen
 * by the relay or for log lines.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "RelayFixture.h"

namespace RelayTest
{
    namespace
    {
        using ConfigurationObjects::Nexhub;
        using Clock = std::chrono::steady_clock;

        // A bound UDP port that reads nothing: a QUIC relay that never answers.
        class SilentUdpPort
        {
        public:
            // Binding matters: a closed port on the loopback address would make the kernel report
            // it as unreachable, while a bound one that is not read stays silent and forces a
            // timeout.
            SilentUdpPort()
            {
                _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                // Zeroed, so the port is 0 and the kernel picks a free one.
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
                // In and out value: the room available before the call, the size of the address
                // after it.
                socklen_t length = sizeof(address);
                getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
                // The kernel gives the port in network byte order; relayEntry() gets it in host
                // order.
                port = ntohs(address.sin_port);
            }
            ~SilentUdpPort() { close(_fd); }
            int port = 0;

        private:
            int _fd = -1;
        };

        class LeafQuicTest : public RelayFixture
        {
        protected:
            static Nexhub quicEntry(TestRelay& relay)
            {
                return relayEntry("127.0.0.1", relay.quicPort(), Nexhub::nhpQuic);
            }
        };

        TEST_F(LeafQuicTest, TheLinkRunsOverQuic)
        {
            TestRelay& relay = makeRelay();
            Link& alice = startLink(clusterOf({quicEntry(relay)}));
            Link& bob = startLink(clusterOf({quicEntry(relay)}));
            ASSERT_TRUE(alice.events.waitFor("connected"));
            ASSERT_TRUE(bob.events.waitFor("connected"));
            // Waits for both hellos, so that the relay holds two connections when its keying
            // materials are read.
            ASSERT_TRUE(relayHasHello(relay, 2));
            EXPECT_EQ(alice.events.last("connected").detail["protocol"], "quic");

            // Both ends of each connection exported the same keying material.
            const auto materials = relay.keyingMaterials();
            for (Link* link : {&alice, &bob})
            {
                const auto mine = link->leaf->getKeyingMaterial();
                // The relay's list is not tied to link names, so the test looks for the link's own
                // value anywhere in it.
                EXPECT_NE(std::find(materials.begin(), materials.end(), mine), materials.end());
            }

            const uint16_t aliceToken = registerConnected(alice);
            const uint16_t bobToken = registerConnected(bob);
            // Op 1 is the registration request: one from each link and no repeats.
            EXPECT_EQ(relay.countFrames(1), 2u);
            // Blobs both ways, and one larger than a datagram so that it spans packets.
            sendBlob(alice, aliceToken, "to bob");
            sendBlob(bob, bobToken, "to alice");
            const std::string large(20000, 'q');
            sendBlob(alice, aliceToken, large);
            ASSERT_TRUE(eventually([&] { return bob.streams.blobCount() >= 2 && alice.streams.blobCount() >= 1; }));
            // The order is fixed as well: the small blob was sent first and must come out first,
            // ahead of the one that spans packets.
            EXPECT_EQ(bob.streams.blobsSoFar()[0].second, "to bob");
            EXPECT_EQ(bob.streams.blobsSoFar()[1].second, large);
            EXPECT_EQ(alice.streams.blobsSoFar()[0].second, "to alice");
        }

        TEST_F(LeafQuicTest, AFailingQuicRelayIsLeftForTheNext)
        {
            enum class Bad
            {
                alpn,
                name,
                silent
            };
            struct Row
            {
                const char* name;
                Bad bad;
                // Ends just before the port, which is chosen at run time and cannot stand in the
                // table.
                const char* logged;
            };
            // The first two rows are refused during the handshake and the third gets no reply at
            // all, hence the separate timeout message.
            const Row rows[] = {
                {"wrong ALPN", Bad::alpn, "QUIC SSL_connect() failed for quic://127.0.0.1:"},
                {"wrong name", Bad::name, "QUIC SSL_connect() failed for quic://127.0.0.1:"},
                {"silent peer", Bad::silent, "QUIC SSL_connect() timeout for quic://127.0.0.1:"},
            };
            TestRelay& good = makeRelay();
            for (const Row& row : rows)
            {
                SCOPED_TRACE(row.name);
                // Declared outside the branches so that the socket stays open for the whole row;
                // closed early, the port would no longer be silent.
                std::unique_ptr<SilentUdpPort> silent;
                TestRelay::Options options = relayOptions();
                if (row.bad == Bad::alpn)
                {
                    options.quicAlpnWord = "zqv-nexhub-v0";
                }
                else if (row.bad == Bad::name)
                {
                    // Certificate and key are replaced as a pair, since the key has to match the
                    // certificate.
                    options.certificatePem = Certificates::shared().relayElsewhere.certificatePem;
                    options.keyPem = Certificates::shared().relayElsewhere.keyPem;
                }
                else
                {
                    silent = std::make_unique<SilentUdpPort>();
                }
                // The silent row starts no relay of its own; the other rows start one with the
                // options altered above.
                const int badPort = silent != nullptr ? silent->port : makeRelay(options).quicPort();
                auto bad = relayEntry("127.0.0.1", badPort, Nexhub::nhpQuic);
                // Bounds the wait on the silent peer to about a second, well inside the 20 seconds
                // allowed for reaching the good relay.
                bad.connectionTimeoutSecs = 1;
                Link& link = startLink(clusterOf({bad, quicEntry(good)}, 1));
                ASSERT_TRUE(link.events.waitFor("connected", -1, 1, 20000));
                // Both entries use QUIC, so the port is what tells the good relay from the bad
                // one.
                EXPECT_EQ(link.events.last("connected").detail["port"], good.quicPort());
                EXPECT_TRUE(log.contains(row.logged));
                // Ends this row's link while the silent socket is still open, and before the next
                // row starts its own.
                link.leaf->stop();
            }
        }

        TEST_F(LeafQuicTest, ATransactionTimeoutDropsTheQuicConnectionAtOnce)
        {
            TestRelay& relay = makeRelay();
            auto entry = quicEntry(relay);
            // Shorter than the 400 ms sleep below, so the deadline has passed by the time
            // housekeeping looks.
            entry.transactionTimeoutMs = 300;
            Link& link = startLink(clusterOf({entry}));
            ASSERT_TRUE(link.events.waitFor("connected"));
            ASSERT_TRUE(relayHasHello(relay));
            // Set before the request is sent, so that no answer can slip through and complete the
            // transaction.
            relay.setSilent(true);
            link.leaf->registerStream(&link.streams, "mission", "group");
            // The request must have reached the relay before it is allowed to talk again, or it
            // would be answered.
            ASSERT_TRUE(relay.waitFor([&] { return relay.countFrames(1) == 1; }));
            relay.setSilent(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            // The engine's housekeeping finds the deadline passed; the reader, not this thread,
            // ends the connection, at its next look at the drop flag.
            const Clock::time_point expired = Clock::now();
            link.leaf->performHouseKeeping();
            ASSERT_TRUE(link.events.waitFor("disconnected", 3, 1, 5000));
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(link.events.last("disconnected").at - expired);
            // Measured from just before the housekeeping call to the time stored with the event.
            // The small limit tells a reader that looks at the flag often from one that waits for
            // data to arrive.
            EXPECT_LT(waited.count(), 200);
            EXPECT_TRUE(log.contains("transaction timeout on txn"));
        }
    }
}
