#include "configuration/policy/EnginePolicy.h"
#include "configuration/base/JsonTextSafety.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;

namespace
{
    const std::string NEW_POLICY_TEXT = EnginePolicy().serialize(-1);

    constexpr const char* INLINE_KEY =
        "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";

    EnginePolicy modifiedPolicy()
    {
        EnginePolicy p;
        p.dataDirectory = "/var/lib/tavric/${node_id}";
        p.logging.maxLevel = 2;
        p.audio.denoiser.mix = 0.1f;
        p.internals.apiCallPacing.topology.intervalMs = 250;
        p.timelines.enabled = false;
        p.rtpMap.resize(1);
        p.rtpMap[0].name = "ctPcm";
        p.externalCodecs.resize(1);
        p.externalCodecs[0].configuration = Json{{"rate", 8000}};
        p.namedAudioDevices.inputs.resize(1);
        p.discovery.sap.enabled = true;
        return p;
    }
}

TEST(EnginePolicyDeserialize, UnusableTextLeavesPolicyAsItWas)
{
    const EnginePolicy modified = modifiedPolicy();
    const char* const texts[] = {nullptr, "", "{", R"({"logging":{}} /* c */)", R"({"logging":{"maxLevel":)"};
    for (const char* text : texts)
    {
        EnginePolicy p = modified;
        EXPECT_FALSE(p.deserialize(text)) << (text ? text : "(null)");
        EXPECT_EQ(p.serialize(-1), modified.serialize(-1));
    }
}

TEST(EnginePolicyDeserialize, NonObjectsAndEmptyObjectGiveDefaults)
{
    for (const char* text : {"[]", "5", "null", "{}"})
    {
        EnginePolicy p = modifiedPolicy();
        EXPECT_TRUE(p.deserialize(text)) << text;
        EXPECT_EQ(p.serialize(-1), NEW_POLICY_TEXT) << text;
    }
}

TEST(EnginePolicyDeserialize, OneBadSectionDoesNotSpoilTheOthers)
{
    EnginePolicy p;
    ASSERT_TRUE(p.deserialize(
        R"({"timelines":5,"logging":{"maxLevel":2},"externalCodecs":{"name":"x"},"rtpMap":[],"dataDirectory":7})"));
    EXPECT_EQ(Json(p.timelines), Json(EnginePolicyTimelines()));
    EXPECT_EQ(p.logging.maxLevel, 2);
    EXPECT_TRUE(p.externalCodecs.empty());
    EXPECT_TRUE(p.rtpMap.empty());
    EXPECT_TRUE(p.dataDirectory.empty());
}

TEST(EnginePolicySerialize, NewPolicyCompactText)
{
    const Json parsed = Json::parse(NEW_POLICY_TEXT);
    EXPECT_EQ(parsed.size(), 13u);
    EXPECT_EQ(NEW_POLICY_TEXT.find('\n'), std::string::npos);
    EXPECT_EQ(NEW_POLICY_TEXT.find(": "), std::string::npos);
    EXPECT_EQ(parsed.at("dataDirectory"), "");
    EXPECT_EQ(parsed.at("externalCodecs"), Json::array());
    EXPECT_EQ(parsed.at("rtpMap"), Json::array());
    EXPECT_EQ(NEW_POLICY_TEXT.rfind(R"({"audio":{)", 0), 0u); // keys in ascending order
}

TEST(EnginePolicySerialize, RoundTripIsByteIdentical)
{
    // Reading fills in the ssdp and sap addresses, so the text is stable from the first read on.
    EnginePolicy read;
    ASSERT_TRUE(read.deserialize(modifiedPolicy().serialize(-1).c_str()));
    const std::string first = read.serialize(-1);
    EXPECT_NE(first.find(R"("mix":0.10000000149011612)"), std::string::npos);
    EXPECT_NE(first.find(R"("address":"224.2.127.254")"), std::string::npos);
    EnginePolicy back;
    ASSERT_TRUE(back.deserialize(first.c_str()));
    EXPECT_EQ(back.serialize(-1), first);
    EXPECT_EQ(back.serialize(2).find("{\n  \"audio\": {\n    \"aec\": {"), 0u);
}

TEST(EnginePolicySerialize, InvalidUtf8IsReportedWithItsField)
{
    EnginePolicy p;
    p.audio.enabled = false;
    p.networking.defaultNic = "eth\xc3";
    std::string out;
    std::string field;
    EXPECT_FALSE(p.trySerialize(-1, out, &field));
    EXPECT_EQ(field, "networking.defaultNic");
    // The unchecked form falls back to "{}", which would read back with audio enabled.
    EXPECT_EQ(p.serialize(-1), "{}");

    p.networking.defaultNic = "eth0";
    p.dataDirectory = "/data/\xff";
    EXPECT_FALSE(p.trySerialize(-1, out, &field));
    EXPECT_EQ(field, "dataDirectory");

    p.dataDirectory = "/data";
    p.rtpMap.resize(3);
    p.rtpMap[2].name = "\x80";
    EXPECT_FALSE(p.trySerialize(-1, out, &field));
    EXPECT_EQ(field, "rtpMap[2].name");

    p.rtpMap.clear();
    ASSERT_TRUE(p.trySerialize(-1, out));
    EnginePolicy engineCopy;
    ASSERT_TRUE(engineCopy.deserialize(out.c_str()));
    EXPECT_FALSE(engineCopy.audio.enabled);
}

TEST(EnginePolicyText, SecretsNeverReachTextMeantForLogs)
{
    EnginePolicy p;
    p.security.certificate.certificate = "@file:///etc/tavric/id.pem";
    p.security.certificate.key = INLINE_KEY;
    p.timelines.security.key = "@certstore://timeline-signer";
    p.discovery.zelmar.security.certificate = INLINE_KEY; // misplaced, still a private key
    const std::string text = p.serialize(-1);
    ASSERT_NE(text.find("PRIVATE KEY"), std::string::npos);

    const std::string redacted = redactSecrets(text.c_str());
    EXPECT_EQ(redacted.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(redacted.find("timeline-signer"), std::string::npos);
    EXPECT_NE(redacted.find("@file:///etc/tavric/id.pem"), std::string::npos);
    EXPECT_NE(redacted.find("<redacted>"), std::string::npos);

    // Cut short right inside the key: the description names no part of the text.
    const std::string cut = text.substr(0, text.find("PRIVATE KEY") + 8);
    EnginePolicy unread;
    EXPECT_FALSE(unread.deserialize(cut.c_str()));
    const std::string why = describeUnparsableJson(cut.c_str());
    EXPECT_EQ(why.find("PRIVATE"), std::string::npos) << why;
    EXPECT_EQ(why.find("BEGIN"), std::string::npos) << why;
    EXPECT_NE(why.find("length " + std::to_string(cut.size())), std::string::npos) << why;
    EXPECT_EQ(redactSecrets(cut.c_str()).find("PRIVATE"), std::string::npos);
}

TEST(EnginePolicyText, RedactsServiceSecretsToo)
{
    const std::string redacted =
        redactSecrets(R"({"certStorePasswordHex":"00AA","kiv":{"stateMachine":{"networking":{"cryptoPassword":"pw"}},)"
                      R"("statusUpload":{"apiKey":"k1"}},"id":"svc"})");
    EXPECT_EQ(redacted.find("00AA"), std::string::npos);
    EXPECT_EQ(redacted.find("\"pw\""), std::string::npos);
    EXPECT_EQ(redacted.find("k1"), std::string::npos);
    EXPECT_NE(redacted.find("\"svc\""), std::string::npos);
}
