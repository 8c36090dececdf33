/*
 * Checks how a link keeps its streams: handing out local tokens, mapping the relay's server tokens
 * to them, routing blobs, and reporting refusals and losses. About half of the tests use a link
 * that is never started and push frames in through its UDP path, which exercises the frame
 * handling without a connection. The others talk to a test relay whose answers can be set or
 * silenced. Frames are handled on a queue, so results are read after a wait, or after a call on
 * the link that waits for that queue.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RelayFixture.h"

namespace RelayTest
{
    namespace
    {

        using ConfigurationObjects::Nexhub;

        class LeafStreamsTest : public RelayFixture
        {
        protected:
            // Returns before the connection is up. Both callers go on with registerConnected(),
            // which waits for it.
            Link& connectedLink(TestRelay& relay)
            {
                return startLink(clusterOf({relayEntry("127.0.0.1", relay.tlsPort(), Nexhub::nhpTls)}));
            }

            // A frame as the relay sends it, through the link's UDP path: no connection needed.
            static void deliver(Link& link, std::vector<uint8_t> bytes)
            {
                // The link first makes a buffer of its own from the bytes and is then handed that
                // buffer. Size and version are checked within the call, but a frame that passes is
                // handled later on the queue.
                link.leaf->onPacketReceived(
                    0, link.leaf->onPacketReceiverAllocateReferencedBuffer(0, bytes.data(), bytes.size()));
            }
        };

        TEST_F(LeafStreamsTest, TokensCountUpAndADuplicateGetsNone)
        {
            // Made but not started: tokens are handed out by the link itself, so this works
            // offline and port 1 is never contacted.
            Link& link = makeLink(clusterOf({relayEntry("127.0.0.1", 1, Nexhub::nhpTls)}));
            EXPECT_EQ(link.leaf->registerStream(&link.streams, "m", "g1"), 1);
            EXPECT_EQ(link.leaf->registerStream(&link.streams, "m", "g2"), 2);
            // Zero means no stream was registered, so it can never be a valid token.
            EXPECT_EQ(link.leaf->registerStream(&link.streams, "m", "g1"), 0);
            EXPECT_TRUE(log.contains("stream already registered"));
            // A stream is known by mission and group together, so "g1" is free under another
            // mission. Getting 3 also shows that the refused duplicate used up no token.
            EXPECT_EQ(link.leaf->registerStream(&link.streams, "other mission", "g1"), 3);

            // Unregistering while disconnected reports it and tells no relay.
            link.leaf->unregisterStream(2);
            EXPECT_EQ(link.streams.disconnectionsSoFar(),
                      (std::vector<std::pair<uint16_t, int>>{{2, IStreamNotifications::drUnregistered}}));
            // The token is no longer known, so the call changes nothing and leaves a line in the
            // log.
            link.leaf->unregisterStream(2);
            EXPECT_TRUE(log.contains("stream not registered"));
            // The freed token is not handed out again before the counter wraps.
            EXPECT_EQ(link.leaf->registerStream(&link.streams, "m", "g2"), 4);
        }

        TEST_F(LeafStreamsTest, TokensAfterTheCounterWrapsSkipZeroAndTokensInUse)
        {
            Link& link = makeLink(clusterOf({relayEntry("127.0.0.1", 1, Nexhub::nhpTls)}));
            ASSERT_EQ(link.leaf->registerStream(&link.streams, "m", "kept 1"), 1);
            ASSERT_EQ(link.leaf->registerStream(&link.streams, "m", "kept 2"), 2);
            // The loop variable is wider than a token on purpose: a uint16_t can never exceed
            // 0xFFFF, so the loop would not end.
            for (uint32_t expected = 3; expected <= 0xFFFF; ++expected)
            {
                // The same name works in each round because the round before has unregistered it.
                const uint16_t token = link.leaf->registerStream(&link.streams, "m", "passing");
                ASSERT_EQ(token, expected);
                link.leaf->unregisterStream(token);
            }
            // After 65535 the counter comes to 0, which is reserved, then to 1 and 2, which are
            // still held, so 3 is the first one free.
            EXPECT_EQ(link.leaf->registerStream(&link.streams, "m", "after the wrap"), 3);
        }

        TEST_F(LeafStreamsTest, UdpFramesAreCheckedBeforeDispatch)
        {
            Link& link = makeLink(clusterOf({relayEntry("127.0.0.1", 1, Nexhub::nhpTls)}));
            deliver(link, {1, 0, 0, 19, 0});
            std::vector<uint8_t> cut = TestRelay::frameBytes(19, 0, "{}");
            // The header still announces the two bytes of "{}" while one is left, so the stated
            // size no longer fits the packet.
            cut.pop_back();
            deliver(link, cut);
            deliver(link, TestRelay::frameBytes(19, 0, "{}", 2));
            // The good frame comes last, which shows that the bad ones before it did not stop the
            // link from listening.
            deliver(link, TestRelay::frameBytes(19, 0, "{}"));
            // The three refusals are logged within the call and can be checked at once; the
            // accepted frame goes through the queue and needs the wait below.
            EXPECT_TRUE(log.contains("invalid packet size 5 received via UDP - discarding"));
            EXPECT_TRUE(log.contains("----------> invalid payload size via UDP - discarding"));
            EXPECT_TRUE(log.contains("----------> invalid protocol version via UDP - discarding"));
            EXPECT_TRUE(eventually([&] { return log.contains("handleIncoming_hello"); }));
        }

        // A second "OK" moves the stream to its new token; a token another stream holds is refused.
        // Once the stream goes, no token leads to it: op 9 for any of them finds no stream.
        TEST_F(LeafStreamsTest, ASecondAnswerMovesTheTokenAndNoTokenOutlivesTheStream)
        {
            Link& link = makeLink(clusterOf({relayEntry("127.0.0.1", 1, Nexhub::nhpTls)}));
            const uint16_t first = link.leaf->registerStream(&link.streams, "m", "first");
            const uint16_t second = link.leaf->registerStream(&link.streams, "m", "second");
            // Builds the relay's answer to a registration: it names the stream by its local token
            // and gives the token the relay will use for it.
            auto answer = [&](uint16_t clientToken, uint16_t serverToken) {
                deliver(link,
                        TestRelay::frameBytes(
                            2, 0,
                            nlohmann::json{{"clientToken", clientToken}, {"result", "OK"}, {"serverToken", serverToken}}
                                .dump()));
            };
            answer(first, 5);
            answer(first, 77);
            // Token 77 already leads to the first stream, so this answer must not take it over.
            answer(second, 77);
            deliver(link, TestRelay::streamFrameBytes(77, {'a'}));
            deliver(link, TestRelay::streamFrameBytes(5, {'b'}));
            // The blobs sent after this use both tokens the stream has had, the current one and
            // the one it gave up.
            link.leaf->unregisterStream(first);
            deliver(link, TestRelay::streamFrameBytes(5, {'c'}));
            deliver(link, TestRelay::streamFrameBytes(77, {'d'}));
            link.leaf->unregisterStream(second); // waits for "leafQ": every frame above was handled
            // Of the four blobs "a" alone arrives. "b" uses the token given up, and "c" and "d"
            // come after the stream is gone. That "d" does not reach the second stream shows its
            // answer with 77 was really refused.
            EXPECT_EQ(link.streams.blobsSoFar(), (std::vector<std::pair<uint16_t, std::string>>{{first, "a"}}));
            EXPECT_EQ(link.streams.connectedCount(), 2u);
            EXPECT_TRUE(log.contains("server token 77 is stream 1's"));
            EXPECT_TRUE(log.contains("stream 5 not found"));
        }

        // A relay can send frames that each make the link warn: one line a second per warning.
        TEST_F(LeafStreamsTest, WarningsRelayFramesTriggerAreRateLimited)
        {
            Link& link = makeLink(clusterOf({relayEntry("127.0.0.1", 1, Nexhub::nhpTls)}));
            struct Case
            {
                std::vector<uint8_t> frame;
                const char* line;
            };
            // Each frame sets off a different warning, and the texts do not overlap, so the counts
            // stay separate.
            const Case cases[] = {
                {TestRelay::streamFrameBytes(9, {'x'}), "stream 9 not found"},
                {TestRelay::frameBytes(9, 0, "x"), "holds no stream id - dropped"},
                {TestRelay::frameBytes(99, 0, "{}"), "unsupported op 99"},
                {TestRelay::frameBytes(2, 0, "not json"), "cannot parse payload"},
                {TestRelay::frameBytes(2, 0, R"({"clientToken":1,"result":"Busy"})"), "- Busy for token 1"},
                {TestRelay::frameBytes(24, 0, "{}"), "no material found"},
                {{1, 0, 0, 9}, "invalid packet size 4 received via UDP"},
                {TestRelay::frameBytes(9, 0, "", 2), "invalid protocol version via UDP"},
            };
            // Taken before the first frame, so the time measured below covers the whole run.
            const auto start = std::chrono::steady_clock::now();
            // 50 rounds of 8 frames make 400 frames. Going through all cases in each round keeps
            // every warning coming for as long as the loop runs.
            for (int i = 0; i < 50; ++i)
                for (const Case& c : cases)
                    deliver(link, c.frame);
            link.leaf->registerStream(&link.streams, "m", "flush"); // waits for "leafQ"
            // One line a second: a slow machine may take more than one to handle the lot.
            const size_t allowed =
                1 +
                static_cast<size_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
            for (const Case& c : cases)
            {
                // The lower limit catches a warning that is lost altogether, the upper one a
                // missing rate limit. A run of 0.4 seconds allows one line per warning, one of 1.7
                // seconds allows two.
                EXPECT_GE(log.count(c.line), 1u) << c.line;
                EXPECT_LE(log.count(c.line), allowed) << c.line;
            }
        }

        TEST_F(LeafStreamsTest, RelayAnswersRouteTrafficOrRefuseTheStream)
        {
            TestRelay& relay = makeRelay();
            // The relay's token 7 differs from the local one, so a mix-up of the two would show.
            // It has to be set before the stream registers.
            relay.setRegistrationAnswer("OK", 7);
            Link& link = connectedLink(relay);
            const uint16_t token = registerConnected(link);

            // Blobs for stream 7 go first and last with the odd frames in between. The connection
            // keeps their order, so once the second blob is in, the others have been handled and
            // their log lines can be read without a wait.
            relay.sendToAll(TestRelay::streamFrameBytes(7, {'h', 'i'}));
            relay.sendToAll(TestRelay::streamFrameBytes(9, {'x'}));
            relay.sendToAll(TestRelay::frameBytes(9, 0, "x"));   // no room for a stream id
            relay.sendToAll(TestRelay::frameBytes(99, 5, "{}")); // unknown op: the connection stays
            relay.sendToAll(TestRelay::streamFrameBytes(7, {'!'}));
            ASSERT_TRUE(eventually([&] { return link.streams.blobCount() == 2; }));
            // The frame carried 7, but the stream is told its local token.
            EXPECT_EQ(link.streams.blobsSoFar()[0], std::make_pair(token, std::string("hi")));
            EXPECT_TRUE(log.contains("stream 9 not found"));
            EXPECT_TRUE(log.contains("holds no stream id - dropped"));
            EXPECT_TRUE(log.contains("unsupported op 99"));
            EXPECT_EQ(link.events.count("disconnected"), 0u);

            relay.setRegistrationAnswer("NotAllowed");
            const uint16_t refused = link.leaf->registerStream(&link.streams, "mission", "refused");
            // Waits for this refusal before the relay's answer is changed; otherwise the request
            // could get the next answer instead.
            ASSERT_TRUE(eventually([&] { return link.streams.disconnectionsSoFar().size() == 1; }));
            relay.setRegistrationAnswer("Busy");
            const uint16_t rejected = link.leaf->registerStream(&link.streams, "mission", "rejected");
            ASSERT_TRUE(eventually([&] { return link.streams.disconnectionsSoFar().size() == 2; }));
            // "NotAllowed" has a reason of its own, while another result such as "Busy" is
            // reported as a plain rejection.
            EXPECT_EQ(link.streams.disconnectionsSoFar(),
                      (std::vector<std::pair<uint16_t, int>>{{refused, IStreamNotifications::drNotAllowed},
                                                             {rejected, IStreamNotifications::drRejected}}));

            // Unregistering a stream the relay knows tells the relay, with its token.
            link.leaf->unregisterStream(token);
            ASSERT_TRUE(relay.waitFor([&] { return relay.countFrames(3) == 1; }));
            for (const TestRelay::Frame& frame : relay.frames())
            {
                if (frame.op == 3)
                {
                    // The relay knows the stream by its own number, so the request has to carry 7
                    // and not the local token.
                    EXPECT_EQ(frame.text(), R"({"serverToken":7})");
                }
            }

            // Refused streams are not offered again on the same connection.
            link.leaf->registerStream(&link.streams, "mission", "another");
            // Four requests so far: the accepted stream, the two refused ones and this new one. A
            // link that offered the refused streams again along with it would go past four.
            ASSERT_TRUE(relay.waitFor([&] { return relay.countFrames(1) == 4; }));
            // Nothing signals that a request was not sent, so the test gives a late one time to
            // appear.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(relay.countFrames(1), 4u);
        }

        TEST_F(LeafStreamsTest, ALostLinkReachesEveryStreamAndTheyRegisterAgain)
        {
            TestRelay& relay = makeRelay();
            Link& link = connectedLink(relay);
            registerConnected(link, "confirmed");
            // The relay still receives but does not answer, so the second stream stays without a
            // server token.
            relay.setSilent(true);
            link.leaf->registerStream(&link.streams, "mission", "unconfirmed");
            // The request must be in before the relay may answer again, or the stream would be
            // confirmed after all.
            ASSERT_TRUE(relay.waitFor([&] { return relay.countFrames(1) == 2; }));
            relay.setSilent(false);

            relay.dropConnections();
            // Counts two, so the stream that was never confirmed is told of the loss too.
            ASSERT_TRUE(
                eventually([&] { return link.streams.disconnectedCount(IStreamNotifications::drLinkLost) == 2; }));
            EXPECT_TRUE(link.events.waitFor("disconnected", 3));
            // Reconnected after a short pause, both streams register again.
            EXPECT_TRUE(link.events.waitFor("pausing", 2));
            // One from before the loss and two from after it, as both streams are confirmed this
            // time.
            ASSERT_TRUE(eventually([&] { return link.streams.connectedCount() == 3; }));
            const auto pause = link.events.last("pausing").detail["msToNextConnectionAttempt"].get<int64_t>();
            // A failed read adds a random step, and the end of the connection another.
            EXPECT_GE(pause, 400);
            EXPECT_LT(pause, 3000);
        }

        TEST_F(LeafStreamsTest, AnUnansweredRequestDropsTheConnection)
        {
            TestRelay& relay = makeRelay();
            auto entry = relayEntry("127.0.0.1", relay.tlsPort(), Nexhub::nhpTls);
            // Short, so that the test need not wait long for the deadline.
            entry.transactionTimeoutMs = 300;
            Link& link = startLink(clusterOf({entry}));
            ASSERT_TRUE(link.events.waitFor("connected"));
            relay.setSilent(true);
            link.leaf->registerStream(&link.streams, "mission", "group");
            ASSERT_TRUE(relay.waitFor([&] { return relay.countFrames(1) == 1; }));
            // The relay has to answer again before the link reconnects, or the second request
            // would time out as well.
            relay.setSilent(false);
            // The engine's housekeeping drives the transaction deadlines.
            ASSERT_TRUE(eventually([&] {
                // Called on each poll, because nothing else here makes the link look at its
                // deadlines. Calls made too early find nothing expired.
                link.leaf->performHouseKeeping();
                return link.events.count("disconnected", 3) == 1;
            }));
            EXPECT_TRUE(log.contains("transaction timeout on txn 1, dropping connection"));
            ASSERT_TRUE(eventually([&] { return link.streams.connectedCount() == 1; }));
            // One request went unanswered and one was sent after the reconnect; the stream was
            // confirmed once.
            EXPECT_EQ(relay.countFrames(1), 2u);
        }

        TEST_F(LeafStreamsTest, AnAnswerWithoutTransactionIdCancelsNothing)
        {
            TestRelay& relay = makeRelay();
            auto entry = relayEntry("127.0.0.1", relay.tlsPort(), Nexhub::nhpTls);
            entry.transactionTimeoutMs = 300;
            Link& link = startLink(clusterOf({entry}));
            ASSERT_TRUE(link.events.waitFor("connected"));
            relay.setSilent(true);
            link.leaf->registerStream(&link.streams, "mission", "group");
            ASSERT_TRUE(relay.waitFor([&] { return relay.countFrames(1) == 1; }));
            // A silent relay still sends what the test tells it to. The client token is 1 because
            // this is the link's first stream.
            relay.sendToAll(TestRelay::frameBytes(2, 0, R"({"clientToken":1,"result":"OK","serverToken":5})"));
            // The answer is good enough to connect the stream, although it does not say which
            // transaction it belongs to.
            ASSERT_TRUE(eventually([&] { return link.streams.connectedCount() == 1; }));
            relay.setSilent(false);
            // The first request is therefore still pending, and its deadline has to pass even
            // though the stream is connected.
            ASSERT_TRUE(eventually([&] {
                link.leaf->performHouseKeeping();
                return log.contains("transaction timeout on txn 1");
            }));
        }

    }
}
