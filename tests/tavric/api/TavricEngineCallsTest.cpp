// Each asynchronous engine call reaches its own engine operation with its arguments, in call order,
// and is refused with -5 before the engine starts.

#include "tavric/InterfaceTestSupport.h"

#include <functional>
#include <string>
#include <vector>

namespace
{
    const uint8_t kBytes[3] = {7, 8, 9};

    struct Call
    {
        std::function<int()> invoke;
        // What the fake engine records for it.
        std::string reaches;
    };

    std::vector<Call> everyCall()
    {
        return {
            {[] { return tavricRefreshAudioDevices(); }, "refreshAudioDevices"},
            {[] { return tavricCreateGroup("{\"id\":\"g\"}"); }, "createGroup({\"id\":\"g\"})"},
            {[] { return tavricJoinGroup("g"); }, "joinGroup(g)"},
            {[] { return tavricBeginGroupTx("g", 3, 5); }, "beginGroupTx(g,3,5)"},
            {[] { return tavricBeginGroupTxAdvanced("g", "{\"reBegin\":true}"); },
             "beginGroupTxAdvanced(g,{\"reBegin\":true},1)"},
            {[] { return tavricEndGroupTx("g"); }, "endGroupTx(g)"},
            {[] { return tavricSetGroupRxTag("g", 40000); }, "setGroupRxTag(g,40000)"},
            {[] { return tavricMuteGroupRx("g"); }, "muteGroupRx(g)"},
            {[] { return tavricUnmuteGroupRx("g"); }, "unmuteGroupRx(g)"},
            {[] { return tavricMuteGroupTx("g"); }, "muteGroupTx(g)"},
            {[] { return tavricUnmuteGroupTx("g"); }, "unmuteGroupTx(g)"},
            {[] { return tavricSetGroupRxVolume("g", -4, 6); }, "setGroupRxVolume(g,-4,6)"},
            {[] { return tavricSetGroupRules("g", "{\"r\":1}"); }, "setGroupRules(g,{\"r\":1})"},
            {[] { return tavricUpdatePresenceDescriptor("g", "{\"p\":1}", 1); },
             "updatePresenceDescriptor(g,{\"p\":1},1)"},
            {[] { return tavricSendGroupBlob("g", kBytes, 3, "{\"b\":1}"); }, "sendGroupBlob(g,3,{\"b\":1})"},
            {[] { return tavricSendGroupRtp("g", kBytes, 2, "{\"h\":1}"); }, "sendGroupRtp(g,2,{\"h\":1})"},
            {[] { return tavricSendGroupRaw("g", kBytes, 1, "{}"); }, "sendGroupRaw(g,1,{})"},
            {[] { return tavricRegisterGroupRtpHandler("g", 96); }, "registerGroupRtpHandler(g,96)"},
            {[] { return tavricUnregisterGroupRtpHandler("g", 97); }, "unregisterGroupRtpHandler(g,97)"},
            {[] { return tavricReconfigureGroup("g", "{\"c\":2}"); }, "reconfigureGroup(g,{\"c\":2})"},
            {[] { return tavricQueryGroupHealth("g"); }, "requestGroupHealthReport(g)"},
            {[] { return tavricQueryGroupStats("g"); }, "requestGroupStatsReport(g)"},
            {[] { return tavricBeginGroupPcmPowerTracking("g"); }, "beginGroupPcmPowerTracking(g)"},
            {[] { return tavricEndGroupPcmPowerTracking("g"); }, "endGroupPcmPowerTracking(g)"},
            {[] { return tavricPlatformServiceDiscovered("s", "{\"d\":1}"); },
             "platformServiceDiscovered(s,{\"d\":1})"},
            {[] { return tavricPlatformServiceRediscovered("s", "{\"d\":2}"); },
             "platformServiceRediscovered(s,{\"d\":2})"},
            {[] { return tavricPlatformServiceUndiscovered("s"); }, "platformServiceUndiscovered(s)"},
            {[] { return tavricQueryGroupTimeline("g", "{\"q\":1}"); }, "requestGroupTimelineReport(g,{\"q\":1})"},
            {[] { return tavricAddGroupTimelineEvent("g", "{\"e\":1}", kBytes, 3); },
             "addGroupTimelineEvent(g,{\"e\":1},blob,3)"},
            {[] { return tavricUpdateGroupTimelineEvent("g", "{\"e\":2}", nullptr, 0); },
             "updateGroupTimelineEvent(g,{\"e\":2},none,0)"},
            {[] { return tavricDeleteGroupTimelineEvent("g", "ev1"); }, "deleteGroupTimelineEvent(g,ev1)"},
            {[] { return tavricCreateBridge("{\"id\":\"b\"}"); }, "createBridge({\"id\":\"b\"})"},
            {[] { return tavricDeleteBridge("b"); }, "deleteBridge(b)"},
            {[] { return tavricBeginFileRecording("{\"f\":1}"); }, "beginFileRecording({\"f\":1})"},
            {[] { return tavricEndFileRecording("r"); }, "endFileRecording(r)"},
            {[] { return tavricLeaveGroup("g"); }, "leaveGroup(g)"},
            {[] { return tavricDeleteGroup("g"); }, "deleteGroup(g)"},
        };
    }

    // The engine's calls from the first that `calls` holds on.
    std::vector<std::string> from(const std::vector<std::string>& calls, const std::string& first)
    {
        for (auto it = calls.begin(); it != calls.end(); ++it)
        {
            if (*it == first)
            {
                return std::vector<std::string>(it, calls.end());
            }
        }
        return {};
    }

    using TavricEngineCalls = InterfaceFixture;
}

TEST_F(TavricEngineCalls, EachCallReachesItsOwnOperationInCallOrder)
{
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    std::vector<std::string> expected;
    for (const Call& call : everyCall())
    {
        EXPECT_EQ(call.invoke(), TAVRIC_RESULT_OK) << call.reaches;
        expected.push_back(call.reaches);
    }
    ASSERT_TRUE(engine->waitFor(expected.back()));
    EXPECT_EQ(from(engine->snapshot(), expected.front()), expected);
}

TEST_F(TavricEngineCalls, BeforeStartEveryCallIsRefusedAndNothingReachesTheEngine)
{
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    for (const Call& call : everyCall())
    {
        EXPECT_EQ(call.invoke(), TAVRIC_RESULT_NOT_STARTED) << call.reaches;
    }
    // The mission id needs only an initialised interface; its task runs after anything queued before.
    ASSERT_EQ(tavricSetMissionId("m"), TAVRIC_RESULT_OK);
    ASSERT_TRUE(engine->waitFor("setMissionId(m)"));
    for (const Call& call : everyCall())
    {
        EXPECT_TRUE(from(engine->snapshot(), call.reaches).empty()) << call.reaches;
    }
}

TEST_F(TavricEngineCalls, UnreadableAdvancedTransmitParametersAreRefused)
{
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    EXPECT_EQ(tavricBeginGroupTxAdvanced("g", "not json"), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(tavricBeginGroupTxAdvanced("g", "[]"), TAVRIC_RESULT_GENERAL_FAILURE);
    ASSERT_EQ(tavricBeginGroupTxAdvanced("g", "{}"), TAVRIC_RESULT_OK);
    ASSERT_TRUE(engine->waitFor("beginGroupTxAdvanced(g,{},0)"));
    size_t transmits = 0;
    for (const std::string& call : engine->snapshot())
    {
        transmits += call.rfind("beginGroupTxAdvanced(", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(transmits, 1u);
}
