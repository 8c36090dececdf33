#include "configuration/base/JsonNesting.h"

#include <gtest/gtest.h>

#include <string>

#include "configuration/base/JsonTextSafety.h"
#include "configuration/group/Group.h"
#include "configuration/policy/EnginePolicy.h"

using namespace ConfigurationObjects;

namespace
{
    std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

    std::string nestedObjects(size_t depth)
    {
        std::string text;
        for (size_t i = 0; i < depth; ++i)
            text += "{\"a\":";
        text += "1";
        return text + std::string(depth, '}');
    }
}

TEST(JsonNestingTest, LimitCountsArraysAndObjectsOutsideStrings)
{
    const std::string deepInString = "[\"" + std::string(200, '[') + "\"]";
    const std::string escapedQuote = "[\"\\\"" + std::string(200, '{') + "\"]";
    struct Case
    {
        std::string text;
        bool within;
    };
    const Case cases[] = {
        {nestedArrays(kMaxJsonNesting), true},
        {nestedArrays(kMaxJsonNesting + 1), false},
        {nestedObjects(kMaxJsonNesting), true},
        {nestedObjects(kMaxJsonNesting + 1), false},
        {"[" + nestedObjects(kMaxJsonNesting) + "]", false},
        // Siblings do not add up.
        {"[" + nestedArrays(kMaxJsonNesting - 1) + "," + nestedArrays(kMaxJsonNesting - 1) + "]", true},
        {deepInString, true},
        {escapedQuote, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(jsonNestingWithinLimit(c.text), c.within);
        EXPECT_EQ(parseJsonOrDiscarded(c.text).is_discarded(), !c.within);
        if (c.within)
            EXPECT_NO_THROW(parseJson(c.text));
        else
            EXPECT_THROW(parseJson(c.text), Json::parse_error);
    }
}

TEST(JsonNestingTest, ParseStaysStrict)
{
    EXPECT_THROW(parseJson("[1] // comment"), Json::parse_error);
    EXPECT_TRUE(parseJsonOrDiscarded("{").is_discarded());
    EXPECT_EQ(parseJson(R"({"a":[1,2]})")["a"][1], 2);
}

// A free value kept by the model is copied recursively: a deep one used to overflow the stack.
TEST(JsonNestingTest, DeepFreeValuesAreRefusedBeforeAnyCopy)
{
    const std::string deep = nestedArrays(20000);

    Group group;
    EXPECT_FALSE(group.deserialize(("{\"type\":1,\"id\":\"g\",\"_attached\":" + deep + "}").c_str()));

    EnginePolicy policy;
    const std::string policyText = "{\"externalCodecs\":[{\"configuration\":" + deep + "}]}";
    EXPECT_FALSE(policy.deserialize(policyText.c_str()));

    const std::string why = describeUnparsableJson(policyText.c_str());
    EXPECT_NE(why.find("nested deeper than 64 levels"), std::string::npos) << why;
    EXPECT_EQ(redactSecrets(policyText.c_str()).rfind("<unparsable text of ", 0), 0u);
}
