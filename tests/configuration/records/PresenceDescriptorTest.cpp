/*
 * Checks how a presence record is read from JSON text and written back, by comparing either its
 * fields or the parsed output. Several cases reuse one object, which also shows that a successful
 * read replaces earlier values and does not merge with them. A section that lacks its essential
 * values is written as null, while a refused text changes nothing. serialize(-1) gives compact
 * text on one line, so whole strings can be compared.
 */
#include "configuration/records/PresenceDescriptor.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;

TEST(PresenceDescriptorTest, EmptyObjectWritesNullsAndNoSelf)
{
    PresenceDescriptor descriptor;
    ASSERT_TRUE(descriptor.deserialize("{}"));
    // Keys come out in alphabetical order, which makes an exact comparison possible. self is left
    // out entirely, while the unset sections stay visible as null.
    EXPECT_EQ(descriptor.serialize(-1),
              R"({"announceOnReceive":false,"comment":"","connectivity":null,"custom":"","disposition":0,)"
              R"("groupAliases":[],"identity":{"avatar":"","displayName":"","nodeId":"","userId":""},)"
              R"("location":null,"nextUpdate":0,"power":null,"ts":0})");
}

TEST(PresenceDescriptorTest, RefusedTextLeavesObjectUntouched)
{
    PresenceDescriptor descriptor;
    descriptor.comment = "kept";
    // The refused texts are a null pointer, empty text, JSON that breaks off after a key, and a
    // complete object followed by a comment. They share one object, so the comment must survive
    // the whole series.
    for (const char* text : {static_cast<const char*>(nullptr), "", "{\"ts\":", "{} /**/"})
    {
        EXPECT_FALSE(descriptor.deserialize(text));
        EXPECT_EQ(descriptor.comment, "kept");
    }
    // Valid JSON that is not an object still counts as a successful read. It has no keys to offer,
    // so the comment goes back to its default.
    EXPECT_TRUE(descriptor.deserialize("[1]"));
    EXPECT_EQ(descriptor.comment, "");
}

TEST(PresenceDescriptorTest, LocationWritesOnlyGivenValues)
{
    PresenceDescriptor descriptor;
    ASSERT_TRUE(descriptor.deserialize(R"({"location":{"latitude":10,"longitude":20}})"));
    EXPECT_EQ(Json::parse(descriptor.serialize(-1)).at("location").dump(), R"({"latitude":10.0,"longitude":20.0})");

    // A latitude of -999.999 counts as not given, and without it the whole location is written as
    // null, even though the other three values are there.
    ASSERT_TRUE(descriptor.deserialize(R"({"location":{"latitude":-999.999,"longitude":2,"altitude":3,"ts":4}})"));
    EXPECT_TRUE(Json::parse(descriptor.serialize(-1)).at("location").is_null());
}

TEST(PresenceDescriptorTest, LocationWithoutLongitudeKeepsWhatWasRead)
{
    PresenceDescriptor descriptor;
    // Reading a location stops at the missing longitude: ts 5 and latitude 1.5 have been taken by
    // then, altitude 3 has not. Members outside the location are still read, so the gap does not
    // fail the text.
    ASSERT_TRUE(descriptor.deserialize(
        R"({"location":{"ts":5,"latitude":1.5,"altitude":3},"custom":"after","announceOnReceive":true})"));
    EXPECT_EQ(descriptor.location.ts, 5u);
    EXPECT_DOUBLE_EQ(descriptor.location.latitude, 1.5);
    EXPECT_DOUBLE_EQ(descriptor.location.longitude, Location::NO_VALUE);
    EXPECT_DOUBLE_EQ(descriptor.location.altitude, Location::NO_VALUE);
    EXPECT_EQ(descriptor.custom, "after");
    EXPECT_TRUE(descriptor.announceOnReceive);

    // A JSON true is not taken as the number 1 here; the coordinate reads as NO_VALUE.
    ASSERT_TRUE(descriptor.deserialize(R"({"location":{"latitude":true,"longitude":2}})"));
    EXPECT_DOUBLE_EQ(descriptor.location.latitude, Location::NO_VALUE);
    ASSERT_TRUE(descriptor.deserialize(R"({"location":{"latitude":1,"longitude":2,"altitude":true}})"));
    EXPECT_DOUBLE_EQ(descriptor.location.altitude, Location::NO_VALUE);
}

