/*
 * Checks the control messages a connected link trades with its relay: round trips, peer
 * authentication and the timeout of unanswered requests. Each test scripts the relay's answers,
 * triggers a request from one side and then reads the result from the link's events or from the
 * frames the relay recorded. Frames are picked by op number: 10 is the round trip request, 11 its
 * answer and 25 the peer authentication answer. Link and relay run alongside the test, so it waits
 * for a frame or event before it changes the script or counts anything.
 */
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "RelayFixture.h"
#include "nhleaf/RelayControl.h"

namespace RelayTest
{
    namespace
    {

        using ConfigurationObjects::Nexhub;

        class LeafControlMessagesTest : public RelayFixture
        {
        protected:
            // The default timeout is long enough for ordinary answers; the timeout test passes a
            // short one. Waiting for the hello means the relay's frame list already holds one when
            // a test begins.
            Link& connect(TestRelay& relay, int32_t transactionTimeoutMs = 3000)
            {
                Nexhub entry = relayEntry("127.0.0.1", relay.tlsPort(), Nexhub::nhpTls);
                entry.transactionTimeoutMs = transactionTimeoutMs;
                Link& link = startLink(clusterOf({entry}));
                EXPECT_TRUE(link.events.waitFor("connected"));
                EXPECT_TRUE(relayHasHello(relay));
                return link;
            }
        };

        TEST_F(LeafControlMessagesTest, RoundtripReportCarriesTheRatingAndTheRelayProcessingTime)
        {
            TestRelay& relay = makeRelay();
            // The last two values are the relay's receive and send stamps in nanoseconds: 3500000
            // - 1000000 = 2500000 ns, the 2.5 ms expected below.
            relay.setRoundtripAnswer(0, 1000000, 3500000);
            Link& link = connect(relay);
            link.leaf->sendRoundtripRequest();
            ASSERT_TRUE(link.events.waitFor("roundtrip"));

            const nlohmann::json report = link.events.last("roundtrip").detail;
            std::vector<std::string> keys;
            for (const auto& item : report.items())
                keys.push_back(item.key());
            // nlohmann::json keeps object keys sorted, hence the alphabetical list. Comparing the
            // whole list catches an extra key as well as a missing one.
            EXPECT_EQ(keys, (std::vector<std::string>{"host", "internalId", "path", "port", "protocol", "rating",
                                                      "rtMs", "serverProcessingMs"}));
            EXPECT_EQ(report["internalId"], link.leaf->getId());
            EXPECT_EQ(report["port"], relay.tlsPort());
            EXPECT_EQ(report["protocol"], "tcp");
            EXPECT_DOUBLE_EQ(report["serverProcessingMs"].get<double>(), 2.5);
            const uint32_t rtMs = report["rtMs"];
            EXPECT_LT(rtMs, 2000u);
            // The measured time differs from run to run, so the expected rating is worked out from
            // the reported time.
            EXPECT_EQ(report["rating"], RelayControl::roundtripRating(rtMs));

            // The request carries the link's monotonic clock, which the answer echoes.
            bool sawRequest = false;
            // The relay also recorded other frames, such as the hello. The flag is needed because
            // a loop that matched nothing would pass without checking anything.
            for (const TestRelay::Frame& frame : relay.frames())
            {
                if (frame.op == 10)
                {
                    sawRequest = true;
                    EXPECT_NE(frame.transactionId, 0u);
                    EXPECT_TRUE(nlohmann::json::parse(frame.text())["clientTs"].is_number_unsigned());
                }
            }
            EXPECT_TRUE(sawRequest);
        }

        TEST_F(LeafControlMessagesTest, AnswerStampedInTheFutureGivesNoReportAndAMissingRelayStampGivesMinusOne)
        {
            TestRelay& relay = makeRelay();
            relay.setRoundtripAnswer(3600000, 0, 2500000);
            Link& link = connect(relay);
            link.leaf->sendRoundtripRequest();
            // The first request must have reached the relay before the script changes, or it could
            // be answered with the second setting.
            ASSERT_TRUE(relay.waitFor([&] { return relay.countFrames(10) == 1; }));
            relay.setRoundtripAnswer(0, 0, 2500000);
            link.leaf->sendRoundtripRequest();
            ASSERT_TRUE(link.events.waitFor("roundtrip"));
            EXPECT_EQ(link.events.count("roundtrip"), 1u);
            // The receive stamp is 0, which counts as missing. The send stamp alone must not be
            // turned into 2.5 ms.
            EXPECT_DOUBLE_EQ(link.events.last("roundtrip").detail["serverProcessingMs"].get<double>(), -1.0);
        }

