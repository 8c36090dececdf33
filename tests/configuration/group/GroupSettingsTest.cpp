#include "configuration/group/Group.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace ConfigurationObjects;

namespace
{
    Group readGroup(const std::string& members)
    {
        Group group;
        const std::string text = R"({"type":1,"id":"g")" + (members.empty() ? "" : "," + members) + "}";
        EXPECT_TRUE(group.deserialize(text.c_str())) << text;
        return group;
    }
}

TEST(GroupSettingsTest, TxAudioEncoderPresentButMissing)
{
    struct Case
    {
        const char* members;
        int32_t encoder;
    };
    const Case cases[] = {
        {"", 0},
        {R"("txAudio":{})", 21},
        {R"("txAudio":"x")", 21},
        {R"("txAudio":true)", 21},
        {R"("txAudio":{"encoder":true})", 21},
        {R"("txAudio":{"encoder":"25"})", 21},
        {R"("txAudio":{"encoder":-1})", -1},
        {R"("txAudio":{"encoder":25.7})", 25},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(readGroup(c.members).txAudio.encoder, c.encoder) << c.members;
    }
}

TEST(GroupSettingsTest, TxAudioFieldConversions)
{
    const Group group = readGroup(R"("txAudio":{"enabled":0,"hdrExtType":true})");
    EXPECT_TRUE(group.txAudio.enabled);
    EXPECT_EQ(group.txAudio.hdrExtType, 0u);
    EXPECT_EQ(group.txAudio.customRtpPayloadType, -1);
}

// Only a JSON integer that 64 bits hold sets framingMs or blockCount; anything else leaves the
// default and is kept as given, so that a group refuses it by its value and a record written
// again (the service re-writes its groups for the engine) still carries it.
TEST(GroupSettingsTest, FramingSettingsTakeOnlyWholeNumbersAndKeepTheRestAsGiven)
{
    struct Case
    {
        const char* value; // JSON text; null: absent
        int64_t framingMs;
        bool keptAsGiven;
    };
    const Case cases[] = {
        {nullptr, 60, false},
        {"20", 20, false},
        {"-1", -1, false},
        {"65536", 65536, false},
        {"4294967296", 4294967296LL, false},
        {"9223372036854775807", std::numeric_limits<int64_t>::max(), false},
        {R"("20")", 60, true},
        {"null", 60, true},
        {"true", 60, true},
        {"1.5", 60, true},
        {"20.0", 60, true},
        {"-1e30", 60, true},
        {"9223372036854775808", 60, true},
        {"18446744073709551616", 60, true},
        {"[20]", 60, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value != nullptr ? c.value : "absent");
        const std::string given = c.value != nullptr ? c.value : "";
        const Group group =
            readGroup(c.value != nullptr ? R"("txAudio":{"framingMs":)" + given + "}" : R"("txAudio":{})");
        EXPECT_EQ(group.txAudio.framingMs, c.framingMs);
        ASSERT_EQ(group.txAudio.framingMsAsGiven.has_value(), c.keptAsGiven);
        EXPECT_FALSE(group.txAudio.blockCountAsGiven.has_value());
        const Json written = Json::parse(group.serialize(-1))["txAudio"]["framingMs"];
        EXPECT_EQ(written, c.keptAsGiven ? Json::parse(given) : Json(c.framingMs));
        Group again;
        ASSERT_TRUE(again.deserialize(group.serialize(-1).c_str()));
        EXPECT_EQ(again.serialize(-1), group.serialize(-1));
    }
    const Group block = readGroup(R"("txAudio":{"blockCount":"4"})");
    EXPECT_EQ(block.txAudio.blockCount, 0);
    ASSERT_TRUE(block.txAudio.blockCountAsGiven.has_value());
    EXPECT_EQ(*block.txAudio.blockCountAsGiven, "4");

    // A value is named as given; a whole number the parser could only hold as a double in digits.
    EXPECT_EQ(Rules::textAsGiven(Json::parse("18446744073709551616"), 40), "18446744073709551616");
    EXPECT_EQ(Rules::textAsGiven(Json::parse(R"("20")"), 40), R"("20")");
    EXPECT_EQ(Rules::textAsGiven(Json::parse("1e30"), 40), "1e+30");
    EXPECT_EQ(Rules::textAsGiven(Json(std::string(100, 'x')), 40), "\"" + std::string(39, 'x'));
}

TEST(GroupSettingsTest, TxAudioWritesEighteenKeysWithoutEncoderKey)
{
    TxAudio audio;
    audio.encoderKey = 77;
    Json j;
    to_json(j, audio);
    EXPECT_EQ(j.size(), 18u);
    EXPECT_FALSE(j.contains("encoderKey"));
}

TEST(GroupSettingsTest, TxOptionsDefaultsDependOnHolder)
{
    const Group group = readGroup(R"("txOptions":{},"nexhubs":[{"host":{},"tcpTxOptions":{}}])");
    EXPECT_EQ(group.txOptions.priority, 3u);
    EXPECT_EQ(group.txOptions.ttl, 1);
    ASSERT_EQ(group.nexhubs.size(), 1u);
    EXPECT_EQ(group.nexhubs[0].tcpTxOptions.priority, 3u);
    EXPECT_EQ(group.nexhubs[0].tcpTxOptions.ttl, -1);

    const Group ttlOnly = readGroup(R"("nexhubs":[{"host":{},"tcpTxOptions":{"ttl":64,"priority":true}}])");
    EXPECT_EQ(ttlOnly.nexhubs[0].tcpTxOptions.priority, 3u);
    EXPECT_EQ(ttlOnly.nexhubs[0].tcpTxOptions.ttl, 64);
}

