/*
 * Checks the rules that turn a relay's numbers and its streaming offer into values the link can
 * use. Three tests are plain tables of input and expected result for one function each. The other
 * two follow an offer: one spoils single fields of a filled-in StreamingOffer, the other starts
 * from JSON text, goes through an inbound frame and readStreamingOffer, and both end at
 * offerProblem, where an empty text means the offer is usable. The tests share no state.
 */
#include <gtest/gtest.h>

#include "nhleaf/InboundFrames.h"
#include "nhleaf/RelayControl.h"

#include <nlohmann/json.hpp>

#include <string>

namespace
{

    TEST(RelayControlTest, RoundtripRatings)
    {
        // The pairs sit on both sides of a step: 1 ms still rates 100 and 2 ms rates 90, 49 ms
        // rates 20 and 50 ms rates 10, 99 ms rates 5 and 100 ms rates 1. Moving a limit by one
        // millisecond breaks a row.
        const std::pair<uint32_t, uint32_t> cases[] = {{0, 100}, {1, 100}, {2, 90}, {4, 90}, {5, 80},  {49, 20},
                                                       {50, 10}, {74, 10}, {75, 5}, {99, 5}, {100, 1}, {100000, 1}};
        for (const auto& [rtMs, rating] : cases)
        {
            EXPECT_EQ(RelayControl::roundtripRating(rtMs), rating) << rtMs << " ms";
        }
    }

    TEST(RelayControlTest, ServerProcessingTime)
    {
        struct Case
        {
            uint64_t rx;
            uint64_t tx;
            double ms;
        };
        // The stamps are in nanoseconds: 3500000 - 1000000 is 2500000, which is 2.5 ms. Equal
        // stamps are a valid 0, while -1 means no result, given when either stamp is 0 or when tx
        // lies before rx.
        const Case cases[] = {
            {1000000, 3500000, 2.5}, {5, 5, 0.0},         {0, 2500000, -1},
            {2500000, 0, -1},        {3000000, 1000, -1}, // the relay's clock ran backwards
        };
        for (const Case& c : cases)
        {
            EXPECT_DOUBLE_EQ(RelayControl::serverProcessingMs(c.rx, c.tx), c.ms) << c.rx << " -> " << c.tx;
        }
    }

    TEST(RelayControlTest, OfferedKeepaliveOutsideFiveToSixtySecondsBecomesFifteen)
    {
        // Both limits belong to the accepted range, so 5 and 60 stay as offered while their
        // neighbours 4 and 61 fall back to 15.
        const std::pair<uint16_t, uint16_t> cases[] = {{0, 15}, {4, 15}, {5, 5}, {60, 60}, {61, 15}, {65535, 15}};
        for (const auto& [offered, used] : cases)
        {
            EXPECT_EQ(RelayControl::checkedKeepaliveSecs(offered), used) << offered;
        }
    }

    TEST(RelayControlTest, IncompleteOrUnusableOffersAreRefused)
    {
        // The base offer has to be acceptable as it stands, which the first row proves; otherwise
        // the refusals below could come from something other than the one changed field.
        RelayControl::StreamingOffer complete;
        complete.sessionId = 7;
        complete.port = 9000;
        complete.streamingPwd = "00112233";
        struct Case
        {
            const char* name;
            void (*change)(RelayControl::StreamingOffer&);
            bool accepted;
        };
        const Case cases[] = {
            {"complete", [](RelayControl::StreamingOffer&) {}, true},
            {"port 0", [](RelayControl::StreamingOffer& o) { o.port = 0; }, false},
            {"empty password", [](RelayControl::StreamingOffer& o) { o.streamingPwd.clear(); }, false},
            {"session 0", [](RelayControl::StreamingOffer& o) { o.sessionId = 0; }, false},
            {"IV field 1", [](RelayControl::StreamingOffer& o) { o.bytesInIvField = 1; }, false},
            {"IV field 31", [](RelayControl::StreamingOffer& o) { o.bytesInIvField = 31; }, false},
            {"IV field 32", [](RelayControl::StreamingOffer& o) { o.bytesInIvField = 32; }, true},
        };
        for (const Case& c : cases)
        {
            // Each case changes its own copy, so a cleared password or a zero port does not carry
            // over into the next case.
            RelayControl::StreamingOffer offer = complete;
            c.change(offer);
            EXPECT_EQ(RelayControl::offerProblem(offer, "127.0.0.1").empty(), c.accepted) << c.name;
        }
        // The address is judged apart from the offer: the same complete offer is refused when
        // there is no address to stream to.
        EXPECT_FALSE(RelayControl::offerProblem(complete, "").empty());
    }

