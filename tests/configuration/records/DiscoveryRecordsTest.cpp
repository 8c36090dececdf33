/*
 * Tests the discovery, timeline query and recording request records. Each reader replaces the
 * fields of an existing object, using a default for a missing or wrongly typed key, so results
 * depend on the last text read and not on earlier ones. The recording request differs in that it
 * can fail after it has already filled fields.
 */
#include "configuration/records/DiscoveryRecords.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;

TEST(DiscoveryRecordsTest, TimelineQueryDefaults)
{
    TimelineQueryParameters query;
    EXPECT_TRUE(query.mostRecentFirst);
    EXPECT_FALSE(query.deserialize(""));
    EXPECT_TRUE(query.mostRecentFirst);

    ASSERT_TRUE(query.deserialize("{}"));
    EXPECT_EQ(query.maxCount, 50);
    // A new query has this flag set, but reading text without the key clears it: the reader's
    // default differs from the constructor's.
    EXPECT_FALSE(query.mostRecentFirst);
    EXPECT_TRUE(query.onlyCommitted);

    // The string "9" gives the default 50, true gives 0 instead of 1, and -1.5 is cut to -1. The
    // alias keeps its quote and dashes unchanged.
    ASSERT_TRUE(query.deserialize(R"({"maxCount":"9","startedOnOrAfter":true,"endedOnOrBefore":1700000000123,
        "onlyAlias":"x' OR 1=1 --","onlyTxId":-1.5})"));
    EXPECT_EQ(query.maxCount, 50);
    EXPECT_EQ(query.startedOnOrAfter, 0u);
    EXPECT_EQ(query.endedOnOrBefore, 1700000000123u);
    EXPECT_EQ(query.onlyAlias, "x' OR 1=1 --");
    EXPECT_EQ(query.onlyTxId, -1);

    ASSERT_TRUE(query.deserialize(R"({"maxCount":0})"));
    // An explicit 0 is kept and not mistaken for a missing key.
    EXPECT_EQ(query.maxCount, 0);
}

TEST(DiscoveryRecordsTest, FileRecordingRequestRequiresIdAndFileName)
{
    FileRecordingRequest request;
    // The return value must be checked: id is filled even though the read fails for want of a file
    // name, and the next failed read clears it again.
    EXPECT_FALSE(request.deserialize(R"({"id":"r1"})"));
    EXPECT_EQ(request.id, "r1");
    EXPECT_FALSE(request.deserialize(R"({"fileName":"/tmp/a.wav"})"));
    EXPECT_EQ(request.id, "");
    ASSERT_TRUE(request.deserialize(R"({"id":"r1","fileName":"/tmp/a.wav"})"));
    EXPECT_EQ(request.maxMs, 60000u);

    request.initForDocumenting();
    EXPECT_EQ(request.id, "1-2-3-4-5-6-7-8-9");
    EXPECT_EQ(request.maxMs, 10000u);
    EXPECT_FALSE(request.isDocumenting());
}

TEST(DiscoveryRecordsTest, DiscoveredServiceReadingAndWriting)
{
    PlatformDiscoveredService service;
    ASSERT_TRUE(
        service.deserialize(R"({"id":"s","address":{"address":"10.0.0.2","port":80},"configurationVersion":"3"})"));
    EXPECT_EQ(service.address.address, "10.0.0.2");
    EXPECT_EQ(service.configurationVersion, 0u);
    EXPECT_EQ(service.serialize(-1), R"({"address":{"address":"10.0.0.2","port":80},"configurationVersion":0,)"
                                     R"("id":"s","name":"","type":"","uri":""})");

    // An array has no keys, so the read succeeds and resets the nested address too.
    ASSERT_TRUE(service.deserialize("[1]"));
    EXPECT_EQ(service.id, "");
    EXPECT_EQ(service.address.port, 0);

    service.name = "\xC3";
    EXPECT_EQ(service.serialize(-1), "{}");
}

TEST(DiscoveryRecordsTest, DiscoveredGroupText)
{
    TavricDiscoveredGroup group;
    EXPECT_EQ(group.serialize(-1), R"({"id":"","rx":{"address":"","port":0},"tx":{"address":"","port":0},"type":0})");
}

TEST(DiscoveryRecordsTest, TalkgroupAssetHoldsAClearedGroup)
{
    TalkgroupAsset asset;
    EXPECT_EQ(asset.id, "");
    EXPECT_EQ(asset.group.type, Group::gtUnknown);
    // The cleared group is not all zeros; this payload type starts at 66.
    EXPECT_EQ(asset.group.blobRtpPayloadType, 66);
}
