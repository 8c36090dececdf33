#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "shared/CryptoTestSupport.h"
#include "shared/LogLines.h"
#include "shared/RecordingLogger.h"
#include "shared/crypto/Crypto.h"
#include "shared/discovery/MissionGenerator.h"

using Json = nlohmann::json;

namespace
{
    std::string dataFile(const char* name)
    {
        std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    const std::string& certificate()
    {
        static const std::string text = dataFile("mission-test.crt");
        return text;
    }

    const std::string& key()
    {
        static const std::string text = dataFile("mission-test.key");
        return text;
    }

    std::string generate(const char* passphrase, int count, const char* host = nullptr, const char* name = nullptr)
    {
        MissionGenerator generator;
        return generator.generateMission(passphrase, count, host, name, certificate().c_str(), key().c_str());
    }

    // The document without the two values that differ from run to run.
    Json comparable(const std::string& text)
    {
        Json mission = Json::parse(text);
        mission["meta"].erase("created");
        mission["generator"].erase("execMs");
        return mission;
    }

    class MissionGeneratorTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { ASSERT_TRUE(Crypto::initialize(nullptr, nullptr)); }
    };
}

TEST_F(MissionGeneratorTest, GoldenMission)
{
    const std::string text = generate("correct horse battery staple", 3, "relay.example", "Exercise");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(comparable(dataFile("mission-golden.json")), comparable(text));
    // Indented by 3, keys in byte order: "blockAdvertising" first and "type" last in each group.
    EXPECT_NE(std::string::npos, text.find("\n   \"description\""));
    const Json mission = Json::parse(text);
    for (const Json& group : mission["groups"])
    {
        EXPECT_EQ("blockAdvertising", group.begin().key());
        EXPECT_EQ("type", (--group.end()).key());
    }
    EXPECT_EQ(0u, mission["meta"]["created"].get<std::string>().find(
                      mission["meta"]["created"].get<std::string>().substr(0, 4)));
    EXPECT_NE(std::string::npos, mission["meta"]["created"].get<std::string>().find(".000Z"));
}

TEST_F(MissionGeneratorTest, OnlyTheNameAndRelayTextsFollowThoseArguments)
{
    const Json base = comparable(generate("phrase", 2, "relay.example", "One"));
    Json renamed = comparable(generate("phrase", 2, "other.example", nullptr));
    EXPECT_EQ("Sample Generated Mission", renamed["name"]);
    renamed["name"] = "One";
    for (Json& group : renamed["groups"])
        group["nexhubs"][0]["host"]["address"] = "relay.example";
    EXPECT_EQ(base, renamed);

    const Json noRelay = comparable(generate("phrase", 2, "", "One"));
    for (const Json& group : noRelay["groups"])
        EXPECT_FALSE(group.contains("nexhubs"));
    EXPECT_EQ(base["groups"][1]["id"], noRelay["groups"][1]["id"]);
    EXPECT_NE(base["groups"][1]["id"], comparable(generate("Phrase", 2, "relay.example", "One"))["groups"][1]["id"]);
}

TEST_F(MissionGeneratorTest, AnotherIdentityGivesAnotherMission)
{
    CryptoTest::Issued other;
    CryptoTest::issue(other, CryptoTest::makeEcKey(), "/CN=other", nullptr, false);
    MissionGenerator generator;
    const Json mission = comparable(
        generator.generateMission("phrase", 1, nullptr, nullptr, other.certificatePem.c_str(), other.keyPem.c_str()));
    EXPECT_NE(comparable(generate("phrase", 1))["id"], mission["id"]);
}

TEST_F(MissionGeneratorTest, CountsAndRefusals)
{
    for (const int count : {0, -1})
    {
        const Json mission = Json::parse(generate("phrase", count));
        ASSERT_EQ(1u, mission["groups"].size());
        EXPECT_EQ(2, mission["groups"][0]["type"]);
        EXPECT_EQ(1, mission["groups"][0]["rx"]["port"].get<int>() % 2);
    }
    RecordingLogger logger;
    EXPECT_EQ("", generate("phrase", 5000));
    EXPECT_EQ("", generate("phrase", 1, nullptr, "bad \xff name"));
    EXPECT_EQ("", generate("phrase", 1, "host\xc3", nullptr));
    EXPECT_EQ(3u, findLines(logger, "E/MissionGenerator").size());
    MissionGenerator generator;
    EXPECT_EQ("", generator.generateMission("phrase", 1, nullptr, nullptr, "not a certificate", "not a key"));
}