TEST(PresenceDescriptorTest, PowerAndConnectivityNullRules)
{
    struct Case
    {
        const char* text;
        bool powerNull;
        bool connectivityNull;
    };
    // Power with level 0 is written as null although source and state are set, and level 3 makes
    // it appear. For connectivity the type decides: type 0 gives null despite strength 5.
    const Case cases[] = {
        {R"({"power":{"source":1,"state":2,"level":0}})", true, true},
        {R"({"power":{"source":1,"state":2,"level":3}})", false, true},
        {R"({"connectivity":{"type":0,"strength":5}})", true, true},
        {R"({"connectivity":{"type":true}})", true, false},
    };
    for (const Case& c : cases)
    {
        PresenceDescriptor descriptor;
        ASSERT_TRUE(descriptor.deserialize(c.text));
        const Json j = Json::parse(descriptor.serialize(-1));
        EXPECT_EQ(j.at("power").is_null(), c.powerNull) << c.text;
        EXPECT_EQ(j.at("connectivity").is_null(), c.connectivityNull) << c.text;
    }
}

TEST(PresenceDescriptorTest, GroupItemsAndSelf)
{
    PresenceDescriptor descriptor;
    // The item 5 is no object but keeps its place with default values, so the real group stays at
    // index 1. Its status is cut to 16 bits: 70000 - 65536 = 4464. A self of 1 is not a boolean
    // and reads as false.
    ASSERT_TRUE(descriptor.deserialize(R"({"groupAliases":[5,{"groupId":"g","status":70000}],"self":1})"));
    ASSERT_EQ(descriptor.groupAliases.size(), 2u);
    EXPECT_EQ(descriptor.groupAliases[0].groupId, "");
    EXPECT_EQ(descriptor.groupAliases[1].status, 4464);
    EXPECT_FALSE(descriptor.self);
    EXPECT_FALSE(Json::parse(descriptor.serialize(-1)).contains("self"));

    descriptor.self = true;
    EXPECT_EQ(Json::parse(descriptor.serialize(-1)).at("self"), true);

    ASSERT_TRUE(descriptor.deserialize(R"({"groupAliases":{"groupId":"g"}})"));
    EXPECT_TRUE(descriptor.groupAliases.empty());
}

TEST(PresenceDescriptorTest, InvalidUtf8InIdentityGivesEmptyObjectText)
{
    PresenceDescriptor descriptor;
    // These are the first two bytes of a three-byte UTF-8 sequence. JSON text cannot hold them,
    // and the failure costs the whole descriptor its text, not just the identity inside it.
    descriptor.identity.displayName = "\xE2\x82";
    EXPECT_EQ(descriptor.identity.serialize(-1), "{}");
    EXPECT_EQ(descriptor.serialize(-1), "{}");
}

TEST(PresenceDescriptorTest, DocumentingForm)
{
    PresenceDescriptor descriptor;
    descriptor.initForDocumenting();
    // Filling in the sample values does not leave the object in documenting mode. The sample has
    // no power that would be written, so that section is null as in an empty record.
    EXPECT_FALSE(descriptor.isDocumenting());
    const Json j = Json::parse(descriptor.serialize(-1));
    EXPECT_EQ(j.at("self"), true);
    EXPECT_EQ(j.at("ts"), 123);
    EXPECT_EQ(j.at("nextUpdate"), 0);
    EXPECT_EQ(j.at("groupAliases")[0].at("groupId"), "{123-456}");
    EXPECT_TRUE(j.at("power").is_null());
    EXPECT_EQ(j.at("connectivity").at("rating"), 3);
}

TEST(PresenceDescriptorTest, IdentityRoundTrip)
{
    Identity identity;
    // The number 5 is not converted to text, so userId stays empty. The ë is written back as it
    // is, without an escape sequence.
    ASSERT_TRUE(identity.deserialize(R"({"nodeId":"{AB}","userId":5,"displayName":"Zoë"})"));
    EXPECT_EQ(identity.userId, "");
    EXPECT_EQ(identity.serialize(-1), R"({"avatar":"","displayName":"Zoë","nodeId":"{AB}","userId":""})");
}
