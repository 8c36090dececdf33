#include "configuration/group/NexhubCluster.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;

TEST(NexhubTest, HostOnlyReadsDefaults)
{
    Nexhub relay;
    ASSERT_TRUE(relay.deserialize(R"({"host":{"address":"wss://relay.example/x","port":443}})"));
    EXPECT_EQ(relay.host.address, "wss://relay.example/x");
    EXPECT_TRUE(relay.verifyPeer);
    EXPECT_FALSE(relay.allowSelfSignedCertificate);
    EXPECT_EQ(relay.tcpTxOptions.priority, 3u);
    EXPECT_EQ(relay.tcpTxOptions.ttl, -1);
    EXPECT_EQ(relay.protocol, Nexhub::nhpTls);
}

TEST(NexhubTest, RecordBuiltInCodeVerifiesPeer)
{
    Nexhub relay;
    EXPECT_TRUE(relay.verifyPeer);
    relay.verifyPeer = false;
    relay.clear();
    EXPECT_TRUE(relay.verifyPeer);
}

TEST(NexhubTest, EntryWithoutHostIsRefused)
{
    Nexhub relay;
    relay.sni = "kept";
    EXPECT_FALSE(relay.deserialize(""));
    EXPECT_FALSE(relay.deserialize(nullptr));
    EXPECT_EQ(relay.sni, "kept");
    EXPECT_FALSE(relay.deserialize("{}"));
    EXPECT_FALSE(relay.deserialize("[]"));
    EXPECT_EQ(relay.sni, "");

    Nexhub notObject;
    ASSERT_TRUE(notObject.deserialize(R"({"host":"relay:443","protocol":true})"));
    EXPECT_EQ(notObject.host.address, "");
    EXPECT_EQ(notObject.protocol, Nexhub::nhpTls);
}

TEST(NexhubTest, ClusterWithBadEntryEmptiesItsList)
{
    NexhubCluster cluster;
    from_json(Json::parse(R"({"connectionStrategy":true,"rolloverSecs":3,
        "nexhubs":[{"host":{"address":"a"}},{"sni":"b"}],"transactionTimeoutMs":7})"),
              cluster);
    EXPECT_TRUE(cluster.nexhubs.empty());
    EXPECT_EQ(cluster.connectionStrategy, NexhubCluster::csRoundRobin);
    EXPECT_EQ(cluster.rolloverSecs, 3);
    EXPECT_EQ(cluster.connectionTimeoutSecs, 5);
    EXPECT_EQ(cluster.transactionTimeoutMs, 7);
}

TEST(NexhubTest, MatchesTable)
{
    Nexhub base;
    base.host.address = "Relay.example";
    base.host.port = 443;
    base.caCertificates = {"A", "B"};

    struct Case
    {
        const char* name;
        void (*change)(Nexhub&);
        bool matches;
    };
    const Case cases[] = {
        {"identical", [](Nexhub&) {}, true},
        {"ttl", [](Nexhub& n) { n.tcpTxOptions.ttl = 64; }, true},
        {"additionalProtocols", [](Nexhub& n) { n.additionalProtocols = "x"; }, true},
        {"attached", [](Nexhub& n) { n._attached = 1; }, true},
        {"ca order",
         [](Nexhub& n) {
             n.caCertificates = {"B", "A"};
         },
         true},
        {"host case", [](Nexhub& n) { n.host.address = "relay.example"; }, false},
        {"port", [](Nexhub& n) { n.host.port = 444; }, false},
        {"protocol", [](Nexhub& n) { n.protocol = Nexhub::nhpQuic; }, false},
        {"certificateKey", [](Nexhub& n) { n.certificateKey = "k"; }, false},
        {"verifyPeer", [](Nexhub& n) { n.verifyPeer = false; }, false},
        {"ca duplicate",
         [](Nexhub& n) {
             n.caCertificates = {"A", "A"};
         },
         false},
        {"priority", [](Nexhub& n) { n.tcpTxOptions.priority = priBestEffort; }, false},
        {"sni", [](Nexhub& n) { n.sni = "s"; }, false},
    };
    for (const Case& c : cases)
    {
        Nexhub other = base;
        c.change(other);
        EXPECT_EQ(base.matches(other), c.matches) << c.name;
        EXPECT_EQ(other.matches(base), c.matches) << c.name;
    }
}

TEST(NexhubTest, LogTextRedactsKeyOnly)
{
    Nexhub relay;
    relay.host.address = "relay.example";
    relay.certificate = "@cert";
    relay.certificateKey = "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n";
    const Json j = Json::parse(relay.serializeForLog());
    EXPECT_EQ(j.at("certificateKey"), "<redacted>");
    EXPECT_EQ(j.at("certificate"), "@cert");
    EXPECT_EQ(j.at("host").at("address"), "relay.example");
    EXPECT_EQ(j.size(), 14u);
}
