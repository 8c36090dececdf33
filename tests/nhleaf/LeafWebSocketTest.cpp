/*
 * Drives a link over WebSocket against a test relay in the same process and checks how it answers
 * control frames, bad frames, missing upgrade answers and redirects. Each test sets the relay's
 * behaviour, starts a link and then watches three things: the link's recorded events, the log and
 * what the relay received. These change on other threads, so a test first waits for a positive
 * sign, and only then checks that something did not happen.
 */
#include <gtest/gtest.h>

#include "RelayFixture.h"

namespace RelayTest
{
    namespace
    {

        using ConfigurationObjects::Nexhub;

        class LeafWebSocketTest : public RelayFixture
        {
        protected:
            // Uses EXPECT because a gtest ASSERT cannot return from a function with a result. The
            // caller therefore gets the link even when it never connected.
            Link& connected(TestRelay& relay)
            {
                Link& link = startLink(clusterOf({relayEntry("127.0.0.1", relay.wssPort(), Nexhub::nhpWebSocket)}));
                EXPECT_TRUE(link.events.waitFor("connected"));
                return link;
            }

            // A binary server frame holding the complement of these link frame bytes.
            static std::vector<uint8_t> binary(std::vector<uint8_t> bytes)
            {
                for (uint8_t& byte : bytes)
                    byte = static_cast<uint8_t>(~byte);
                // 0x82 is a final frame (0x80) with the binary opcode (2). Inside it a link frame
                // travels inverted: its first byte, 1, goes out as 0xFE.
                return TestRelay::webSocketFrame(0x82, bytes);
            }
        };

        TEST_F(LeafWebSocketTest, PingsAreAnsweredWithTheirPayloadAndOddFramesSkipped)
        {
            TestRelay& relay = makeRelay();
            Link& link = connected(relay);
            relay.sendPing(125);
            // The empty Ping comes last, so an empty Pong at the end of the relay's list shows
            // that the newest Ping was answered.
            relay.sendPing(0);
            relay.sendRawToAll(TestRelay::webSocketFrame(0x81, {'t', 'x', 't'})); // text: skipped
            relay.sendRawToAll(TestRelay::webSocketFrame(0x8A, {}));              // pong: noted
            // The newest Ping is always answered; one answered before it came may have been too
            // (a Pong not yet written gives way to the newer one).
            ASSERT_TRUE(relay.waitFor([&] { return !relay.pongs().empty() && relay.pongs().back().empty(); }));
            // The payload that sendPing(125) is expected to carry: byte i is i * 7 + 1 modulo 256,
            // so it starts 1, 8, 15 and ends with 101 (869 - 768).
            std::vector<uint8_t> expected(125);
            for (size_t i = 0; i < expected.size(); ++i)
                expected[i] = static_cast<uint8_t>(i * 7 + 1);
            const std::vector<std::vector<uint8_t>> pongs = relay.pongs();
            ASSERT_LE(pongs.size(), 2u);
            // With a single Pong, the answer to the first Ping gave way to the second, and there
            // is no payload to compare.
            if (pongs.size() == 2)
            {
                EXPECT_EQ(pongs[0], expected);
            }
            EXPECT_TRUE(eventually([&] { return log.contains("unsupported WebSocket opcode 0x1 (3 byte payload)"); }));
            EXPECT_TRUE(eventually([&] { return log.contains("received WebSocket Pong (0 bytes)"); }));
            // Checked after both log lines have appeared, when the link has handled the text frame
            // and the Pong too.
            EXPECT_EQ(link.events.count("disconnected"), 0u);
        }

