#include "configuration/group/GroupTransmitSettings.h"
#include "configuration/policy/EnginePolicy.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ConfigurationObjects;

TEST(AudioRegistry, DeviceListsReadPerElement)
{
    EnginePolicyAudio audio;
    audio.registry.outputs.resize(2);
    from_json(Json::parse(R"({"registry":{"inputs":[{"name":"Mic","isDefault":true}]}})"), audio);
    ASSERT_EQ(audio.registry.inputs.size(), 1u);
    EXPECT_EQ(audio.registry.inputs[0].name, "Mic");
    EXPECT_TRUE(audio.registry.inputs[0].isDefault);
    EXPECT_TRUE(audio.registry.inputs[0].hardwareId.empty());
    EXPECT_TRUE(audio.registry.outputs.empty());

    from_json(Json::parse(R"({"registry":{"inputs":{"name":"Mic"}}})"), audio);
    EXPECT_TRUE(audio.registry.inputs.empty());
}

TEST(EnginePolicyNamedAudioDevices, NonObjectElementGivesDefaults)
{
    EnginePolicy policy;
    ASSERT_TRUE(policy.deserialize(R"({"namedAudioDevices":{"outputs":[5]}})"));
    ASSERT_EQ(policy.namedAudioDevices.outputs.size(), 1u);
    EXPECT_EQ(Json(policy.namedAudioDevices.outputs[0]), Json(NamedAudioDevice()));
    EXPECT_TRUE(policy.namedAudioDevices.inputs.empty());
}

TEST(AudioRegistryDevice, ToStringFormatAndCut)
{
    AudioRegistryDevice d;
    EXPECT_EQ(d.toString(), "hardwareId=, isDefault=0, name=, manufacturer=, model=, serialNumber=, type=, extra=");
    d.extra = std::string(3000, 'x');
    EXPECT_EQ(d.toString().size(), 2047u);
    EXPECT_EQ(AudioRegistry().toString(), "");
}

TEST(ExternalModule, ConfigurationIsCopiedOrNull)
{
    ExternalModule m;
    from_json(Json::parse(R"({"name":"n","file":"/opt/c.so"})"), m);
    EXPECT_TRUE(m.configuration.is_null());
    from_json(Json::parse(R"({"name":"n","file":"/opt/c.so","configuration":{"b":[1,2],"a":"x"}})"), m);
    EXPECT_EQ(Json(m).at("configuration").dump(), R"({"a":"x","b":[1,2]})");
    // Re-reading without the key keeps the value's kind but empties it.
    from_json(Json::parse(R"({"name":"n"})"), m);
    EXPECT_EQ(m.configuration.dump(), "{}");
}

TEST(RtpMapEntry, MistypedNumbersGiveMinusOne)
{
    RtpMapEntry e;
    from_json(Json::parse(R"({"name":"ctOpus8000","tavricType":21})"), e);
    EXPECT_EQ(e.tavricType, 21);
    EXPECT_EQ(e.rtpPayloadType, -1);
    from_json(Json::parse(R"({"tavricType":"21"})"), e);
    EXPECT_EQ(e.tavricType, -1);
    EXPECT_TRUE(e.name.empty());
}

TEST(RtpMapEntry, DefaultMapText)
{
    EXPECT_EQ(std::strlen(DEFAULT_RTP_MAP_JSON), 2591u);
    std::vector<RtpMapEntry> map;
    getOptional("m", map, Json{{"m", Json::parse(DEFAULT_RTP_MAP_JSON)}});
    ASSERT_EQ(map.size(), 43u);
    EXPECT_EQ(map.front().tavricType, 1);
    EXPECT_EQ(map.front().rtpPayloadType, 0);
    EXPECT_EQ(map.front().name, "ctG711ulaw");
    EXPECT_EQ(map.back().tavricType, 60);
    EXPECT_EQ(map.back().rtpPayloadType, 98);
    EXPECT_EQ(map.back().name, "ctCvsd");
    // Codec 2 payload types run from 88 down to 80 and skip 86.
    for (const auto& e : map)
    {
        EXPECT_NE(e.rtpPayloadType, 86) << e.name;
    }
}

TEST(RtpMapEntry, DefaultMapNamesMatchTheEngineCodecNumbers)
{
    std::vector<RtpMapEntry> map;
    getOptional("m", map, Json{{"m", Json::parse(DEFAULT_RTP_MAP_JSON)}});
    for (const auto& e : map)
    {
        const char* name = TxAudio::codecName(e.tavricType);
        ASSERT_NE(name, nullptr) << e.tavricType;
        EXPECT_EQ(e.name, name);
    }
}
