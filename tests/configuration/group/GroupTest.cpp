#include "configuration/group/Group.h"
#include "TavricTestPaths.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace ConfigurationObjects;

namespace
{
    Json parsed(const std::string& text) { return Json::parse(text); }
}

TEST(GroupTest, RefusedTexts)
{
    const char* texts[] = {
        nullptr,
        "",
        R"({"type":1,"id":"g" /* comment */})",
        R"({"type":1,"id":)",
        R"({"id":"g"})",
        R"({"type":1})",
        R"({"type":"2","id":"g"})",
        R"({"type":true,"id":"g"})",
        R"({"type":1,"id":5})",
        R"([])",
        R"([{"type":1,"id":"g"}])",
    };
    for (const char* text : texts)
    {
        Group group;
        EXPECT_FALSE(group.deserialize(text)) << (text ? text : "(null)");
    }
}

TEST(GroupTest, RefusedParseLeavesObjectUntouched)
{
    Group group;
    ASSERT_TRUE(group.deserialize(R"({"type":1,"id":"kept","name":"n","maxRxSecs":4})"));
    const std::string before = group.serialize(-1);
    for (const char* text : {static_cast<const char*>(nullptr), "", "{\"type\":1,", "{\"type\":1}//x"})
    {
        EXPECT_FALSE(group.deserialize(text));
        EXPECT_EQ(group.serialize(-1), before);
    }
}

TEST(GroupTest, TypeConversions)
{
    struct Case
    {
        const char* type;
        uint32_t expected;
    };
    for (const Case& c : {Case{"-1", 4294967295u}, Case{"-2.9", 4294967294u}, Case{"2.9", 2u}, Case{"3", 3u}})
    {
        Group group;
        const std::string text = std::string(R"({"type":)") + c.type + R"(,"id":"g"})";
        ASSERT_TRUE(group.deserialize(text.c_str())) << c.type;
        EXPECT_EQ(static_cast<uint32_t>(group.type), c.expected) << c.type;
    }
}

TEST(GroupTest, OptionalKeysTakeTheirRules)
{
    Group group;
    ASSERT_TRUE(group.deserialize(R"({"type":1,"id":"g","name":5,"maxRxSecs":"9","blockAdvertising":1,
        "blobRtpPayloadType":70000,"multicastFailoverSecs":true,"stickyTidHangSecs":7.8,
        "inboundAliasGenerationPolicy":true,"securityLevel":-1,"specializerAffinities":[1,true,65537],
        "presenceGroupAffinities":["a",5]})"));
    EXPECT_EQ(group.name, "");
    EXPECT_EQ(group.maxRxSecs, 0);
    EXPECT_FALSE(group.blockAdvertising);
    EXPECT_EQ(group.blobRtpPayloadType, 4464);
    EXPECT_EQ(group.multicastFailoverSecs, 1);
    EXPECT_EQ(group.stickyTidHangSecs, 7);
    EXPECT_EQ(group.inboundAliasGenerationPolicy, 0u);
    EXPECT_EQ(group.securityLevel, UINT32_MAX);
    EXPECT_EQ(group.specializerAffinities, (std::vector<uint16_t>{1, 1, 1}));
    EXPECT_TRUE(group.presenceGroupAffinities.empty());

    ASSERT_TRUE(group.deserialize(R"({"type":1,"id":"g","blobRtpPayloadType":"70"})"));
    EXPECT_EQ(group.blobRtpPayloadType, 66);
}

TEST(GroupTest, BadNestedValuesStillRead)
{
    Group group;
    ASSERT_TRUE(group.deserialize(R"({"type":1,"id":"g",
        "nexhubs":[{"host":{"address":"a","port":1}},{"certificate":"x"}],
        "priorityTranslation":{"priority":4},"ignoreSources":{"nodeId":"x"}})"));
    EXPECT_TRUE(group.nexhubs.empty());
    EXPECT_EQ(group.priorityTranslation.priority, 0);
    EXPECT_TRUE(group.ignoreSources.empty());
}

TEST(GroupTest, DefaultGroupWrites46KeysInOrder)
{
    Group group;
    const std::string text = group.serialize(-1);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const Json j = parsed(text);
    ASSERT_EQ(j.size(), 46u);
    EXPECT_EQ(j.at("type"), 0);
    EXPECT_TRUE(j.at("type").is_number_unsigned());
    EXPECT_FALSE(j.contains("rtpProfile"));
    EXPECT_FALSE(j.contains("nexhubs"));
    EXPECT_FALSE(j.contains("nexhubCluster"));
    EXPECT_FALSE(j.contains("_attached"));

    std::string previous;
    for (const auto& item : j.items())
    {
        EXPECT_LT(previous, item.key());
        previous = item.key();
    }
    EXPECT_EQ(text.rfind(R"({"alias":"","allowLoopback":false,"anonymousAlias":"",)", 0), 0u);
}

