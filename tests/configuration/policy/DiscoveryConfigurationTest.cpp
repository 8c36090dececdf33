#include "configuration/policy/DiscoveryConfiguration.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;

namespace
{
    DiscoveryConfiguration readDiscovery(const char* text)
    {
        DiscoveryConfiguration d;
        from_json(Json::parse(text), d);
        return d;
    }
}

TEST(DiscoveryConfiguration, EmptySectionLeavesAddressesUnfilled)
{
    const auto d = readDiscovery("{}");
    EXPECT_FALSE(d.zelmar.enabled || d.ssdp.enabled || d.sap.enabled || d.cistech.enabled || d.dirorezurur.enabled);
    EXPECT_TRUE(d.ssdp.address.address.empty());
    EXPECT_EQ(d.sap.address.port, 0);
    EXPECT_EQ(d.sap.ageTimeoutMs, 30000);
    EXPECT_EQ(d.ssdp.advertising.intervalMs, 20000);
    EXPECT_TRUE(d.zelmar.tls.verifyPeers);
}

TEST(DiscoveryConfiguration, SsdpAndSapFillIns)
{
    struct Case
    {
        const char* json;
        std::string ssdpAddress;
        int32_t ssdpPort;
        std::string sapAddress;
        int32_t sapPort;
    };
    const Case cases[] = {
        {R"({"ssdp":{},"sap":{}})", "255.255.255.255", 1900, "224.2.127.254", 9875},
        {R"({"ssdp":{"address":{"address":"239.255.255.250"}},"sap":{"address":{"port":-1}}})", "239.255.255.250", 1900,
         "224.2.127.254", 9875},
        {R"({"ssdp":5,"sap":{"address":{"address":"239.1.1.1","port":7}}})", "255.255.255.255", 1900, "239.1.1.1", 7},
        {R"({"ssdp":{"address":"239.255.255.250"}})", "255.255.255.255", 1900, "", 0},
    };
    for (const auto& c : cases)
    {
        const auto d = readDiscovery(c.json);
        EXPECT_EQ(d.ssdp.address.address, c.ssdpAddress) << c.json;
        EXPECT_EQ(d.ssdp.address.port, c.ssdpPort) << c.json;
        EXPECT_EQ(d.sap.address.address, c.sapAddress) << c.json;
        EXPECT_EQ(d.sap.address.port, c.sapPort) << c.json;
    }
    const auto cistech = readDiscovery(R"({"cistech":{}})").cistech;
    EXPECT_TRUE(cistech.address.address.empty());
    EXPECT_EQ(cistech.address.port, 0);
}

TEST(DiscoveryConfiguration, TlsAndRestrictionLists)
{
    const auto d = readDiscovery(R"({"zelmar":{"tls":{"caCertificates":["A",7],"subjectRestrictions":)"
                                 R"({"type":true,"elementsType":2.9,"elements":["x"]}}}})");
    EXPECT_TRUE(d.zelmar.tls.verifyPeers);
    EXPECT_FALSE(d.zelmar.tls.allowSelfSignedCertificates);
    EXPECT_TRUE(d.zelmar.tls.caCertificates.empty());
    EXPECT_EQ(enumValue(d.zelmar.tls.subjectRestrictions.type), 0u);
    EXPECT_EQ(enumValue(d.zelmar.tls.subjectRestrictions.elementsType), 2u);
    EXPECT_EQ(d.zelmar.tls.subjectRestrictions.elements, std::vector<std::string>{"x"});
    EXPECT_TRUE(d.zelmar.tls.hasUnenforcedRestrictions());
    EXPECT_FALSE(Tls().hasUnenforcedRestrictions());
}

TEST(Tls, CrlSerialsMatchIgnoringCaseAndColons)
{
    Tls tls;
    tls.crlSerials = {"0A:1B:2c", "ff"};
    EXPECT_TRUE(tls.isSerialRevoked("0a1b2C"));
    EXPECT_TRUE(tls.isSerialRevoked("A:1B:2C"));
    EXPECT_TRUE(tls.isSerialRevoked("FF"));
    EXPECT_FALSE(tls.isSerialRevoked("0A1B2D"));
    EXPECT_FALSE(tls.isSerialRevoked(""));
}

TEST(Advertising, IntervalsAndSpacing)
{
    const auto d =
        readDiscovery(R"({"ssdp":{"advertising":{"intervalMs":"fast"}},"sap":{"advertising":{"intervalMs":1}}})");
    EXPECT_EQ(d.ssdp.advertising.intervalMs, 20000);
    EXPECT_EQ(d.ssdp.advertising.halfIntervalMs(), 10000);
    EXPECT_EQ(d.sap.advertising.halfIntervalMs(), 1);
}

TEST(DiscoveryConfiguration, RoundTripCarriesFillIns)
{
    const Json written = DiscoveryConfiguration();
    const auto back = readDiscovery(written.dump().c_str());
    Json expected = written;
    expected["ssdp"]["address"] = Json{{"address", "255.255.255.255"}, {"port", 1900}};
    expected["sap"]["address"] = Json{{"address", "224.2.127.254"}, {"port", 9875}};
    EXPECT_EQ(Json(back), expected);
}