        // Only a stamp the link sent on this connection measures a round trip: without one the
        // report would give the link's age as the round trip.
        TEST_F(LeafControlMessagesTest, AnswerWithoutAStampOfThisConnectionGivesNoReport)
        {
            TestRelay& relay = makeRelay();
            Link& link = connect(relay);
            // The stamps are, in turn: absent, a string, far too large, negative, fractional,
            // zero, older than the connection, the largest unsigned 64-bit value and one above it,
            // which the JSON parser can only hold as a floating-point number.
            for (const char* stamp : {"", "\"clientTs\":\"5\",", "\"clientTs\":1e300,", "\"clientTs\":-5,",
                                      "\"clientTs\":12.5,", "\"clientTs\":0,", "\"clientTs\":1,",
                                      "\"clientTs\":18446744073709551615,", "\"clientTs\":18446744073709551616,"})
            {
                relay.sendToAll(TestRelay::frameBytes(
                    11, 0, std::string("{") + stamp + "\"serverIoRxTsNs\":1000,\"serverIoTxTsNs\":2000}"));
            }
            // A genuine request follows on the same connection, so its report arrives after the
            // bad answers were sent. The short sleep below gives any surplus report time to show
            // up.
            link.leaf->sendRoundtripRequest();
            ASSERT_TRUE(link.events.waitFor("roundtrip"));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(link.events.count("roundtrip"), 1u);
            EXPECT_LT(link.events.last("roundtrip").detail["rtMs"].get<uint32_t>(), 2000u);
            // One line for the lot, not one per answer.
            EXPECT_EQ(log.count("handleIncoming_roundtrip_Response - no clientTs of this connection"), 1u);
        }

        TEST_F(LeafControlMessagesTest, PeerAuthenticationSignsTheMaterialWithTheClientCertificate)
        {
            TestRelay& relay = makeRelay();
            Link& link = connect(relay);
            relay.sendPeerAuthRequest("");
            // The accented letters take two bytes each in UTF-8, so both sides must sign and
            // verify the same bytes, not characters.
            relay.sendPeerAuthRequest("prove it: \u00e9\u00e8");
            ASSERT_TRUE(relay.waitFor([&] { return relay.peerAuthVerdicts().size() == 1; }));
            EXPECT_TRUE(relay.peerAuthVerdicts()[0]);
            // The empty request got no answer.
            EXPECT_EQ(relay.countFrames(25), 1u);
            for (const TestRelay::Frame& frame : relay.frames())
            {
                if (frame.op == 25)
                {
                    EXPECT_NE(frame.transactionId, 0u);
                    EXPECT_EQ(nlohmann::json::parse(frame.text())["cert"],
                              Certificates::shared().client.certificatePem);
                }
            }
            // The empty request is ignored without costing the link its connection.
            EXPECT_EQ(link.events.count("disconnected"), 0u);
        }

        TEST_F(LeafControlMessagesTest, AnswerWithTheTransactionIdEndsTheWaitAndNoAnswerDropsTheConnection)
        {
            TestRelay& relay = makeRelay();
            Link& link = connect(relay, 150);
            relay.sendPeerAuthRequest("material");
            ASSERT_TRUE(relay.waitFor([&] { return relay.peerAuthVerdicts().size() == 1; }));
            // Twice the 150 ms timeout: had the answer not closed the transaction, the
            // housekeeping below would find it expired and drop the link.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            link.leaf->performHouseKeeping();
            link.leaf->sendHello(); // queued behind housekeeping: once it reaches the relay, housekeeping ran
            // Two hellos: the one sent on connecting and the one just queued.
            ASSERT_TRUE(relayHasHello(relay, 2));
            EXPECT_EQ(link.events.count("disconnected"), 0u);

            relay.setSilent(true);
            link.leaf->sendRoundtripRequest();
            // Makes sure the request has left the link, so that the sleep really outlasts its
            // timeout.
            ASSERT_TRUE(relay.waitFor([&] { return relay.countFrames(10) == 1; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            link.leaf->performHouseKeeping();
            EXPECT_TRUE(link.events.waitFor("disconnected"));
        }

    }
}
