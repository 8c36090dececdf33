#include <gtest/gtest.h>

#include "nhleaf/InboundFrames.h"
#include "nhleaf/RelayControl.h"

namespace
{

    TEST(RelayControlTest, RoundtripRatings)
    {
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
        const std::pair<uint16_t, uint16_t> cases[] = {{0, 15}, {4, 15}, {5, 5}, {60, 60}, {61, 15}, {65535, 15}};
        for (const auto& [offered, used] : cases)
        {
            EXPECT_EQ(RelayControl::checkedKeepaliveSecs(offered), used) << offered;
        }
    }

    TEST(RelayControlTest, IncompleteOrUnusableOffersAreRefused)
    {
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
            RelayControl::StreamingOffer offer = complete;
            c.change(offer);
            EXPECT_EQ(RelayControl::offerProblem(offer, "127.0.0.1").empty(), c.accepted) << c.name;
        }
        EXPECT_FALSE(RelayControl::offerProblem(complete, "").empty());
    }

    // An offered port is taken only when it is one; anything else is refused by its value as sent,
    // never wrapped or cut into another port (70000 would be 4464, true or 1.5 port 1).
    TEST(RelayControlTest, OfferedPortOutsideOneTo65535IsRefusedByItsValue)
    {
        struct Case
        {
            const char* port;
            uint16_t taken;
            const char* named;
        };
        const Case cases[] = {{"9000", 9000, nullptr},
                              {"65535", 65535, nullptr},
                              {"70000", 0, "port 70000 "},
                              {"65536", 0, "port 65536 "},
                              {"-1", 0, "port -1 "},
                              {"0", 0, nullptr},
                              {"true", 0, "port true "},
                              {"1.5", 0, "port 1.5 "},
                              {"9000.0", 0, "port 9000.0 "},
                              {R"("9000")", 0, R"(port "9000" )"},
                              {"18446744073709551615", 0, "port 18446744073709551615 "},
                              {"18446744073709486081", 0, "port 18446744073709486081 "}};
        BufferPool pool;
        for (const Case& c : cases)
        {
            const ReferencePtr<ReferencedBuffer> frame = RelayTest::inboundFrame(
                pool, std::string(R"({"sessionId":7,"streamingPwd":"00112233","port":)") + c.port + "}");
            ProtocolUtils::InboundMessage message(frame.get());
            ASSERT_TRUE(message.parse());
            const RelayControl::StreamingOffer offer = RelayControl::readStreamingOffer(message);
            EXPECT_EQ(offer.port, c.taken) << c.port;
            const std::string problem = RelayControl::offerProblem(offer, "127.0.0.1");
            EXPECT_EQ(problem.empty(), c.taken != 0) << c.port << ": " << problem;
            if (c.named != nullptr)
            {
                EXPECT_NE(problem.find(c.named), std::string::npos) << problem;
            }
        }
    }

}