    // An offered number is taken only when it is a whole number of its field's width; anything
    // else refuses the offer by its value as sent, never wrapped or cut into another value (70000
    // would be port 4464, true or 1.5 port 1) nor named as the parser holds it (2^64 as
    // 1.8446744073709552e+19).
    TEST(RelayControlTest, OfferedNumbersOutsideTheirFieldsAreRefusedByTheirValueAsSent)
    {
        struct Case
        {
            const char* key;
            // Raw JSON text, put into the payload unchanged, so it can be a number, a quoted
            // string, a literal or an object.
            const char* value;
            bool taken;
            const char* named; // what the refusal says after the far-end's parameters
        };
        // Some rows would pass if the value were cut to the field's width: 18446744073709486081 is
        // 2^64 - 65535, whose low 16 bits are 1, and 65536 would become 0. A keepalive of 61 is
        // taken here, because this step checks only the width and checkedKeepaliveSecs applies the
        // narrower range.
        const Case cases[] = {
            {"port", "9000", true, nullptr},
            {"port", "65535", true, nullptr},
            {"port", "70000", false, "port 70000 is not a whole number from 0 to 65535"},
            {"port", "65536", false, "port 65536 "},
            {"port", "-1", false, "port -1 "},
            {"port", "0", false, nullptr},
            {"port", "true", false, "port true "},
            {"port", "null", false, "port null "},
            {"port", "1.5", false, "port 1.5 "},
            {"port", "9000.0", false, "port 9000.0 "},
            {"port", "9e3", false, "port 9e3 "},
            {"port", R"("9000")", false, R"(port "9000" )"},
            {"port", "18446744073709551615", false, "port 18446744073709551615 "},
            {"port", "18446744073709551616", false, "port 18446744073709551616 "},
            {"port", "18446744073709486081", false, "port 18446744073709486081 "},
            {"sessionId", "18446744073709551615", true, nullptr},
            {"sessionId", "18446744073709551616", false,
             "sessionId 18446744073709551616 is not a whole number from 0 to 18446744073709551615"},
            {"sessionId", "-7", false, "sessionId -7 "},
            {"sessionId", "7.5", false, "sessionId 7.5 "},
            {"cryptoType", "65536", false, "cryptoType 65536 "},
            {"cryptoType", "1.5", false, "cryptoType 1.5 "},
            {"lastCtr", "4294967295", true, nullptr},
            {"lastCtr", "4294967296", false, "lastCtr 4294967296 is not a whole number from 0 to 4294967295"},
            {"keepaliveIntervalSecs", "61", true, nullptr},
            {"keepaliveIntervalSecs", "true", false, "keepaliveIntervalSecs true "},
            {"bytesInIvField", "64", true, nullptr},
            {"bytesInIvField", "70000", false, "bytesInIvField 70000 "},
            {"bytesInIvField", R"({"n":64})", false, R"(bytesInIvField {"n":64} )"},
        };
        BufferPool pool;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.key) + " " + c.value);
            nlohmann::json offer = {{"sessionId", 7}, {"streamingPwd", "00112233"}, {"port", 9000}};
            offer[c.key] = "VALUE";
            std::string payload = offer.dump();
            // The value goes in as text after the dump, since a JSON number object would not keep
            // spellings such as 9e3 or 9000.0. The 7 characters replaced are VALUE and its two
            // quotes, so the value arrives unquoted unless it brings its own.
            payload.replace(payload.find(R"("VALUE")"), 7, c.value);
            const ReferencePtr<ReferencedBuffer> frame = RelayTest::inboundFrame(pool, payload);
            ProtocolUtils::InboundMessage message(frame.get());
            ASSERT_TRUE(message.parse());
            const RelayControl::StreamingOffer read = RelayControl::readStreamingOffer(message);
            if (std::string(c.key) == "port")
            {
                // A refused port reads as 0. std::stoul runs only for rows that are taken, so it
                // does not meet texts such as true, on which it would throw.
                EXPECT_EQ(read.port, c.taken ? std::stoul(c.value) : 0u);
            }
            const std::string problem = RelayControl::offerProblem(read, "127.0.0.1");
            EXPECT_EQ(problem.empty(), c.taken) << problem;
            if (c.named != nullptr)
            {
                // rfind with position 0 matches only at the start of the text. The space that ends
                // most of the expected names makes the whole value count: "port 65536 " does not
                // match a message about port 655360.
                EXPECT_EQ(problem.rfind(std::string("invalid parameters received from far-end: ") + c.named, 0), 0u)
                    << problem;
            }
        }
    }

}