TEST(GroupSettingsTest, AdvancedTxParamsReading)
{
    AdvancedTxParams params;
    ASSERT_TRUE(params.deserialize(R"({"priority":300,"flags":65537,"alias":"me","audioUri":"file"})"));
    EXPECT_EQ(params.priority, 44);
    EXPECT_EQ(params.flags, 1);
    EXPECT_EQ(params.audioUri.uri, "");
    EXPECT_EQ(params.audioUri.repeatCount, 0);

    EXPECT_FALSE(params.deserialize(R"({"priority":5,"alias":)"));
    EXPECT_FALSE(params.deserialize(""));
    EXPECT_FALSE(params.deserialize(nullptr));
    EXPECT_EQ(params.priority, 44);
    EXPECT_EQ(params.alias, "me");

    ASSERT_TRUE(params.deserialize(R"({"priority":"9"})"));
    EXPECT_EQ(params.priority, 0);
    EXPECT_EQ(params.alias, "");

    ASSERT_TRUE(params.deserialize("[1]"));
    EXPECT_EQ(params.serialize(-1), AdvancedTxParams().serialize(-1));

    params.alias = "\xFF";
    EXPECT_EQ(params.serialize(-1), "{}");
}

TEST(GroupSettingsTest, PresenceRangerAndGateDefaults)
{
    const Group absent = readGroup("");
    EXPECT_EQ(absent.presence.format, Presence::pfUndefined);
    EXPECT_EQ(absent.rangerPackets.hangTimerSecs, -1);

    const Group present = readGroup(R"("presence":{},"rangerPackets":{},"gateIn":{"coefficient":"x","hangMs":-1})");
    EXPECT_EQ(present.presence.format, Presence::pfTavric);
    EXPECT_EQ(present.rangerPackets.hangTimerSecs, 11);
    EXPECT_EQ(present.rangerPackets.count, 5);
    EXPECT_DOUBLE_EQ(present.gateIn.coefficient, 1.75);
    EXPECT_EQ(present.gateIn.hangMs, UINT32_MAX);
}

TEST(GroupSettingsTest, AudioOutputGainIsReadButNotWritten)
{
    const Group group = readGroup(R"("audio":{"outputGain":7})");
    EXPECT_EQ(group.audio.outputGain, 7);
    const Json j = Json::parse(group.serialize(-1));
    EXPECT_FALSE(j.at("audio").contains("outputGain"));
    EXPECT_EQ(j.at("audio").size(), 9u);
}

TEST(GroupSettingsTest, PriorityTranslationNeedsBothAddresses)
{
    struct Case
    {
        const char* members;
        const char* rx;
        const char* tx;
        int32_t priority;
    };
    const Case cases[] = {
        {R"("priorityTranslation":{"rx":{"address":"239.1.1.1","port":5000},"priority":4})", "", "", 0},
        {R"("priorityTranslation":{"tx":{"address":"239.1.1.2","port":5001},"priority":4})", "", "", 0},
        {R"("priorityTranslation":{"rx":{"address":"239.1.1.1","port":5000},)"
         R"("tx":{"address":"239.1.1.2","port":5001},"priority":4})",
         "239.1.1.1", "239.1.1.2", 4},
    };
    for (const Case& c : cases)
    {
        const Group group = readGroup(c.members);
        EXPECT_EQ(group.priorityTranslation.rx.address, c.rx) << c.members;
        EXPECT_EQ(group.priorityTranslation.tx.address, c.tx) << c.members;
        EXPECT_EQ(group.priorityTranslation.priority, c.priority) << c.members;
    }
}

TEST(GroupSettingsTest, ListElementsNeverFail)
{
    const Group group = readGroup(R"("ignoreSources":[5,{},{"nodeId":"{ab}","alias":"x"}],)"
                                  R"("inboundRtpPayloadTypeTranslations":[{"external":96,"tavric":true},"z"])");
    ASSERT_EQ(group.ignoreSources.size(), 3u);
    EXPECT_EQ(group.ignoreSources[0].nodeId, "");
    EXPECT_EQ(group.ignoreSources[2].alias, "x");
    ASSERT_EQ(group.inboundRtpPayloadTypeTranslations.size(), 2u);
    EXPECT_EQ(group.inboundRtpPayloadTypeTranslations[0].tavric, 1);
    EXPECT_EQ(group.inboundRtpPayloadTypeTranslations[1].external, 0);
}

TEST(GroupSettingsTest, BridgeTargetModeNumbersOnly)
{
    EXPECT_EQ(readGroup(R"("bridgeTargetOutputDetail":{"mode":"2"})").bridgeTargetOutputDetail.mode, 0u);
    const Group mixed = readGroup(R"("bridgeTargetOutputDetail":{"mode":2,"mixedStreamTxParams":{"priority":3}})");
    EXPECT_EQ(mixed.bridgeTargetOutputDetail.mode, GroupBridgeTargetOutputDetail::bomMixedStream);
    EXPECT_EQ(mixed.bridgeTargetOutputDetail.mixedStreamTxParams.priority, 3);
}

TEST(GroupSettingsTest, CodecNumbersMatchTheNames)
{
    EXPECT_STREQ(TxAudio::codecName(TxAudio::ctOpus8000), "ctOpus8000");
    EXPECT_STREQ(TxAudio::codecName(60), "ctCvsd");
    int named = 0;
    for (int32_t codec = 0; codec <= 64; ++codec)
    {
        named += TxAudio::codecName(codec) != nullptr;
    }
    EXPECT_EQ(named, 43);
    for (int32_t gap : {0, 6, 9, 18, 19, 38, 39, 48, 49, 53, 59, 61})
    {
        EXPECT_EQ(TxAudio::codecName(gap), nullptr) << gap;
    }
}