TEST(GroupTest, RtpProfileWrittenOnlyWhenReadOrDocumenting)
{
    Group group;
    ASSERT_TRUE(group.deserialize(R"({"type":1,"id":"g"})"));
    EXPECT_FALSE(parsed(group.serialize(-1)).contains("rtpProfile"));

    ASSERT_TRUE(group.deserialize(R"({"type":1,"id":"g","rtpProfile":{}})"));
    EXPECT_TRUE(group.hasRtpProfile);
    EXPECT_TRUE(parsed(group.serialize(-1)).contains("rtpProfile"));

    Group documenting;
    documenting.initForDocumenting();
    EXPECT_TRUE(parsed(documenting.serialize(-1)).contains("rtpProfile"));
}

TEST(GroupTest, AttachedValueWrittenWhenNotNullAndKeptWhenAbsent)
{
    Group group;
    ASSERT_TRUE(group.deserialize(R"({"type":1,"id":"g","_attached":null})"));
    EXPECT_FALSE(parsed(group.serialize(-1)).contains("_attached"));

    ASSERT_TRUE(group.deserialize(R"({"type":1,"id":"g","_attached":[1,{"a":"b"}]})"));
    EXPECT_EQ(parsed(group.serialize(-1)).at("_attached"), parsed(R"([1,{"a":"b"}])"));

    ASSERT_TRUE(group.deserialize(R"({"type":1,"id":"h"})"));
    EXPECT_EQ(group._attached, parsed(R"([1,{"a":"b"}])"));
}

TEST(GroupTest, RelayListsWrittenByCondition)
{
    Nexhub relay;
    relay.host.address = "relay.example";
    relay.host.port = 443;

    struct Case
    {
        bool inList;
        bool inCluster;
        bool documenting;
        bool writesNexhubs;
        bool writesCluster;
    };
    const Case cases[] = {
        {true, true, false, false, true},    {true, false, false, true, false}, {false, true, false, false, true},
        {false, false, false, false, false}, {false, false, true, true, true},
    };
    for (const Case& c : cases)
    {
        Group group;
        if (c.inList)
        {
            group.nexhubs.push_back(relay);
        }
        if (c.inCluster)
        {
            group.nexhubCluster.nexhubs.push_back(relay);
        }
        if (c.documenting)
        {
            group.initForDocumenting();
        }
        const Json j = parsed(group.serialize(-1));
        EXPECT_EQ(j.contains("nexhubs"), c.writesNexhubs);
        EXPECT_EQ(j.contains("nexhubCluster"), c.writesCluster);
        if (c.documenting)
        {
            EXPECT_EQ(j.at("nexhubs"), Json::array());
        }
    }
}

TEST(GroupTest, InvalidUtf8GivesEmptyObjectText)
{
    Group group;
    group.name = "caf\xC3";
    EXPECT_EQ(group.serialize(-1), "{}");
    EXPECT_EQ(group.serializeForLog(), "{}");
}

TEST(GroupTest, LogTextRedactsSecretsAndKeepsTheRest)
{
    Group group;
    group.id = "g1";
    group.cryptoPassword = "hunter2";
    Nexhub relay;
    relay.host.address = "relay.example";
    relay.certificateKey = "@keyref";
    relay.certificate = "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n"
                        "-----BEGIN PRIVATE KEY-----\nMII\n-----END PRIVATE KEY-----\n";
    group.nexhubs.push_back(relay);

    const std::string log = group.serializeForLog();
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("@keyref"), std::string::npos);
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
    const Json j = parsed(log);
    EXPECT_EQ(j.at("cryptoPassword"), "<redacted>");
    EXPECT_EQ(j.at("nexhubs")[0].at("certificateKey"), "<redacted>");
    EXPECT_EQ(j.at("id"), "g1");

    // The programming interface still gets everything.
    const Json full = parsed(group.serialize(-1));
    EXPECT_EQ(full.at("cryptoPassword"), "hunter2");
    EXPECT_EQ(full.at("nexhubs")[0].at("certificateKey"), "@keyref");

    Group open;
    EXPECT_EQ(parsed(open.serializeForLog()).at("cryptoPassword"), "");
}

TEST(GroupTest, CopiesCarryReadStateAndDocumentingFlag)
{
    Group group;
    ASSERT_TRUE(group.deserialize(R"({"type":2,"id":"g","rtpProfile":{},"_attached":7})"));
    group.initForDocumenting();
    const Group copy = group;
    EXPECT_TRUE(copy.hasRtpProfile);
    EXPECT_TRUE(copy.isDocumenting());
    EXPECT_EQ(copy._attached, 7);
    EXPECT_EQ(copy.serialize(-1), group.serialize(-1));
}

TEST(GroupTest, FixtureCorpusRoundTripsByteForByte)
{
    const std::filesystem::path dir = std::filesystem::path(TAVRIC_TEST_DATA_DIR) / "groups";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
    {
        if (entry.path().extension() != ".json")
        {
            continue;
        }
        std::ifstream in(entry.path());
        std::stringstream buffer;
        buffer << in.rdbuf();
        std::string text = buffer.str();
        while (!text.empty() && text.back() == '\n')
        {
            text.pop_back();
        }

        Group group;
        ASSERT_TRUE(group.deserialize(text.c_str())) << entry.path();
        EXPECT_EQ(group.serialize(-1), text) << entry.path();

        Group again;
        ASSERT_TRUE(again.deserialize(group.serialize(2).c_str())) << entry.path();
        EXPECT_EQ(again.serialize(-1), text) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 3);
}
