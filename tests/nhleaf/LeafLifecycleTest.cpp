/*
 * Runs links against test relays on the loopback address and checks how a link comes up, moves on,
 * waits and stops. Tests watch two records: the link's events, matched by name, reason number and
 * count, and the log. The relay side is told to go down, stall or send a frame that forces a long
 * pause, and the link has to react within a time limit. The traffic tests add threads that send
 * while keys are renewed or the link is stopped, once per transport. The network flag is shared by
 * the whole process, so tests that clear it hold a guard that sets it back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

        // Restores the process-wide network flag whatever a test does with it.
        struct NetworkAvailability
        {
            // Also runs when a failed ASSERT returns early; without it the tests that follow in
            // the same process would start offline.
            ~NetworkAvailability() { Leaf::setNetworkAvailable(true); }
        };

        // Reads a steady clock, so a change of the system time cannot distort the result. The cast
        // cuts fractions off: 999.9 ms counts as 999 and passes a check for less than 1000.
        int64_t msToRun(const std::function<void()>& work)
        {
            const auto start = Clock::now();
            work();
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        }

        class LeafLifecycleTest : public RelayFixture
        {
        protected:
            // Long pause: the relay sends a frame of another protocol version.
            void pauseLong(TestRelay& relay, Link& link)
            {
                // A failed ASSERT leaves this helper alone: the test is marked as failed but goes
                // on in the caller.
                ASSERT_TRUE(link.events.waitFor("connected"));
                // The link reports its connection from its own side. The hello shows that the
                // relay has it too, so the broadcast that follows reaches this link.
                ASSERT_TRUE(relayHasHello(relay));
                relay.sendToAll(TestRelay::frameBytes(19, 0, "{}", 2));
                ASSERT_TRUE(link.events.waitFor("pausing", 2));
                // Callers rely on this lower bound: whatever ends the wait within a few seconds
                // cannot be the pause running out.
                ASSERT_GE(link.events.last("pausing").detail["msToNextConnectionAttempt"].get<int64_t>(), 15000);
            }
        };

        TEST_F(LeafLifecycleTest, ALostRelayGivesWayToTheNextAndStreamsRegisterThere)
        {
            TestRelay& first = makeRelay();
            TestRelay& second = makeRelay();
            // The two entries differ in port and transport, so the "connected" event tells which
            // relay the link is on.
            const auto both = clusterOf({relayEntry("127.0.0.1", first.tlsPort(), Nexhub::nhpTls),
                                         relayEntry("127.0.0.1", second.wssPort(), Nexhub::nhpWebSocket)},
                                        1);
            Link& moving = startLink(both);
            // The peer sits on the second relay from the start, so blobs can pass between the two
            // links only once the first has moved there.
            Link& peer = startLink(clusterOf({relayEntry("127.0.0.1", second.tlsPort(), Nexhub::nhpTls)}));
            const uint16_t token = registerConnected(moving);
            const uint16_t peerToken = registerConnected(peer);
            EXPECT_EQ(moving.events.last("connected").detail["port"], first.tlsPort());

            first.goDown();
            ASSERT_TRUE(moving.events.waitFor("disconnected", 3));
            // Asks for the second "connected", as the first one is already on record, and gives
            // the failed attempts and pauses in between up to 15 seconds.
            ASSERT_TRUE(moving.events.waitFor("connected", -1, 2, 15000));
            EXPECT_EQ(moving.events.last("connected").detail["port"], second.wssPort());
            EXPECT_EQ(moving.events.last("connected").detail["protocol"], "wss");
            EXPECT_GE(moving.events.count("disconnected", 6), 1u); // refused while the rollover ran
            // One connection was counted when the stream was first registered; the second shows
            // that the link registered it again by itself.
            ASSERT_TRUE(eventually([&] { return moving.streams.connectedCount() == 2; }));

            // The token handed out before the move is still the right one, since local tokens
            // outlive a connection.
            sendBlob(moving, token, "after the move");
            sendBlob(peer, peerToken, "back");
            ASSERT_TRUE(eventually([&] { return peer.streams.blobCount() == 1 && moving.streams.blobCount() == 1; }));
            EXPECT_EQ(peer.streams.blobsSoFar()[0].second, "after the move");
        }

        TEST_F(LeafLifecycleTest, TheNetworkGoingAwayAndComingBack)
        {
            NetworkAvailability restore;
            TestRelay& relay = makeRelay();
            Link& link = startLink(clusterOf({relayEntry("127.0.0.1", relay.tlsPort(), Nexhub::nhpTls)}));
            ASSERT_TRUE(link.events.waitFor("connected"));
            // The flag changes first and the link is told second, here and when the network
            // returns, so that the link does not act on the old value.
            Leaf::setNetworkAvailable(false);
            link.leaf->networkConnected(false);
            ASSERT_TRUE(link.events.waitFor("disconnected", 1));
            ASSERT_TRUE(link.events.waitFor("pausing", 1));
            // Leaves time for a second "pausing" to show up. The announced wait is 0 ms, so a link
            // that took it for a time to sleep would loop and report many.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(link.events.count("pausing", 1), 1u); // once, then it waits
            EXPECT_EQ(link.events.last("pausing").detail["msToNextConnectionAttempt"], 0);

            Leaf::setNetworkAvailable(true);
            link.leaf->networkConnected(true);
            EXPECT_TRUE(link.events.waitFor("connected", -1, 2));
        }

        TEST_F(LeafLifecycleTest, TheNetworkComingBackEndsALongPause)
        {
            TestRelay& relay = makeRelay();
            Link& link = startLink(clusterOf({relayEntry("127.0.0.1", relay.tlsPort(), Nexhub::nhpTls)}));
            pauseLong(relay, link);
            const auto paused = link.events.last("pausing").at;
            // Lets the link settle into its pause, so that the call below has to break a wait in
            // progress.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto restored = Clock::now();
            // The process-wide flag stays true throughout this test, so this call by itself has to
            // end the pause.
            link.leaf->networkConnected(true);
            ASSERT_TRUE(link.events.waitFor("connecting", -1, 2, 5000));
            // Uses the time stored with the event, so a late wake-up of this thread does not count
            // against the link.
            EXPECT_LT(
                std::chrono::duration_cast<std::chrono::milliseconds>(link.events.last("connecting").at - restored)
                    .count(),
                1000);
            // Rules out a pause that ended by itself: about 200 ms have gone by here, against a
            // pause of at least 15000 ms.
            EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(restored - paused).count(), 15000);
            EXPECT_TRUE(log.contains("reconnect pause was short-circuited likely because network was restablished"));
            EXPECT_TRUE(link.events.waitFor("connected", -1, 2));
        }

        TEST_F(LeafLifecycleTest, StopReturnsPromptlyFromEveryWait)
        {
            NetworkAvailability restore;
            TestRelay& relay = makeRelay();
            TestRelay& stalled = makeRelay();
            stalled.setStalled(true);

            // The order matters: links[i] is checked against reasons[i] below.
            std::vector<Link*> links;
            // In a long pause.
            links.push_back(&startLink(clusterOf({relayEntry("127.0.0.1", relay.tlsPort(), Nexhub::nhpTls)})));
            // Has to come before the third link joins the same relay, because the frame goes to
            // all connections there and would send that link into a long pause too.
            pauseLong(relay, *links.back());
            // In a handshake the relay never answers.
            auto slow = relayEntry("127.0.0.1", stalled.tlsPort(), Nexhub::nhpTls);
            // Far above the one second allowed below, so a prompt return can come from stop()
            // alone and not from the handshake timing out.
            slow.connectionTimeoutSecs = 30;
            links.push_back(&startLink(clusterOf({slow})));
            // This line tells that TCP is up while TLS is still unanswered, which places the stop
            // inside the handshake.
            ASSERT_TRUE(eventually([&] {
                return log.contains("connected nh ipv4 connection to tcp://127.0.0.1:" +
                                    std::to_string(stalled.tlsPort()));
            }));
            // Connected, reading.
            auto wss = relayEntry("127.0.0.1", relay.wssPort(), Nexhub::nhpWebSocket);
            links.push_back(&startLink(clusterOf({wss})));
            ASSERT_TRUE(links.back()->events.waitFor("connected"));
            registerConnected(*links.back());

            // A handshake cut short counts as a failed one.
            const int reasons[] = {3, 7, 3};
            for (size_t i = 0; i < links.size(); ++i)
            {
                // Stopped one after another, so each link has its own second and a slow one is not
                // hidden by the rest.
                EXPECT_LT(msToRun([&] { links[i]->leaf->stop(); }), 1000);
                // Read without waiting: the event has to be on record by the time stop() returns.
                EXPECT_EQ(links[i]->events.last("disconnected").reason(), reasons[i]);
            }

            // Waiting for the network.
            Leaf::setNetworkAvailable(false);
            // Started after the other links are done, since the cleared flag applies to all links
            // in the process. This one has never been connected, yet stopping it reports a
            // "disconnected" as well.
            Link& offline = startLink(clusterOf({relayEntry("127.0.0.1", relay.tlsPort(), Nexhub::nhpTls)}));
            ASSERT_TRUE(offline.events.waitFor("pausing", 1));
            EXPECT_LT(msToRun([&] { offline.leaf->stop(); }), 1000);
            EXPECT_EQ(offline.events.last("disconnected").reason(), 3);
            // Stopped twice, started again.
            offline.leaf->stop();
            Leaf::setNetworkAvailable(true);
            EXPECT_TRUE(offline.leaf->start());
            // Starting a link that already runs is no error and returns true again.
            EXPECT_TRUE(offline.leaf->start());
            EXPECT_TRUE(offline.events.waitFor("connected"));
        }

        // The parameter is the transport. portOf() picks the relay port that goes with it, so the
        // same test body serves both.
        class LeafTrafficTest : public RelayFixture, public ::testing::WithParamInterface<Nexhub::Protocol_t>
        {};

        // Two-way traffic while the relay keeps renewing its keys: TLS 1.3 reads then write, so the
        // reader and the writer share the connection.
        TEST_P(LeafTrafficTest, KeyUpdatesUnderTwoWayTraffic)
        {
            TestRelay& relay = makeRelay();
            const auto cluster = clusterOf({relayEntry("127.0.0.1", portOf(relay, GetParam()), GetParam())});
            Link& a = startLink(cluster);
            Link& b = startLink(cluster);
            const uint16_t tokenA = registerConnected(a);
            const uint16_t tokenB = registerConnected(b);

            // Blob i is 1000 + i bytes long, from 1000 up to 1399, so its size alone gives its
            // place in the sequence.
            constexpr int kBlobs = 400;
            std::atomic<bool> sending{true};
            // Renews keys about every 2 ms until told to stop, which spreads the updates over the
            // whole exchange.
            std::thread updater([&] {
                while (sending)
                {
                    relay.sendKeyUpdates();
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            std::thread fromB([&] {
                for (int i = 0; i < kBlobs; ++i)
                    sendBlob(b, tokenB, std::string(1000 + i, 'b'));
            });
            for (int i = 0; i < kBlobs; ++i)
                sendBlob(a, tokenA, std::string(1000 + i, 'a'));
            fromB.join();
            // Kept in a variable instead of asserted at once: returning while the updater thread
            // is still joinable would end the process through std::terminate.
            const bool delivered =
                eventually([&] { return a.streams.blobCount() == kBlobs && b.streams.blobCount() == kBlobs; }, 30000);
            sending = false;
            updater.join();
            // Has to pass before the loop below, which indexes the received blobs up to kBlobs -
            // 1.
            ASSERT_TRUE(delivered) << a.streams.blobCount() << " " << b.streams.blobCount();
            const auto received = b.streams.blobsSoFar();
            for (int i = 0; i < kBlobs; ++i)
                ASSERT_EQ(received[i].second.size(), static_cast<size_t>(1000 + i)) << "in order";
            // Shows that the blobs arrived over the first connection and not with the help of a
            // reconnect.
            EXPECT_EQ(a.events.count("disconnected"), 0u);
        }

        TEST_P(LeafTrafficTest, StopRacesStreamTraffic)
        {
            TestRelay& relay = makeRelay();
            const auto cluster = clusterOf({relayEntry("127.0.0.1", portOf(relay, GetParam()), GetParam())});
            Link& a = startLink(cluster);
            Link& b = startLink(cluster);
            const uint16_t tokenA = registerConnected(a);
            const uint16_t tokenB = registerConnected(b);
            for (int round = 0; round < 3; ++round)
            {
                std::atomic<bool> sending{true};
                std::thread toA([&] {
                    // Ends when the flag drops or after 20000 blobs, whichever comes first, so a
                    // round cannot queue without limit.
                    for (int i = 0; sending && i < 20000; ++i)
                        sendBlob(b, tokenB, "to a");
                });
                std::thread fromA([&] {
                    for (int i = 0; sending && i < 20000; ++i)
                        sendBlob(a, tokenA, "from a");
                });
                // Gives both senders time to get going, so the stop meets traffic in both
                // directions.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // The senders are told to finish after this returns, so sendBlob() also runs on a
                // link that is stopping or has stopped and must cope with that.
                a.leaf->stop();
                sending = false;
                toA.join();
                fromA.join();
                ASSERT_TRUE(a.leaf->start());
                // The first connection came before the loop, so round 0 waits for a count of 2 and
                // round 2 for 4.
                ASSERT_TRUE(eventually([&] { return a.events.count("connected") == static_cast<size_t>(round + 2); }));
            }
        }

        // The lambda names the instances, so a failure reads as "Tls" or "WebSocket" instead of an
        // index.
        INSTANTIATE_TEST_SUITE_P(Transports, LeafTrafficTest, ::testing::Values(Nexhub::nhpTls, Nexhub::nhpWebSocket),
                                 [](const auto& info) { return info.param == Nexhub::nhpTls ? "Tls" : "WebSocket"; });

    }
}