        // Each case sends one bad frame on a fresh connection and checks the log line and the
        // length of the pause that follows.
        TEST_F(LeafWebSocketTest, ProtocolViolationsEndTheConnection)
        {
            struct Case
            {
                std::vector<uint8_t> bytes;
                const char* line;
                bool longPause;
            };
            // Nine bytes, one fewer than the ten of a link frame header.
            const std::vector<uint8_t> shortFrame = {1, 0, 0, 19, 0, 0, 0, 0, 0};
            std::vector<uint8_t> longer = TestRelay::frameBytes(19, 0, "{}");
            longer[9] = 1; // the header counts one byte of the two that came
            // The first four cases break WebSocket framing or close it: a Ping of 126 bytes, a set
            // RSV bit (0xC2), a Ping without the final bit (0x09) and a Close. The fifth announces
            // 0x7FFFFFFF payload bytes and sends none, so it must be refused on its header alone.
            // The last two are sound WebSocket frames around a wrong link frame.
            const Case cases[] = {
                {TestRelay::webSocketFrame(0x89, std::vector<uint8_t>(126, 1)),
                 "WebSocket control frame payload length 126 exceeds 125", false},
                {TestRelay::webSocketFrame(0xC2, {1}), "WebSocket frame has non-zero RSV bits", false},
                {TestRelay::webSocketFrame(0x09, {}), "fragmented WebSocket control frame (opcode 0x9)", false},
                {TestRelay::webSocketFrame(0x88, {}), "received WebSocket Close frame", false},
                {{0x82, 127, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}, "invalid payload size - pausing for", true},
                {binary(shortFrame), "invalid payload size - pausing for", true},
                {binary(longer), "invalid payload size - pausing for", true},
            };
            for (const Case& c : cases)
            {
                // A new relay and link for each case, so that the events and the pause belong to
                // this case alone.
                TestRelay& relay = makeRelay();
                Link& link = connected(relay);
                relay.sendRawToAll(c.bytes);
                ASSERT_TRUE(link.events.waitFor("pausing", 2)) << c.line;
                EXPECT_TRUE(log.contains(c.line)) << c.line;
                const int64_t pause = link.events.last("pausing").detail["msToNextConnectionAttempt"];
                // Compares two truths, so it fails both ways: a long-pause case that waits under
                // 15000 ms, and a short-pause case that waits 15000 ms or more.
                EXPECT_EQ(pause >= 15000, c.longPause) << c.line << " " << pause;
                // Without this the link would go on with its connection attempts during the
                // following cases.
                link.leaf->stop();
            }
        }

        TEST_F(LeafWebSocketTest, FramesSentWithTheUpgradeAnswerAreRead)
        {
            TestRelay& relay = makeRelay();
            // Must be set before the link connects, because the greeting is sent along with the
            // answer to the upgrade.
            relay.setGreetingWithUpgrade(true);
            connected(relay);
            EXPECT_TRUE(eventually([&] { return log.contains("handleIncoming_hello"); }));
        }

        TEST_F(LeafWebSocketTest, AnUpgradeWithoutAnswerIsAFailedUpgrade)
        {
            TestRelay& relay = makeRelay();
            relay.setSilent(true);
            auto entry = relayEntry("127.0.0.1", relay.wssPort(), Nexhub::nhpWebSocket);
            // One second here gives the 1000 ms in the log line awaited below.
            entry.connectionTimeoutSecs = 1;
            Link& timedOut = startLink(clusterOf({entry}));
            ASSERT_TRUE(eventually([&] { return log.contains("no websocket handshake answer within 1000 ms"); }));
            EXPECT_TRUE(timedOut.events.waitFor("pausing", 2));
            timedOut.leaf->stop();

            // Stopped while it waits for the answer.
            const size_t before = relay.upgradeRequests().size();
            Link& stopped = startLink(clusterOf({relayEntry("127.0.0.1", relay.wssPort(), Nexhub::nhpWebSocket)}));
            // Once the relay holds the request, the link is waiting for the answer, so the stop
            // lands in that wait. The first link is already stopped and cannot be the one that
            // raises the count.
            ASSERT_TRUE(relay.waitFor([&] { return relay.upgradeRequests().size() == before + 1; }));
            stopped.leaf->stop();
            EXPECT_EQ(stopped.events.count("connected"), 0u);
            EXPECT_EQ(timedOut.events.count("connected"), 0u);
            // One line from each link at least; the first may have tried again before it was
            // stopped.
            EXPECT_GE(log.count("error during websocket handshake"), 2u);
        }

