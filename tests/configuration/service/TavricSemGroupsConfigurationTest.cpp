/*
 * Checks reading a document with a list of groups, where deserialize either replaces the list as a
 * whole or leaves the previous one in place. A failed read also sets the kind of failure and, for
 * a bad group, its index. A group without a usable type and id is refused, while odd values in its
 * other members do not fail it.
 */
#include "configuration/service/TavricSemGroupsConfiguration.h"

#include <gtest/gtest.h>

#include <string>

using namespace ConfigurationObjects;

namespace
{
    // Gives a document that already holds a group, so a replaced list can be told from an
    // untouched one. The check is an EXPECT because a fatal assertion cannot be used in a function
    // that returns a value.
    TavricSemGroupsConfiguration withOneGroup()
    {
        TavricSemGroupsConfiguration document;
        EXPECT_TRUE(document.deserialize(R"({"groups":[{"type":1,"id":"before"}]})"));
        return document;
    }
}

TEST(TavricSemGroupsConfigurationTest, GroupsComeBackInOrderWithDefaults)
{
    TavricSemGroupsConfiguration document;
    // The id "a" occurs twice and both groups are kept, in input order. The text in maxRxSecs
    // reads as 0 and the nexhub without a host is dropped, neither of which fails the group.
    ASSERT_TRUE(document.deserialize(R"({"other":1,"groups":[
        {"type":1,"id":"a","maxRxSecs":"x","nexhubs":[{"sni":"no host"}]},
        {"type":2,"id":"b"},
        {"type":1,"id":"a"}]})"));
    ASSERT_EQ(document.groups.size(), 3u);
    EXPECT_EQ(document.groups[0].id, "a");
    EXPECT_EQ(document.groups[0].maxRxSecs, 0);
    EXPECT_TRUE(document.groups[0].nexhubs.empty());
    EXPECT_EQ(document.groups[1].type, Group::gtPresence);
    EXPECT_EQ(document.groups[1].multicastFailoverSecs, 10);
    EXPECT_EQ(document.groups[1].blobRtpPayloadType, 66);
    EXPECT_EQ(document.groups[2].id, "a");
    EXPECT_EQ(document.failure, TavricSemGroupsConfiguration::gcfNone);
}

TEST(TavricSemGroupsConfigurationTest, NoGroupsMeansEmptyList)
{
    // A missing groups key is no error and has the same effect as an empty array: the earlier
    // group disappears.
    for (const char* text : {"{}", R"({"groups":[]})"})
    {
        TavricSemGroupsConfiguration document = withOneGroup();
        ASSERT_TRUE(document.deserialize(text)) << text;
        EXPECT_TRUE(document.groups.empty()) << text;
    }
}

TEST(TavricSemGroupsConfigurationTest, BrokenDocumentKeepsThePreviousList)
{
    struct Case
    {
        const char* text;
        TavricSemGroupsConfiguration::Failure_t failure;
        int index;
    };
    // The brackets are balanced, so this is well-formed text that fails for its depth alone, even
    // though the nesting sits inside a member of a group. The string has to outlive the cases,
    // which keep a bare pointer to its characters.
    const std::string deep =
        R"({"groups":[{"type":1,"id":"a","_attached":)" + std::string(20000, '[') + std::string(20000, ']') + "}]}";
    // The index counts from zero and is -1 when the fault is not in a particular group. With a bad
    // third group it is 2, and the good groups "a" and "b" before it must not reach the list. A
    // type given as the string "1" is refused, not converted.
    const Case cases[] = {
        {deep.c_str(), TavricSemGroupsConfiguration::gcfTooDeeplyNested, -1},
        {nullptr, TavricSemGroupsConfiguration::gcfUnreadableText, -1},
        {"", TavricSemGroupsConfiguration::gcfUnreadableText, -1},
        {R"({"groups":[]} // c)", TavricSemGroupsConfiguration::gcfUnreadableText, -1},
        {R"({"groups":[)", TavricSemGroupsConfiguration::gcfUnreadableText, -1},
        {"[]", TavricSemGroupsConfiguration::gcfNotAnObject, -1},
        {"5", TavricSemGroupsConfiguration::gcfNotAnObject, -1},
        {R"({"groups":{}})", TavricSemGroupsConfiguration::gcfGroupsNotAnArray, -1},
        {R"({"groups":7})", TavricSemGroupsConfiguration::gcfGroupsNotAnArray, -1},
        {R"({"groups":[{"type":1,"id":"a"},{"type":1,"id":"b"},{"type":1}]})",
         TavricSemGroupsConfiguration::gcfBadGroup, 2},
        {R"({"groups":[{"type":1,"id":"a"},{"type":"1","id":"b"}]})", TavricSemGroupsConfiguration::gcfBadGroup, 1},
        {R"({"groups":[5,{"type":1,"id":"a"}]})", TavricSemGroupsConfiguration::gcfBadGroup, 0},
    };
    for (const Case& c : cases)
    {
        TavricSemGroupsConfiguration document = withOneGroup();
        const char* shown = c.text ? c.text : "(null)";
        EXPECT_FALSE(document.deserialize(c.text)) << shown;
        // Fatal on purpose: the next check reads element 0, which must exist.
        ASSERT_EQ(document.groups.size(), 1u) << shown;
        EXPECT_EQ(document.groups[0].id, "before") << shown;
        EXPECT_EQ(document.failure, c.failure) << shown;
        EXPECT_EQ(document.failedGroupIndex, c.index) << shown;
    }
}
