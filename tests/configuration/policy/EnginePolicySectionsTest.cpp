#include "configuration/policy/EnginePolicy.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;

namespace
{
    template <typename T>
    T readAs(const char* text)
    {
        T value;
        from_json(Json::parse(text), value);
        return value;
    }

    template <typename T>
    size_t keyCount(const T& value)
    {
        return Json(value).size();
    }
}

TEST(SecurityCertificate, DeserializeAndMistypedFields)
{
    SecurityCertificate c;
    c.key = "k";
    EXPECT_TRUE(c.deserialize("{}"));
    EXPECT_TRUE(c.certificate.empty());
    EXPECT_TRUE(c.key.empty());
    c.key = "k";
    EXPECT_FALSE(c.deserialize("{} // c"));
    EXPECT_EQ(c.key, "k");
    EXPECT_TRUE(c.deserialize(R"({"certificate":5,"key":"@certstore://id"})"));
    EXPECT_TRUE(c.certificate.empty());
    EXPECT_EQ(c.key, "@certstore://id");
}

TEST(EnginePolicySecurity, MixedCaListReadsEmpty)
{
    const auto s = readAs<EnginePolicySecurity>(R"({"caCertificates":["a",1],"certificate":{"key":"x"}})");
    EXPECT_TRUE(s.caCertificates.empty());
    EXPECT_EQ(s.certificate.key, "x");
}

TEST(EnginePolicyDatabase, TypeReadsAnyNumberOnly)
{
    const std::pair<const char*, uint32_t> cases[] = {
        {R"({"type":2.7})", 2}, {R"({"type":"2"})", 0}, {R"({"type":true})", 0}, {R"({"type":-1})", 4294967295u}};
    for (const auto& [text, expected] : cases)
    {
        EXPECT_EQ(enumValue(readAs<EnginePolicyDatabase>(text).type), expected) << text;
    }
}

TEST(EnginePolicyTimelines, StorageLimitIsOnlyADefault)
{
    struct Case
    {
        const char* json;
        int32_t mem, audioEvent, disk;
    };
    const Case cases[] = {
        {R"({"maxStorageMb":200})", 200, 200, 200},
        {R"({"maxStorageMb":200,"maxMemMb":50})", 50, 50, 200},
        {R"({})", 1024, 1024, 1024},
    };
    for (const auto& c : cases)
    {
        const auto t = readAs<EnginePolicyTimelines>(c.json);
        EXPECT_EQ(t.maxMemMb, c.mem) << c.json;
        EXPECT_EQ(t.maxAudioEventMemMb, c.audioEvent) << c.json;
        EXPECT_EQ(t.maxDiskMb, c.disk) << c.json;
        EXPECT_TRUE(t.enabled);
    }
    const Json written = readAs<EnginePolicyTimelines>(R"({"maxStorageMb":200})");
    EXPECT_FALSE(written.contains("maxStorageMb"));
    EXPECT_EQ(written.at("maxDiskMb"), 200);
    EXPECT_EQ(written.size(), 12u);
}

TEST(EnginePolicyInternals, DefaultsAndPacingLanes)
{
    const Json defaults = EnginePolicyInternals();
    for (const char* text : {R"({})", R"("internals")"})
    {
        EXPECT_EQ(Json(readAs<EnginePolicyInternals>(text)), defaults) << text;
    }
    const auto i = readAs<EnginePolicyInternals>(
        R"({"apiCallPacing":{"topology":{"intervalMs":250},"transmission":{"maxQueueDepth":-1},)"
        R"("configuration":{"maxQueueDepth":"9"}},"nhClusterStrategy":1.9})");
    EXPECT_EQ(i.apiCallPacing.topology.intervalMs, 250);
    EXPECT_EQ(i.apiCallPacing.topology.maxQueueDepth, 512u);
    EXPECT_EQ(i.apiCallPacing.transmission.maxQueueDepth, 4294967295u);
    EXPECT_EQ(i.apiCallPacing.configuration.maxQueueDepth, 512u);
    EXPECT_EQ(i.nhClusterStrategy, NexhubCluster::csFailback);
    EXPECT_EQ(readAs<EnginePolicyInternals>(R"({"nhClusterStrategy":true})").nhClusterStrategy,
              NexhubCluster::csRoundRobin);

    EXPECT_EQ(defaults.size(), 16u);
    EXPECT_EQ(defaults.at("apiCallPacing").size(), 3u);
    EXPECT_EQ(defaults.at("apiCallPacing").at("topology").size(), 2u);
    EXPECT_TRUE(defaults.at("nhClusterStrategy").is_number_unsigned());
    EXPECT_EQ(keyCount(EngineStatusReportConfiguration()), 6u);
}

TEST(EngineStatusReportConfiguration, EnabledWithoutFileName)
{
    const auto r = readAs<EngineStatusReportConfiguration>(R"({"enabled":true,"runCmd":7})");
    EXPECT_TRUE(r.enabled);
    EXPECT_TRUE(r.fileName.empty());
    EXPECT_TRUE(r.runCmd.empty());
    EXPECT_EQ(r.intervalSecs, 60);
}

TEST(RtpProfile, ReaderDefaultsDifferFromConstructor)
{
    EXPECT_EQ(RtpProfile().jitterMinMs, 100);
    EXPECT_EQ(readAs<EnginePolicyNetworking>(R"({})").rtpProfile.jitterMinMs, 100);
    const auto fromEmpty = readAs<EnginePolicyNetworking>(R"({"rtpProfile":{}})").rtpProfile;
    EXPECT_EQ(fromEmpty.jitterMinMs, 20);
    EXPECT_EQ(fromEmpty.signalledInboundProcessorInactivityMs, 2000);
    EXPECT_EQ(fromEmpty.jitterMaxMs, 10000);

    const auto p = readAs<RtpProfile>(R"({"inboundProcessorInactivityMs":750})");
    EXPECT_EQ(p.signalledInboundProcessorInactivityMs, 3000);
    EXPECT_EQ(readAs<RtpProfile>(R"({"inboundProcessorInactivityMs":750,"signalledInboundProcessorInactivityMs":9})")
                  .signalledInboundProcessorInactivityMs,
              9);
    // Once read, jitterMinMs goes back to the constructor's 100 on clear().
    EnginePolicyNetworking n = readAs<EnginePolicyNetworking>(R"({"rtpProfile":{}})");
    n.clear();
    EXPECT_EQ(n.rtpProfile.jitterMinMs, 100);
}

TEST(RtpProfile, ModeAndRoundTrip)
{
    const std::pair<const char*, RtpProfile::JitterMode_t> cases[] = {
        {R"({"mode":1.9})", RtpProfile::jmLowLatency},
        {R"({"mode":true})", RtpProfile::jmStandard},
        {R"({"mode":"jmLowLatency"})", RtpProfile::jmStandard},
    };
    for (const auto& [text, mode] : cases)
    {
        EXPECT_EQ(readAs<RtpProfile>(text).mode, mode) << text;
    }
    EXPECT_STREQ(RtpProfile::modeName(static_cast<RtpProfile::JitterMode_t>(7)), "?");

    RtpProfile p;
    p.mode = RtpProfile::jmReleaseOnTxEnd;
    p.jitterMaxTrimMs = -4;
    const Json written = p;
    EXPECT_EQ(written.size(), 17u);
    EXPECT_EQ(Json(readAs<RtpProfile>(written.dump().c_str())), written);
}

TEST(EnginePolicyNetworking, StreamingAndResolutionPolicy)
{
    const auto n = readAs<EnginePolicyNetworking>(R"({"nhUdpStreaming":7,"addressResolutionPolicy":46})");
    EXPECT_EQ(Json(n.nhUdpStreaming).dump(),
              R"({"enabled":false,"keepaliveIntervalSecs":15,"port":0,"priority":3,"ttl":64})");
    EXPECT_EQ(n.addressResolutionPolicy, EnginePolicyNetworking::arpIpv4ThenIpv6);
    EXPECT_EQ(enumValue(readAs<EnginePolicyNetworking>(R"({"addressResolutionPolicy":-1})").addressResolutionPolicy),
              4294967295u);
    EXPECT_EQ(readAs<EnginePolicyNetworking>(R"({"addressResolutionPolicy":"46"})").addressResolutionPolicy,
              EnginePolicyNetworking::arpIpv6ThenIpv4);

    const Json written = EnginePolicyNetworking();
    EXPECT_EQ(written.size(), 9u);
    EXPECT_EQ(written.at("requireMulticast"), true);
    EXPECT_EQ(written.at("addressResolutionPolicy"), 64);

    EngineNetworkingNhUdpStreaming s;
    s.initForDocumenting();
    EXPECT_FALSE(s.isDocumenting());
}

TEST(EnginePolicyAudio, NestedSettingsReadWithTheirDefaults)
{
    const auto a = readAs<EnginePolicyAudio>(R"({"inputAgc":{"enabled":true},"vad":{"mode":2.5},"aec":{"mode":"x"},)"
                                             R"("denoiser":{"mix":0.25,"model":7},"android":{"sessionId":true}})");
    EXPECT_TRUE(a.enabled);
    EXPECT_TRUE(a.hardwareEnabled);
    EXPECT_TRUE(a.inputAgc.enabled);
    EXPECT_EQ(
        Json(a.inputAgc).dump(),
        R"({"compressionGainDb":25,"enableLimiter":false,"enabled":true,"maxLevel":255,"minLevel":0,"targetLevelDb":3})");
    EXPECT_FALSE(a.outputAgc.enabled);
    EXPECT_FALSE(a.vad.enabled);
    EXPECT_EQ(a.vad.mode, Vad::vamAggressive);
    EXPECT_EQ(a.aec.mode, Aec::aecmDefault);
    EXPECT_EQ(a.aec.speakerTailMs, 60);
    EXPECT_FLOAT_EQ(a.denoiser.mix, 0.25f);
    EXPECT_TRUE(a.denoiser.model.empty());
    EXPECT_EQ(a.denoiser.vadGate, 0.0f);
    EXPECT_EQ(a.android.sessionId, 1);
}

TEST(EnginePolicyAudio, NewSectionWritesSixteenKeys)
{
    const Json written = EnginePolicyAudio();
    EXPECT_EQ(written.size(), 16u);
    EXPECT_EQ(written.at("internalRate"), 16000);
    EXPECT_EQ(written.at("android").at("sessionId"), -9999);
    EXPECT_EQ(written.at("registry").dump(), R"({"inputs":[],"outputs":[]})");
    EXPECT_EQ(written.at("denoiser").dump(), R"({"mix":1.0,"model":"","vadGate":0.0})");
}