        TEST_F(LeafWebSocketTest, RedirectsMoveTheLinkUntilAnotherAnswerClearsThem)
        {
            TestRelay& first = makeRelay();
            TestRelay& second = makeRelay();
            first.setRedirect(301, "https://localhost:" + std::to_string(second.wssPort()) + "/moved");
            Link& link = startLink(clusterOf({relayEntry("127.0.0.1", first.wssPort(), Nexhub::nhpWebSocket)}));
            ASSERT_TRUE(link.events.waitFor("connected"));
            EXPECT_EQ(link.events.last("connected").detail["host"], "localhost");
            EXPECT_EQ(link.events.last("connected").detail["port"], second.wssPort());
            EXPECT_EQ(link.leaf->getPath(), "/moved");
            EXPECT_EQ(link.leaf->getHost(), "localhost");
            EXPECT_EQ(link.events.count("disconnected"), 0u); // a redirect is not a disconnection
            ASSERT_EQ(second.upgradeRequests().size(), 1u);
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(second.upgradeRequests()[0].rfind("GET /moved HTTP/1.1\r\nHost: localhost:", 0), 0u);

            // An answer without location sends the link back to the configured relay.
            second.setRedirect(302, "");
            // A redirect is an answer to an upgrade, so the link has to reconnect to meet it. The
            // new answer is set first, or the link could reconnect to the second relay normally.
            second.dropConnections();
            ASSERT_TRUE(link.events.waitFor("disconnected", 3));
            EXPECT_TRUE(eventually([&] { return log.contains("no location header in redirect"); }));
            // The first relay redirects until this point, so a link that returns sooner is sent to
            // the second relay again and comes back from there.
            first.clearRedirect();
            // Waits for two because the connection to the second relay is still in the list.
            ASSERT_TRUE(link.events.waitFor("connected", -1, 2));
            EXPECT_EQ(link.events.last("connected").detail["port"], first.wssPort());
            EXPECT_EQ(link.leaf->getHost(), "127.0.0.1");
        }

        TEST_F(LeafWebSocketTest, ARedirectWithoutPortTakesTheDefaultAndItsTargetMustProveItsName)
        {
            TestRelay& relay = makeRelay();
            // Three slashes leave the host empty, and no port is given: only the path comes from
            // the location.
            relay.setRedirect(301, "wss:///elsewhere");
            Link& link = startLink(clusterOf({relayEntry("127.0.0.1", relay.wssPort(), Nexhub::nhpWebSocket)}));
            // Nothing needs to listen on this port, since the test reads only where the link is
            // headed.
            ASSERT_TRUE(eventually([&] { return link.leaf->getPort() == 8443; }));
            EXPECT_EQ(link.leaf->getHost(), "127.0.0.1"); // no host: the current one stays
            EXPECT_EQ(link.leaf->getPath(), "/elsewhere");
            link.leaf->stop();

            TestRelay::Options options = relayOptions();
            options.certificatePem = Certificates::shared().relayElsewhere.certificatePem;
            options.keyPem = Certificates::shared().relayElsewhere.keyPem;
            TestRelay& impostor = makeRelay(options);
            TestRelay& redirecting = makeRelay();
            redirecting.setRedirect(301, "wss://127.0.0.1:" + std::to_string(impostor.wssPort()));
            Link& redirected =
                startLink(clusterOf({relayEntry("127.0.0.1", redirecting.wssPort(), Nexhub::nhpWebSocket)}));
            EXPECT_TRUE(redirected.events.waitFor("disconnected", 7));
            EXPECT_EQ(redirected.events.count("connected"), 0u);
        }

    }
}
