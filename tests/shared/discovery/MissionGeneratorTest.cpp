/*
 * Checks that a mission follows from its pass phrase, group count and identity, and that no value
 * in it repeats. Most tests generate through one helper with the certificate and key from the test
 * data, then compare parsed documents with the run-dependent values removed. Others drive the
 * building blocks directly: the port sequence, the multicast address and the draws from the byte
 * pool. A subclass with a cheaper pool makes it practical to look for repeats over a thousand pass
 * phrases, and a known colliding phrase exercises the move to a second attempt.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "TavricTestPaths.h"
#include "shared/CryptoTestSupport.h"
#include "shared/LogLines.h"
#include "shared/RecordingLogger.h"
#include "shared/crypto/Crypto.h"
#include "shared/discovery/MissionGenerator.h"
#include "shared/util/Utils.h"

using Json = nlohmann::json;

namespace
{
    // A file that cannot be opened gives an empty string, so the failure shows up later, in the
    // test that uses the text.
    std::string dataFile(const char* name)
    {
        std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Read once and kept for the whole run, so the c_str() pointers handed to the generator stay
    // valid.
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

    // Uses a new generator with default bounds for each call, so no draw position or earlier draw
    // carries over between missions.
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
        // Runs once before the first test of the suite; if it fails, the tests that depend on the
        // crypto library do not run.
        static void SetUpTestSuite() { ASSERT_TRUE(Crypto::initialize(nullptr, nullptr)); }
    };

    // The first repeat in a mission of any value that must be its own ("" when there is none),
    // and the shape every group must have.
    std::string repeatIn(const Json& mission)
    {
        // The mission's own id goes in first, so a group that reuses it counts as a repeat too.
        std::set<std::string> ids{mission["id"].get<std::string>()};
        std::set<std::string> passwords, addresses;
        std::set<int> ports;
        for (const Json& group : mission["groups"])
        {
            const std::string id = group["id"].get<std::string>();
            if (!ids.insert(id).second)
                return "id " + id;
            if (!passwords.insert(group["cryptoPassword"].get<std::string>()).second)
                return "password of " + id;
            if (!addresses.insert(group["rx"]["address"].get<std::string>()).second)
                return "address of " + id;
            if (!ports.insert(group["rx"]["port"].get<int>()).second)
                return "port of " + id;
            // Both directions must carry the same address and port, and an id is 38 characters
            // without lower-case letters.
            if (group["rx"] != group["tx"] || id.size() != 38 ||
                id.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
                return "shape of " + id;
        }
        return "";
    }

    // Pools from SHA-256 in counter mode over the attempt's key: as varied as derived ones at a
    // small part of their cost, so that a thousand pass phrases take seconds rather than minutes.
    class QuickPoolGenerator : public MissionGenerator
    {
    protected:
        // Ignores the certificate and key, so callers may pass any text for them. Each step writes
        // a whole 32-byte digest at its offset, so kPoolLength has to be a multiple of 32 for the
        // last one to fit.
        bool derivePool(const std::string& poolKey, const char*, const char*, std::unique_ptr<uint8_t[]>& pool) override
        {
            pool = std::make_unique<uint8_t[]>(kPoolLength);
            for (size_t at = 0; at < kPoolLength; at += SHA256_DIGEST_LENGTH)
            {
                const std::string block = poolKey + "/" + std::to_string(at);
                SHA256(reinterpret_cast<const unsigned char*>(block.data()), block.size(), pool.get() + at);
            }
            return true;
        }
    };

    // The upper-case hex SHA-256 of the pool that attempt `attempt` of the pass phrase derives.
    std::string poolHashOfAttempt(const std::string& passphrase, uint64_t attempt)
    {
        // The attempt number is appended as eight bytes, lowest first: attempt 2 adds a 2 and
        // seven zeros. The hex text of the hash, not its raw bytes, is the key for the pool. This
        // has to match the generator's own derivation, or the comparison of fieldHash fails.
        std::string keyed = passphrase;
        for (int i = 0; i < 8; ++i)
            keyed.push_back(static_cast<char>(attempt >> (8 * i)));
        const std::string poolKey = Utils::sha256Hex(keyed);
        uint8_t* pool = nullptr;
        EXPECT_TRUE(Crypto::createRandomBytesFromPassphrase(reinterpret_cast<const uint8_t*>(poolKey.data()),
                                                            poolKey.size(), MissionGenerator::kPoolLength, &pool,
                                                            certificate().c_str(), key().c_str()));
        // The crypto call hands over an array that the caller must free; the owner releases it on
        // return.
        const std::unique_ptr<uint8_t[]> owned(pool);
        return Utils::sha256Hex(std::string(reinterpret_cast<const char*>(pool), MissionGenerator::kPoolLength));
    }
}

TEST_F(MissionGeneratorTest, GoldenMission)
{
    const std::string text = generate("correct horse battery staple", 3, "relay.example", "Exercise");
    ASSERT_FALSE(text.empty());
    // Any change to the derivation or to the order of draws shows up here, as existing pass
    // phrases would then give different missions. Parsed documents compare without regard to
    // layout, so the indentation is checked on the text below.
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
    // With the name and the relay addresses put back, the rest must be equal: ids, passwords,
    // addresses and ports do not depend on those two arguments.
    renamed["name"] = "One";
    for (Json& group : renamed["groups"])
        group["nexhubs"][0]["host"]["address"] = "relay.example";
    EXPECT_EQ(base, renamed);

    // An empty relay host leaves the "nexhubs" entry out altogether, without disturbing the ids.
    const Json noRelay = comparable(generate("phrase", 2, "", "One"));
    for (const Json& group : noRelay["groups"])
        EXPECT_FALSE(group.contains("nexhubs"));
    EXPECT_EQ(base["groups"][1]["id"], noRelay["groups"][1]["id"]);
    // A change in the case of one letter of the pass phrase is enough to change the ids.
    EXPECT_NE(base["groups"][1]["id"], comparable(generate("Phrase", 2, "relay.example", "One"))["groups"][1]["id"]);
}

TEST_F(MissionGeneratorTest, AnotherIdentityGivesAnotherMission)
{
    // The same pass phrase under a different certificate and key must not lead to the same mission
    // id.
    CryptoTest::Issued other;
    CryptoTest::issue(other, CryptoTest::makeEcKey(), "/CN=other", nullptr, false);
    MissionGenerator generator;
    const Json mission = comparable(
        generator.generateMission("phrase", 1, nullptr, nullptr, other.certificatePem.c_str(), other.keyPem.c_str()));
    EXPECT_NE(comparable(generate("phrase", 1))["id"], mission["id"]);
}

TEST_F(MissionGeneratorTest, CountsAndRefusals)
{
    // Counts below one are not refused: the mission then holds just the one group that is added to
    // those asked for, with type 2 and an odd port.
    for (const int count : {0, -1})
    {
        const Json mission = Json::parse(generate("phrase", count));
        ASSERT_EQ(1u, mission["groups"].size());
        EXPECT_EQ(2, mission["groups"][0]["type"]);
        EXPECT_EQ(1, mission["groups"][0]["rx"]["port"].get<int>() % 2);
    }
    // Declared after the calls that succeed, so the three error lines counted below belong to the
    // three refusals: a count above the limit, a name with a byte that UTF-8 does not use, and a
    // host that ends in the middle of a UTF-8 character.
    RecordingLogger logger;
    EXPECT_EQ("", generate("phrase", 5000));
    EXPECT_EQ("", generate("phrase", 1, nullptr, "bad \xff name"));
    EXPECT_EQ("", generate("phrase", 1, "host\xc3", nullptr));
    EXPECT_EQ(3u, findLines(logger, "E/MissionGenerator").size());
    MissionGenerator generator;
    // An identity that cannot be parsed also ends in an empty string instead of a mission.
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
    // The next port is the nearest higher one of the wanted parity: 20001 to even gives 20002, and
    // 20002 to even gives 20004. A result below 7000 or above 60001 starts again at 13333 for odd
    // or 13334 for even. So 6998 to odd would be 6999 and gives 13333, and 65535 to odd must not
    // wrap round in 16 bits.
    const Case cases[] = {
        {20000, true, 20001},  {20001, false, 20002}, {20002, false, 20004}, {59999, true, 60001},
        {60001, false, 13334}, {59998, false, 60000}, {60000, false, 13334}, {6998, true, 13333},
        {6999, true, 7001},    {6999, false, 7000},   {0, false, 13334},     {65535, true, 13333},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.next, MissionGenerator::nextPort(c.last, c.odd)) << c.last << (c.odd ? " odd" : " even");

    // The three bytes become the last three parts of the address. A 0 or 255 is replaced according
    // to its place, by 1, 2 or 3, so this input gives 239.1.2.3.
    const uint8_t extremes[3] = {0, 255, 0};
    EXPECT_EQ("239.1.2.3", MissionGenerator::multicastAddress(extremes));
}

TEST_F(MissionGeneratorTest, DrawsWrapAndRefuseRepeatedLeadingBytes)
{
    MissionGenerator generator;
    // Every byte differs, so the drawn values show which positions they were read from.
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
    // Both bytes were part of the first draw, 1 2 3, yet they are accepted: a draw is compared
    // from its start, not byte by byte.
    EXPECT_EQ((std::vector<uint8_t>{2, 3}), std::vector<uint8_t>(pair, pair + 2));

    // Each refusal moves the start on by one, wrapping at the end of the pool.
    uint8_t twoValues[4] = {9, 9, 9, 5};
    // Loading a pool also puts the position back to the start; otherwise the next draw would begin
    // at position 3.
    generator.loadPool(twoValues, sizeof(twoValues));
    generator.generateRandomBytes(pair, 2); // 9 9
    generator.generateRandomBytes(pair, 2); // 9 5 from position 2
    EXPECT_EQ((std::vector<uint8_t>{9, 5}), std::vector<uint8_t>(pair, pair + 2));
    generator.generateRandomBytes(pair, 2); // refused: 9 9 at 0 and 1, 9 5 at 2
    // Position 3 is the one start left that gives something new: 5 there, then 9 from the
    // beginning of the ring.
    EXPECT_EQ((std::vector<uint8_t>{5, 9}), std::vector<uint8_t>(pair, pair + 2));
}

TEST_F(MissionGeneratorTest, MissionsNeverRepeatAValue)
{
    // Uses the real pool derivation, which the larger run below replaces, so few pass phrases have
    // to do.
    for (int i = 0; i < 4; ++i)
    {
        const Json mission = Json::parse(generate(("phrase " + std::to_string(i)).c_str(), 150));
        EXPECT_EQ("", repeatIn(mission)) << i;
    }
}

TEST_F(MissionGeneratorTest, AThousandPassPhrasesGiveAThousandMissionsWithoutARepeatedValue)
{
    std::set<std::string> missionIds;
    for (int i = 0; i < 1000; ++i)
    {
        SCOPED_TRACE(i);
        // Mostly small missions, and every hundredth one past the 320 or so groups at which the
        // draws wrap round the pool.
        const int groups = i % 100 == 99 ? 400 : i % 50;
        QuickPoolGenerator generator;
        const std::string text =
            generator.generateMission(("pass phrase " + std::to_string(i)).c_str(), groups, nullptr, nullptr, "c", "k");
        ASSERT_FALSE(text.empty());
        const Json mission = Json::parse(text);
        // The document holds one group more than was asked for, so a request for 0 gives 1 and one
        // for 400 gives 401.
        ASSERT_EQ(static_cast<size_t>(groups) + 1, mission["groups"].size());
        EXPECT_EQ("", repeatIn(mission));
        // Compares across pass phrases, where repeatIn looks within a single mission.
        EXPECT_TRUE(missionIds.insert(mission["id"].get<std::string>()).second);
    }
}

TEST_F(MissionGeneratorTest, AnAttemptThatRepeatsAValueGivesWayToTheNext)
{
    // With the test identity, attempt 1 of this pass phrase gives two of 1000 groups one address
    // (a drawn 0 or 255 stands for 1, 2 or 3); attempt 2 repeats nothing.
    const std::string phrase = "second attempt 322";
    RecordingLogger logger;
    // The arguments are the most groups allowed and the most attempts made. With one attempt the
    // collision cannot be got round, so the result is empty and one error line is logged.
    MissionGenerator oneAttempt(1000, 1);
    EXPECT_EQ("",
              oneAttempt.generateMission(phrase.c_str(), 1000, nullptr, nullptr, certificate().c_str(), key().c_str()));
    EXPECT_EQ(1u,
              findLines(logger, "E/MissionGenerator", "no mission without repeated values after 1 attempts").size());

    // The default generator has attempts to spare and returns a mission for the same phrase.
    const Json mission = Json::parse(generate(phrase.c_str(), 1000));
    EXPECT_EQ("", repeatIn(mission));
    // Accepted on attempt 2: its pool is the one derived from the pass phrase and the counter 2.
    EXPECT_EQ(poolHashOfAttempt(phrase, 2), mission["generator"]["fieldHash"]);
    EXPECT_NE(poolHashOfAttempt(phrase, 1), mission["generator"]["fieldHash"]);
}

TEST_F(MissionGeneratorTest, BoundsAreTheGeneratorsOwn)
{
    RecordingLogger logger;
    MissionGenerator small(3, 100);
    EXPECT_EQ("", small.generateMission("phrase", 4, nullptr, nullptr, certificate().c_str(), key().c_str()));
    // The limit applies to the groups asked for, not to the total: 4 is refused, while 3 passes
    // below although that mission holds 4 groups with the added one.
    EXPECT_EQ(1u, findLines(logger, "E/MissionGenerator", "refusing a mission of 4 groups: at most 3").size());
    // The bounds decide just whether a mission is made. Within them the content equals that of a
    // generator with default bounds.
    EXPECT_EQ(comparable(generate("phrase", 3)),
              comparable(small.generateMission("phrase", 3, nullptr, nullptr, certificate().c_str(), key().c_str())));
}
