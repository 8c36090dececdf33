/*
 * Tests the group reports: health and traffic text, the talker list, and two decoders for bytes
 * received from the network. GroupTalkers merges repeated talkers as they are added. Aliases are
 * repaired while being decoded, because a single invalid byte would otherwise turn the whole list
 * into an empty object. Telephone events are unpacked from four-byte records and written as a bare
 * array.
 */
#include "configuration/records/GroupReports.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;

TEST(GroupReportsTest, HealthReportIsWrapped)
{
    GroupHealthReport report;
    report.id = "g1";
    const std::string text = report.serializeWrapped(-1);
    EXPECT_EQ(text.rfind(R"({"groupHealthReport":{"decoderFailures":0,)", 0), 0u);
    // One brace closes the report and the other its wrapper.
    EXPECT_EQ(text.substr(text.size() - 2), "}}");
    EXPECT_EQ(Json::parse(text).at("groupHealthReport").size(), 15u);

    const std::string indented = report.serializeWrapped(2);
    EXPECT_EQ(indented.substr(0, indented.find('\n')), R"({"groupHealthReport":{)");

    report.id = "\xC3";
    EXPECT_EQ(report.serializeWrapped(-1), "{}");
}

TEST(GroupReportsTest, StatsOfASendOnlyGroup)
{
    GroupStats stats;
    stats.id = "g1";
    stats.txTraffic.packets = 3;
    // 2^33 = 8589934592 needs more than 32 bits. The unused receive counters are still written, as
    // zeros.
    stats.txTraffic.bytes = 1ull << 33;
    EXPECT_EQ(stats.serializeWrapped(-1), R"({"groupStats":{"id":"g1","rxTraffic":{"bytes":0,"errors":0,"packets":0},)"
                                          R"("txTraffic":{"bytes":8589934592,"errors":0,"packets":3}}})");
}

TEST(GroupReportsTest, IdenticalTalkersFold)
{
    GroupTalkers talkers;
    EXPECT_EQ(talkers.serialize(-1), R"({"list":[]})");

    TalkerInformation talker;
    talker.alias = "Bob";
    talker.txId = UINT32_MAX;
    talkers.add(talker);
    // Adding an equal talker raises the count of the existing entry, so two additions give
    // duplicateCount 1. A different ssrc alone is enough for a separate entry.
    talkers.add(talker);
    TalkerInformation other = talker;
    other.ssrc = 9;
    talkers.add(other);

    ASSERT_EQ(talkers.list.size(), 2u);
    EXPECT_EQ(talkers.list[0].duplicateCount, 1);
    EXPECT_EQ(talkers.list[1].duplicateCount, 0);
    const Json j = Json::parse(talkers.serialize(-1));
    EXPECT_EQ(j.at("list")[0].size(), 10u);
    EXPECT_EQ(j.at("list")[0].at("txId"), 4294967295u);
}

TEST(GroupReportsTest, CutAliasFromTheWireStillGivesAList)
{
    // The leading space is trimmed and the inner one kept. The last byte, 0xE2, starts a character
    // that the 16-byte field cuts off, so it is dropped.
    const uint8_t field[16] = {' ', 'Z', 'o', 'e', ' ', 0xC3, 0xA9, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xE2};
    TalkerInformation talker;
    talker.alias = TalkerInformation::aliasFromWire(field, sizeof(field));
    // The literal is split because the letters after \xA9 would otherwise be read as more hex
    // digits.
    EXPECT_EQ(talker.alias, "Zoe \xC3\xA9"
                            "abcdefgh");

    GroupTalkers talkers;
    talkers.add(talker);
    EXPECT_NE(talkers.serialize(-1), "{}");

    // 0xFF and the lone 0x80 each become U+FFFD, the bytes EF BF BD, and the trailing space is
    // removed.
    const uint8_t garbage[4] = {0xFF, 'a', 0x80, ' '};
    EXPECT_EQ(TalkerInformation::aliasFromWire(garbage, sizeof(garbage)), "\xEF\xBF\xBD"
                                                                          "a\xEF\xBF\xBD");
}

TEST(GroupReportsTest, TelephoneEventsFromPayload)
{
    // Ten bytes hold two events; the last two bytes are ignored. 0x8A is 1000 1010: end set,
    // reserved 0, volume 10. 0x45 is 0100 0101: end clear, reserved 1, volume 5. The duration is
    // big-endian: 0x0320 = 800.
    const uint8_t payload[] = {0x05, 0x8A, 0x03, 0x20, 0x0B, 0x45, 0xFF, 0xFF, 0x01, 0x02};
    const auto events = Rfc4733Event::fromPayload(payload, sizeof(payload));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, 5);
    EXPECT_TRUE(events[0].end);
    EXPECT_EQ(events[0].reserved, 0);
    EXPECT_EQ(events[0].volume, 10);
    EXPECT_EQ(events[0].duration, 800);
    EXPECT_EQ(events[1].id, 11);
    EXPECT_FALSE(events[1].end);
    EXPECT_EQ(events[1].reserved, 1);
    EXPECT_EQ(events[1].volume, 5);
    EXPECT_EQ(events[1].duration, 65535);

    EXPECT_EQ(Rfc4733Event::serializeList({events[0]}),
              R"([{"duration":800,"end":true,"id":5,"reserved":0,"volume":10}])");
    // Three bytes are too few for one event, so the result is empty.
    EXPECT_TRUE(Rfc4733Event::fromPayload(payload, 3).empty());
}

TEST(GroupReportsTest, TelephoneEventDocumentingFormKeepsFlag)
{
    Rfc4733Event event;
    event.id = 3;
    event.end = true;
    event.initForDocumenting();
    EXPECT_EQ(event.id, 0);
    EXPECT_FALSE(event.end);
    EXPECT_FALSE(event.isDocumenting());
}
