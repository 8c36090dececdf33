/*
 * Tests the event details that accompany group and bridge events, and the reading of Bridge. Each
 * detail is filled in and written with serializeWrapped, which puts the object under one key
 * naming its type. In the transmit detail the status decides which optional keys appear. Bridge
 * goes the other way, from text to object, with defaults for missing or unusable keys.
 */
#include "configuration/records/EventDetails.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;

TEST(EventDetailsTest, CreationDetailGoldenText)
{
    GroupCreationDetail detail;
    detail.id = "g1";
    detail.status = GroupCreationDetail::csOk;
    EXPECT_EQ(detail.serializeWrapped(-1), R"({"groupCreationDetail":{"id":"g1","status":1}})");
    // Indentation applies to the inner object alone. The wrapper is joined around it without
    // spaces or line breaks, so the inner closing brace is at column 0 and directly followed by
    // the outer one.
    EXPECT_EQ(detail.serializeWrapped(2), "{\"groupCreationDetail\":{\n  \"id\": \"g1\",\n  \"status\": 1\n}}");

    detail.id = "\xFF";
    // Text that cannot be written loses the wrapper key as well, so a receiver cannot tell the
    // event type from it.
    EXPECT_EQ(detail.serializeWrapped(-1), "{}");
}

TEST(EventDetailsTest, OtherWrappersAndStatuses)
{
    GroupReconfigurationDetail reconfiguration;
    reconfiguration.id = "g";
    reconfiguration.status = GroupReconfigurationDetail::rcAudioInputFailure;
    EXPECT_EQ(reconfiguration.serializeWrapped(-1), R"({"groupReconfigurationDetail":{"id":"g","status":-4}})");

    BridgeCreationDetail bridge;
    bridge.id = "b";
    bridge.status = BridgeCreationDetail::csLocalLoop;
    EXPECT_EQ(bridge.serializeWrapped(-1), R"({"bridgeCreationDetail":{"id":"b","status":-9}})");
}

TEST(EventDetailsTest, TxDetailConditionalKeys)
{
    // All optional values are set once and only the status changes below, so any difference in the
    // keys comes from the status.
    GroupTxDetail detail;
    detail.id = "g";
    detail.localPriority = 1;
    detail.remotePriority = 7;
    detail.nonFdxMsHangRemaining = 320;
    detail.txId = UINT32_MAX;

    detail.status = GroupTxDetail::tsPriorityTooLow;
    // remotePriority appears only for tsPriorityTooLow and nonFdxMsHangRemaining only for
    // tsOthersActive; a plain start has neither, although both fields still hold values.
    EXPECT_EQ(detail.serializeWrapped(-1),
              R"({"groupTxDetail":{"id":"g","localPriority":1,"remotePriority":7,"status":-6,"txId":4294967295}})");
    detail.status = GroupTxDetail::tsOthersActive;
    EXPECT_EQ(detail.serializeWrapped(-1),
              R"({"groupTxDetail":{"id":"g","localPriority":1,"nonFdxMsHangRemaining":320,"status":-7,)"
              R"("txId":4294967295}})");
    detail.status = GroupTxDetail::tsStarted;
    EXPECT_EQ(detail.serializeWrapped(-1),
              R"({"groupTxDetail":{"id":"g","localPriority":1,"status":1,"txId":4294967295}})");
}

TEST(EventDetailsTest, ConnectionDetailAndReasons)
{
    GroupConnectionDetail detail;
    detail.id = "g";
    detail.connectionType = GroupConnectionDetail::cnNexhub;
    detail.peer = "relay";
    detail.reason = GroupConnectionDetail::disconnectReasonName(2);
    EXPECT_EQ(detail.serializeWrapped(-1),
              R"({"groupConnectionDetail":{"asFailover":false,"connectionType":2,"id":"g","peer":"relay",)"
              R"("reason":"Unregistered"}})");
    // Codes outside the known range give an empty string and not a null pointer, which
    // EXPECT_STREQ would tell apart, so the result can be assigned to reason directly.
    EXPECT_STREQ(GroupConnectionDetail::disconnectReasonName(7), "");
    EXPECT_STREQ(GroupConnectionDetail::disconnectReasonName(-1), "");
}

TEST(EventDetailsTest, BridgeReading)
{
    Bridge bridge;
    ASSERT_TRUE(bridge.deserialize("{}"));
    // A bridge is on unless the text says otherwise.
    EXPECT_TRUE(bridge.enabled);
    EXPECT_TRUE(bridge.active);
    EXPECT_TRUE(bridge.groups.empty());
    ASSERT_TRUE(bridge.deserialize("[]"));

    ASSERT_TRUE(bridge.deserialize(R"({"id":"b","groups":["a","c"],"active":false})"));
    EXPECT_EQ(bridge.groups, (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(bridge.active);

    // One non-string entry discards the whole list, including the valid "a". The string "no" is
    // not a boolean, so enabled falls back to true instead of false.
    ASSERT_TRUE(bridge.deserialize(R"({"groups":["a",5],"enabled":"no"})"));
    EXPECT_TRUE(bridge.groups.empty());
    EXPECT_TRUE(bridge.enabled);

    EXPECT_FALSE(bridge.deserialize(""));
    EXPECT_FALSE(bridge.deserialize(nullptr));
    EXPECT_FALSE(bridge.deserialize("not json"));
}