TEST_F(MissionGeneratorTest, PortsFollowTheSeed)
{
    struct Case
    {
        uint16_t last;
        bool odd;
        uint16_t next;
    };
    const Case cases[] = {
        {20000, true, 20001},  {20001, false, 20002}, {20002, false, 20004}, {59999, true, 60001},
        {60001, false, 13334}, {59998, false, 60000}, {60000, false, 13334}, {6998, true, 13333},
        {6999, true, 7001},    {6999, false, 7000},   {0, false, 13334},     {65535, true, 13333},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.next, MissionGenerator::nextPort(c.last, c.odd)) << c.last << (c.odd ? " odd" : " even");

    const uint8_t extremes[3] = {0, 255, 0};
    EXPECT_EQ("239.1.2.3", MissionGenerator::multicastAddress(extremes));
}

TEST_F(MissionGeneratorTest, DrawsWrapAndRefuseRepeatedLeadingBytes)
{
    MissionGenerator generator;
    uint8_t pool[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    generator.loadPool(pool, sizeof(pool));
    uint8_t drawn[3];
    generator.generateRandomBytes(drawn, 3);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), std::vector<uint8_t>(drawn, drawn + 3));
    generator.generateRandomBytes(drawn, 3);
    EXPECT_EQ((std::vector<uint8_t>{4, 5, 6}), std::vector<uint8_t>(drawn, drawn + 3));
    // From 7 on the ring: 7 8 1 is new.
    generator.generateRandomBytes(drawn, 3);
    EXPECT_EQ((std::vector<uint8_t>{7, 8, 1}), std::vector<uint8_t>(drawn, drawn + 3));
    // The ring read left the position at 1.
    uint8_t pair[2];
    generator.generateRandomBytes(pair, 2);
    EXPECT_EQ((std::vector<uint8_t>{2, 3}), std::vector<uint8_t>(pair, pair + 2));

    // Each refusal moves the start on by one, wrapping at the end of the pool.
    uint8_t twoValues[4] = {9, 9, 9, 5};
    generator.loadPool(twoValues, sizeof(twoValues));
    generator.generateRandomBytes(pair, 2); // 9 9
    generator.generateRandomBytes(pair, 2); // 9 5 from position 2
    EXPECT_EQ((std::vector<uint8_t>{9, 5}), std::vector<uint8_t>(pair, pair + 2));
    generator.generateRandomBytes(pair, 2); // refused: 9 9 at 0 and 1, 9 5 at 2
    EXPECT_EQ((std::vector<uint8_t>{5, 9}), std::vector<uint8_t>(pair, pair + 2));
}

TEST_F(MissionGeneratorTest, MissionsNeverRepeatAValue)
{
    for (int i = 0; i < 4; ++i)
    {
        const Json mission = Json::parse(generate(("phrase " + std::to_string(i)).c_str(), 150));
        std::set<std::string> ids{mission["id"].get<std::string>()};
        std::set<std::string> passwords, addresses;
        std::set<int> ports;
        for (const Json& group : mission["groups"])
        {
            EXPECT_TRUE(ids.insert(group["id"].get<std::string>()).second);
            EXPECT_TRUE(passwords.insert(group["cryptoPassword"].get<std::string>()).second);
            EXPECT_TRUE(addresses.insert(group["rx"]["address"].get<std::string>()).second);
            EXPECT_TRUE(ports.insert(group["rx"]["port"].get<int>()).second);
            EXPECT_EQ(group["rx"], group["tx"]);
            EXPECT_EQ(38u, group["id"].get<std::string>().size());
            EXPECT_EQ(group["id"].get<std::string>(), [&] {
                std::string upper = group["id"].get<std::string>();
                for (char& c : upper)
                    c = static_cast<char>(toupper(c));
                return upper;
            }());
        }
    }
}
