#include "configuration/group/NexhubCluster.h"
#include "configuration/group/PacketCapturer.h"
#include "configuration/group/TransportImpairment.h"
#include "configuration/policy/TxPriority.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;

TEST(TxPriority, ReadsNumbersOnlyWithDefaultThree)
{
    const std::pair<const char*, uint32_t> cases[] = {
        {R"({"priority":2})", 2},
        {R"({"priority":2.7})", 2},
        {R"({"priority":"high"})", 3},
        {R"({"priority":true})", 3},
        {R"({})", 3},
    };
    for (const auto& [text, expected] : cases)
    {
        TxPriority_t p = priBestEffort;
        getOptionalPriority(p, Json::parse(text));
        EXPECT_EQ(static_cast<uint32_t>(p), expected) << text;
    }
}

TEST(NexhubCluster, ConnectionStrategyReadsAnyNumber)
{
    NexhubCluster::ConnectionStrategy_t cs = NexhubCluster::csFailback;
    getOptional("connectionStrategy", cs, Json::parse(R"({"connectionStrategy":-1})"), NexhubCluster::csRoundRobin);
    EXPECT_EQ(static_cast<uint32_t>(cs), 4294967295u);
    getOptional("connectionStrategy", cs, Json::parse(R"({"connectionStrategy":false})"), NexhubCluster::csRoundRobin);
    EXPECT_EQ(cs, NexhubCluster::csRoundRobin);
}

TEST(PacketCapturer, ReaderResetsAndRoundTrips)
{
    PacketCapturer c;
    c.maxMb = 1;
    c.enabled = true;
    from_json(Json::parse(R"({"filePrefix":"g1-"})"), c);
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(c.maxMb, 10u);
    EXPECT_EQ(Json(c).dump(), R"({"enabled":false,"filePrefix":"g1-","maxMb":10})");
}

TEST(TransportImpairment, ReaderResetsAndRoundTrips)
{
    TransportImpairment t;
    t.errorPercentage = 9;
    from_json(Json::parse(R"({"jitterMs":true,"lossPercentage":12.5})"), t);
    EXPECT_EQ(t.jitterMs, 1);
    EXPECT_EQ(t.lossPercentage, 12);
    EXPECT_EQ(t.errorPercentage, 0);
    EXPECT_EQ(Json(t).dump(), R"({"errorPercentage":0,"jitterMs":1,"lossPercentage":12})");
}
