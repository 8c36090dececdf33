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
    const Group group = readGroup(R"("txAudio":{"enabled":0,"framingMs":true,"blockCount":20.9,"hdrExtType":true})");
    EXPECT_TRUE(group.txAudio.enabled);
    EXPECT_EQ(group.txAudio.framingMs, 1);
    EXPECT_EQ(group.txAudio.blockCount, 20);
    EXPECT_EQ(group.txAudio.hdrExtType, 0u);
    EXPECT_EQ(group.txAudio.customRtpPayloadType, -1);

    // The framing settings keep a number as given, so that a group refuses what its encoders' 16
    // bits cannot hold instead of taking what a cast leaves of it.
    const Group wide = readGroup(R"("txAudio":{"framingMs":4294967296,"blockCount":-1e30})");
    EXPECT_EQ(wide.txAudio.framingMs, 4294967296LL);
    EXPECT_EQ(wide.txAudio.blockCount, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(readGroup(R"("txAudio":{"framingMs":18446744073709551615})").txAudio.framingMs,
              std::numeric_limits<int64_t>::max());
    EXPECT_EQ(readGroup(R"("txAudio":{"framingMs":"20"})").txAudio.framingMs, 60);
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
