/*
 * Checks key derivation, digests, random numbers, key encoding and a bounded formatter. Known
 * answers come from a JSON file, parsed anew by each test that asks for it, or from digests
 * written into the tests; other tests compare two routes to the same result, or two runs that must
 * differ. Output pointers are often preset to junk, so that a refusal is seen to reset them. The
 * random source is replaced through a hook, which is either set back with null or set only in a
 * process that is expected to die.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "TavricTestPaths.h"
#include "shared/CryptoTestSupport.h"
#include "shared/base/SmartBuffer.h"
#include "shared/crypto/Crypto.h"
#include "shared/util/Utils.h"

using CryptoTest::fromHex;

namespace
{
    // Parsing a stream that failed to open throws, so a missing vector file fails the test instead
    // of comparing against nothing.
    nlohmann::json vectors()
    {
        std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/crypto_vectors.json");
        return nlohmann::json::parse(in);
    }

    // An empty vector stands for a failed derivation. On success the callee hands over an array
    // made with new[], which is copied and released here, so callers own nothing raw.
    std::vector<uint8_t> stream(const std::string& key, size_t count, const char* certificate = nullptr,
                                const char* privateKey = nullptr)
    {
        uint8_t* out = nullptr;
        if (!Crypto::createRandomBytesFromPassphrase(reinterpret_cast<const uint8_t*>(key.data()), key.size(), count,
                                                     &out, certificate, privateKey))
            return {};
        std::vector<uint8_t> bytes(out, out + count);
        delete[] out;
        return bytes;
    }

    // Follows the RAND_bytes convention, where only 1 means success, and leaves the buffer
    // unwritten.
    int failingRandom(unsigned char*, int) { return 0; }
}

TEST(CryptoDerivation, Pbkdf2MatchesIndependentVector)
{
    const auto v = vectors()["pbkdf2"];
    uint8_t* key = nullptr;
    ASSERT_TRUE(Crypto::aesKeyFromPasswordhexString(v["password"].get<std::string>().c_str(), &key));
    EXPECT_EQ(v["key"].get<std::string>(), Utils::bytesToHexString(key, 32));
    delete[] key;

    // The same password given as raw bytes must give the same key, which shows that the hex form
    // is decoded before derivation and not used as text.
    const auto password = fromHex(v["password"]);
    uint8_t direct[32];
    ASSERT_EQ(32u, Crypto::aesKeyFromPassword(password.data(), password.size(), direct));
    EXPECT_EQ(v["key"].get<std::string>(), Utils::bytesToHexString(direct, 32));
}

TEST(CryptoDerivation, HexPasswordRefusals)
{
    // "ABC" and "0A1" have an odd number of digits, "AG" has an even length but a character that
    // is not hex, and the empty text has nothing to derive from. The log message is the same for
    // all four.
    for (const char* text : {"", "ABC", "AG", "0A1"})
    {
        CryptoTest::LoggerScope log;
        // The junk value can become null only if the refusal writes to the output.
        uint8_t* key = reinterpret_cast<uint8_t*>(1);
        EXPECT_FALSE(Crypto::aesKeyFromPasswordhexString(text, &key)) << text;
        EXPECT_EQ(nullptr, key);
        EXPECT_TRUE(log.logger.saw("crypto password size invalid")) << text;
    }
    uint8_t* key = nullptr;
    EXPECT_FALSE(Crypto::aesKeyFromPasswordhexString(nullptr, &key));
}

TEST(CryptoDerivation, SniffTest)
{
    // 512 digits stand for 256 bytes, the longest password accepted here; 514 digits make 257
    // bytes and fail. "XYZ1" has an even length and fails for its characters.
    EXPECT_TRUE(Crypto::doesCryptoPasswordPassSniffTest(std::string(512, 'A').c_str()));
    EXPECT_FALSE(Crypto::doesCryptoPasswordPassSniffTest(std::string(514, 'A').c_str()));
    EXPECT_FALSE(Crypto::doesCryptoPasswordPassSniffTest("XYZ1"));
    EXPECT_FALSE(Crypto::doesCryptoPasswordPassSniffTest(nullptr));
}

TEST(CryptoDerivation, PassphraseStreamMatchesIndependentCode)
{
    const auto v = vectors()["passphrase"];
    // 4064 is just enough for the 64 bytes compared at offset 4000. Seven rounds end at 496 + 6 *
    // 512 = 3568 and the eighth at 4080, so those bytes lie wholly inside the eighth round.
    const auto bytes = stream(v["key"], 4064);
    ASSERT_EQ(4064u, bytes.size());
    EXPECT_EQ(v["first"].get<std::string>(), Utils::bytesToHexString(bytes.data(), 64));
    // Past the first round of 496 bytes and several rounds of 512.
    EXPECT_EQ(v["at4000"].get<std::string>(), Utils::bytesToHexString(bytes.data() + 4000, 64));
    // These two check the vector file, not the derivation: the offsets above are well chosen only
    // while the file was made with these round sizes.
    EXPECT_EQ(496, v["sizes"][0].get<int>());
    EXPECT_EQ(512, v["sizes"][1].get<int>());
}

TEST(CryptoDerivation, PassphraseStreamIsDeterministicAndPrefixStable)
{
    // Each stream costs 25000 PBKDF2 rounds and more: the independent vector covers determinism.
    const auto a = stream("mission phrase", 100);
    // Asking for more bytes may only extend the stream. The 100 bytes end inside the first round,
    // while 3000 need several, so later rounds must not alter what came before.
    const auto longer = stream("mission phrase", 3000);
    ASSERT_EQ(100u, a.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), longer.begin()));
    EXPECT_NE(a, stream("other phrase", 100));

    // A count of zero is a refusal, not an empty success, and it too must set the output to null.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    EXPECT_FALSE(
        Crypto::createRandomBytesFromPassphrase(reinterpret_cast<const uint8_t*>("k"), 1, 0, &out, nullptr, nullptr));
    EXPECT_EQ(nullptr, out);
}

TEST(CryptoDerivation, CertificateAndKeyChangeTheStream)
{
    CryptoTest::Issued issued;
    CryptoTest::issue(issued, CryptoTest::makeEcKey(), "/CN=mission", nullptr, false);
    const auto plain = stream("phrase", 64);
    const auto withCert = stream("phrase", 64, issued.certificatePem.c_str(), issued.keyPem.c_str());
    // Checked before the comparison, because an empty result from a failed derivation would also
    // differ from the plain stream.
    ASSERT_EQ(64u, withCert.size());
    EXPECT_NE(plain, withCert);
    // A certificate that does not load fails the derivation.
    EXPECT_TRUE(stream("phrase", 64, "not a certificate", issued.keyPem.c_str()).empty());
}

TEST(CryptoDigest, Md5OfAbc)
{
    EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", Crypto::md5Digest(reinterpret_cast<const uint8_t*>("abc"), 3));
    // A null pointer with length 0 is valid input and gives the digest of no bytes, not the empty
    // string of a failure.
    EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", Crypto::md5Digest(nullptr, 0));
    // 1000 bytes fill fifteen MD5 blocks of 64 and leave 40, so both whole blocks and a padded
    // tail are hashed.
    const std::string longer(1000, 'a');
    EXPECT_EQ("CABE45DCC9AE5B66BA86600CCA6B8BA8",
              Crypto::md5Digest(reinterpret_cast<const uint8_t*>(longer.data()), longer.size()));
}

TEST(CryptoDigest, FileDigestAndFailingRead)
{
    CryptoTest::TempDir dir;
    const std::string content(5000, 'z');
    const std::string path = dir.write("data.bin", content);
    EXPECT_EQ(Utils::sha256Hex(content), Crypto::fileDigest(path.c_str()));
    EXPECT_EQ("", Crypto::fileDigest(dir.file("missing").c_str()));
    // A directory opens but every read fails: never the digest of an empty file.
    EXPECT_EQ("", Crypto::fileDigest(dir.path().c_str()));
}

TEST(CryptoDigest, DigesterLifecycle)
{
    // The digest can be read only after open, add and finalize. Feeding "ab" and then "c" must
    // give the SHA-256 of "abc", so the split between calls has no effect.
    Crypto::Digester digester;
    EXPECT_EQ("", digester.getDigestHexString());
    ASSERT_TRUE(digester.open());
    ASSERT_TRUE(digester.add(reinterpret_cast<const uint8_t*>("ab"), 2));
    ASSERT_TRUE(digester.add(reinterpret_cast<const uint8_t*>("c"), 1));
    ASSERT_TRUE(digester.finalize());
    EXPECT_EQ(32u, digester.getDigestSize());
    EXPECT_EQ("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", digester.getDigestHexString());
    digester.close();
    EXPECT_FALSE(digester.add(reinterpret_cast<const uint8_t*>("c"), 1));

    uint8_t sha1[20];
    Crypto::generateSHA1(reinterpret_cast<const uint8_t*>("abc"), 3, sha1);
    EXPECT_EQ("A9993E364706816ABA3E25717850C26C9CD0D89D", Utils::bytesToHexString(sha1, 20));
}

TEST(CryptoRandomDeathTest, FailedDrawAbortsInsteadOfReturningZero)
{
    // In this style the child runs the test program afresh instead of continuing from a bare fork,
    // so threads of the parent do no harm. The hook is set only in the child, and the empty
    // pattern accepts any output: only the death counts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Crypto::TestHooks::setRandBytes(failingRandom);
            Crypto::random32();
        },
        "");
    EXPECT_DEATH(
        {
            Crypto::TestHooks::setRandBytes(failingRandom);
            Crypto::random16();
        },
        "");
}

// Random numbers and IVs are drawn in bulk ahead of use; a forked child must not hand out the
// bytes its parent will.
TEST(CryptoRandom, ForkedChildNeverRepeatsItsParentsDraws)
{
    // Without this draw the block could still be empty at the fork; each process would then fill
    // its own, and the test would pass without checking anything.
    Crypto::random64(); // the calling thread's block is filled now
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    const pid_t child = fork();
    if (child == 0)
    {
        uint64_t drawn[4];
        for (uint64_t& value : drawn)
            value = Crypto::random64();
        // _exit keeps the child from running the parent's exit handlers and the rest of the test
        // program.
        _exit(write(results[1], drawn, sizeof(drawn)) == static_cast<ssize_t>(sizeof(drawn)) ? 0 : 1);
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read
    // return end of file instead of blocking forever.
    close(results[1]);
    uint64_t parent[4];
    for (uint64_t& value : parent)
        value = Crypto::random64();
    uint64_t fromChild[4] = {};
    ASSERT_EQ(read(results[0], fromChild, sizeof(fromChild)), static_cast<ssize_t>(sizeof(fromChild)));
    close(results[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_NE(std::memcmp(parent, fromChild, sizeof(parent)), 0);
}

TEST(CryptoRandom, DrawsOnManyThreadsAreNeverRepeated)
{
    constexpr int kThreads = 4;
    constexpr int kDraws = 2000; // several refills of each thread's block
    std::vector<std::vector<uint64_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    // Each thread appends only to its own vector, so no lock is needed, and the outer vector never
    // grows, so the captured references stay valid.
    for (auto& mine : drawn)
    {
        threads.emplace_back([&mine] {
            for (int i = 0; i < kDraws; ++i)
                mine.push_back(Crypto::random64());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The set drops duplicates, so a single repeat among the 4 * 2000 draws leaves fewer than
    // 8000. A chance repeat of 64-bit values is far too rare to matter.
    std::set<uint64_t> distinct;
    for (const auto& mine : drawn)
        distinct.insert(mine.begin(), mine.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kDraws));
}

TEST(CryptoRandom, RandomBytesFailureIsReported)
{
    Crypto::TestHooks::setRandBytes(failingRandom);
    uint8_t buffer[4];
    EXPECT_NE(1, Crypto::randomBytes(buffer, sizeof(buffer)));
    // Null brings back the real source. Later tests in this process need it, and the next draw
    // shows that it works.
    Crypto::TestHooks::setRandBytes(nullptr);
    EXPECT_EQ(1, Crypto::randomBytes(buffer, sizeof(buffer)));
}

TEST(CryptoRandom, UtilsRandomBytesNeverGives255)
{
    // Uniform bytes would hold 255 about 78 times in 20000 (20000 / 256), so finding none cannot
    // be luck.
    std::vector<uint8_t> bytes(20000);
    Utils::randomBytes(bytes.data(), bytes.size());
    EXPECT_EQ(bytes.end(), std::find(bytes.begin(), bytes.end(), 255));
}

TEST(CryptoKeys, KeyPairDerRoundTrip)
{
    SmartBuffer<unsigned char> publicKey, privateKey;
    EVP_PKEY* key = Crypto::createKeyPair(&publicKey, &privateKey);
    ASSERT_NE(nullptr, key);
    ASSERT_GT(publicKey.length, 0u);
    ASSERT_GT(privateKey.length, 0u);
    EVP_PKEY* parsed = Crypto::publicKeyFromRawBuffer(publicKey.data, publicKey.length);
    ASSERT_NE(nullptr, parsed);
    // EVP_PKEY_eq returns 0 for different keys and a negative value when it cannot compare them,
    // so the result is tested against 1 and not for being nonzero.
    EXPECT_EQ(1, EVP_PKEY_eq(key, parsed));
    EXPECT_EQ(2048, EVP_PKEY_get_bits(parsed));
    EVP_PKEY_free(parsed);
    EVP_PKEY_free(key);
    // Three bytes cannot hold a whole DER key, so the parse must fail with null.
    EXPECT_EQ(nullptr, Crypto::publicKeyFromRawBuffer(privateKey.data, 3));
}

TEST(CryptoPlatformStr, SprintfSCutsAndReports)
{
    char buffer[4];
    // Four bytes hold three characters and the terminator. A cut text returns -1, unlike snprintf,
    // which would return the full length of 10.
    EXPECT_EQ(-1, zqv_platform_str::sprintf_s(buffer, sizeof(buffer), "%s", "0123456789"));
    EXPECT_STREQ("012", buffer);
    EXPECT_EQ(2, zqv_platform_str::sprintf_s(buffer, sizeof(buffer), "%d", 42));
    EXPECT_EQ(-1, zqv_platform_str::sprintf_s(nullptr, 4, "x"));
}
