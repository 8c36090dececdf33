/*
 * Checks how RIFF/WAVE files are written, read, signed and refused. The builders putLe32, chunk,
 * textBody, fmtBody and riff assemble files by hand, so the expected bytes do not come from the
 * code under test. A test either writes with RiffUtils and inspects the result, or writes
 * hand-made bytes and reads them through RiffUtils. The fixture supplies a directory and a logger,
 * whose lines show why a read failed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/CryptoTestSupport.h"
#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "shared/crypto/StreamSigners.h"
#include "shared/util/RiffUtils.h"

namespace
{
    using Bytes = std::vector<uint8_t>;

    // Stores the least significant byte first, so 16000 (0x3E80) becomes 80 3E 00 00. It
    // overwrites in place, so out must already reach at + 4.
    void putLe32(Bytes& out, size_t at, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            out[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }

    uint32_t le32(const Bytes& in, size_t at)
    {
        // The top byte is cast before the shift because a uint8_t promotes to int, where 0x80 or
        // more shifted by 24 would reach the sign bit.
        return in[at] | (in[at + 1] << 8) | (in[at + 2] << 16) | (static_cast<uint32_t>(in[at + 3]) << 24);
    }

    // No pad byte is added here, so a caller with an odd body must pad it first, as textBody does.
    Bytes chunk(const char* id, const Bytes& body)
    {
        Bytes out(id, id + 4);
        out.resize(8);
        putLe32(out, 4, static_cast<uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    // The terminating NUL is stored, then a pad byte if the length is odd, and both count towards
    // the chunk size: "AB" takes 3 bytes, then 4.
    Bytes textBody(const std::string& text)
    {
        Bytes body(text.begin(), text.end());
        body.push_back(0);
        if (body.size() % 2 != 0)
            body.push_back(0);
        return body;
    }

    // Describes 16-bit PCM. Byte rate is channels * rate * 2 and block align is channels * 2, so
    // stereo at 8000 gives 32000 and 4. Block align is kept to one byte, so channels must stay
    // below 128.
    Bytes fmtBody(uint16_t channels, uint32_t rate)
    {
        Bytes body(16, 0);
        body[0] = 1;
        body[2] = static_cast<uint8_t>(channels);
        putLe32(body, 4, rate);
        putLe32(body, 8, channels * rate * 2);
        body[12] = static_cast<uint8_t>(channels * 2);
        body[14] = 16;
        return body;
    }

    Bytes riff(const std::vector<Bytes>& chunks)
    {
        Bytes out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
        for (const Bytes& c : chunks)
            out.insert(out.end(), c.begin(), c.end());
        // The size leaves out the 8 bytes of the RIFF id and of the field itself, and is known
        // only once the chunks are appended.
        putLe32(out, 4, static_cast<uint32_t>(out.size() - 8));
        return out;
    }

    // Offset of the body of the first chunk with this id.
    size_t bodyOf(const Bytes& file, const char* id)
    {
        // Chunks start after the 12-byte RIFF header. Each step skips 8 header bytes plus the
        // stated size and expects no extra pad byte.
        for (size_t at = 12; at + 8 <= file.size(); at += 8 + le32(file, at + 4))
            if (std::memcmp(&file[at], id, 4) == 0)
                return at + 8;
        // 0 can stand for "not found" because the earliest possible body starts at 20.
        return 0;
    }

    bool readVerified(const std::string& path)
    {
        EventVerifier verifier;
        return RiffUtils::readPcm16BitWaveFile(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &verifier,
                                               false, nullptr, nullptr);
    }

    // A verifier that only records what it is asked to start with.
    class RecordingVerifier : public IVerifier
    {
    public:
        // Accepts, as verify does, so a refused read cannot come from this class; the count shows
        // whether the reader got as far as starting it.
        bool init(const char*) override
        {
            ++inits;
            return true;
        }
        void deinit() override {}
        void addData(const uint8_t*, size_t) override {}
        bool verify(const uint8_t*, size_t) override { return true; }
        bool getErrorEncountered() override { return false; }
        int inits = 0;
    };

    class RiffUtilsTest : public ::testing::Test
    {
    protected:
        TestFiles::TempDir dir{"riff"};
        RecordingLogger logger;
    };
}

TEST_F(RiffUtilsTest, GoldenFileOfThreeSamplesIs62BytesAndReadsBack)
{
    const int16_t samples[] = {1, -2, 32767};
    const std::string path = dir.file("golden.wav");
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(path.c_str(), 1, 16000, samples, 3, "{}", nullptr));

    // 12 bytes of RIFF header, 8 + 4 for json, 8 + 16 for fmt and 8 + 6 for data make 62. -2 is
    // stored as FE FF and 32767 as FF 7F.
    const Bytes expected = riff({chunk("json", {'{', '}', 0, 0}), chunk("fmt ", fmtBody(1, 16000)),
                                 chunk("data", {1, 0, 0xFE, 0xFF, 0xFF, 0x7F})});
    ASSERT_EQ(62u, expected.size());
    EXPECT_EQ(expected, TestFiles::readFile(path));

    int channels = 0, rate = 0;
    int16_t* read = nullptr;
    size_t count = 0;
    char* json = nullptr;
    ASSERT_TRUE(RiffUtils::readPcm16BitWaveFile(path.c_str(), &channels, &rate, &read, &count, &json, nullptr, true,
                                                nullptr, nullptr));
    // The caller owns the returned arrays; taking them over before the checks keeps a failed
    // assertion from leaking them.
    std::unique_ptr<int16_t[]> ownedSamples(read);
    std::unique_ptr<char[]> ownedJson(json);
    EXPECT_EQ(1, channels);
    EXPECT_EQ(16000, rate);
    ASSERT_EQ(3u, count);
    EXPECT_EQ(0, std::memcmp(samples, read, sizeof(samples)));
    EXPECT_STREQ("{}", json);
}

TEST_F(RiffUtilsTest, JsonPaddingAndStereoFormat)
{
    struct Case
    {
        const char* json;
        uint32_t chunkSize;
    };
    // "{}"+NUL is odd and gets a pad byte; "{ }"+NUL is even and gets none.
    for (const Case& c : {Case{"{}", 4}, Case{"{ }", 4}, Case{"{\"a\":1}", 8}})
    {
        const std::string path = dir.file("pad.wav");
        const int16_t samples[] = {5, 6};
        ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(path.c_str(), 2, 8000, samples, 2, c.json, nullptr));
        const Bytes file = TestFiles::readFile(path);
        // json is the first chunk, so its header is at 12 and its size at 16. {"a":1} is 7
        // characters plus NUL, so 8 without padding.
        EXPECT_EQ(c.chunkSize, le32(file, 16)) << c.json;
        const size_t fmt = bodyOf(file, "fmt ");
        EXPECT_EQ(4u * 8000u, le32(file, fmt + 8)) << "byte rate";
        EXPECT_EQ(4, file[fmt + 12]) << "block align";
        EXPECT_EQ(le32(file, 4), file.size() - 8);
        char* json = nullptr;
        ASSERT_TRUE(RiffUtils::readPcm16BitWaveFile(path.c_str(), nullptr, nullptr, nullptr, nullptr, &json, nullptr,
                                                    false, nullptr, nullptr));
        std::unique_ptr<char[]> owned(json);
        EXPECT_STREQ(c.json, json);
    }
}

TEST_F(RiffUtilsTest, SignedFileVerifiesAndEveryCoveredChunkIsGuarded)
{
    CryptoTest::Issued issued;
    CryptoTest::issue(issued, CryptoTest::makeEcKey(), "/CN=timeline", nullptr, false);
    const std::string path = dir.file("signed.wav");
    const int16_t samples[] = {10, 20, 30, 40};
    EventSigner signer;
    ASSERT_TRUE(signer.init(issued.certificatePem.c_str(), issued.keyPem.c_str()));
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(path.c_str(), 1, 8000, samples, 4, "{\"k\":1}", &signer));
    ASSERT_TRUE(readVerified(path));

    // Without a verifier the certificate and the signature are still handed out.
    char* certificate = nullptr;
    char* signature = nullptr;
    ASSERT_TRUE(RiffUtils::readPcm16BitWaveFile(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                false, &certificate, &signature));
    std::unique_ptr<char[]> ownedCertificate(certificate), ownedSignature(signature);
    EXPECT_EQ(issued.certificatePem, certificate);
    EXPECT_GT(std::strlen(signature), 60u);

    const Bytes original = TestFiles::readFile(path);
    struct Flip
    {
        const char* what;
        size_t at;
    };
    // Each flip changes one bit and no length: the JSON key 'k' becomes 'j', the rate 8000 becomes
    // 8001, the first sample goes from 10 to 266. The chunk layout survives in these three, so
    // size checks alone cannot catch them.
    const Flip flips[] = {{"WAVE", 9},
                          {"json", bodyOf(original, "json") + 2},
                          {"fmt ", bodyOf(original, "fmt ") + 4},
                          {"data", bodyOf(original, "data") + 1},
                          {"cert", bodyOf(original, "cert") + 100}};
    for (const Flip& flip : flips)
    {
        Bytes edited = original;
        edited[flip.at] ^= 0x01;
        TestFiles::writeFile(path, edited);
        EXPECT_FALSE(readVerified(path)) << flip.what;
    }

    // The "sig " chunk may sit anywhere after "WAVE".
    const size_t sigHeader = bodyOf(original, "sig ") - 8;
    // Puts everything from the sig header onwards right behind the RIFF header. The total length
    // is the same, so the size field stays correct.
    Bytes moved(original.begin(), original.begin() + 12);
    moved.insert(moved.end(), original.begin() + sigHeader, original.end());
    moved.insert(moved.end(), original.begin() + 12, original.begin() + sigHeader);
    TestFiles::writeFile(path, moved);
    EXPECT_TRUE(readVerified(path));
}

TEST_F(RiffUtilsTest, MalformedFilesAreRefused)
{
    const Bytes good = riff({chunk("fmt ", fmtBody(1, 8000)), chunk("data", {1, 0, 2, 0})});
    Bytes cut(good.begin(), good.end() - 2);
    // The RIFF size is patched to the shortened length, which leaves one thing wrong: a data chunk
    // that claims 4 bytes with 2 left.
    putLe32(cut, 4, static_cast<uint32_t>(cut.size() - 8));
    Bytes wrongSize = good;
    putLe32(wrongSize, 4, le32(good, 4) + 2);
    const Bytes noFmt = riff({chunk("data", {1, 0})});
    const Bytes twoFmt = riff({chunk("fmt ", fmtBody(1, 8000)), chunk("fmt ", fmtBody(1, 8000))});

    struct Case
    {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    const Case cases[] = {{"cut", cut, "E/RiffUtils: corruption detected in"},
                          {"size", wrongSize, "E/RiffUtils: '"},
                          {"nofmt", noFmt, "E/RiffUtils: '"},
                          {"twofmt", twoFmt, "E/RiffUtils: duplicate 'fmt' chunk"},
                          {"short", Bytes{'R', 'I'}, "E/RiffUtils: '"}};
    for (const Case& c : cases)
    {
        logger.clear();
        const std::string path = dir.file(std::string(c.name) + ".wav");
        TestFiles::writeFile(path, c.bytes);
        // A marker value: it must still be there afterwards, since a failed read leaves the count
        // alone.
        size_t count = 99;
        EXPECT_FALSE(RiffUtils::readPcm16BitWaveFile(path.c_str(), nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                                                     false, nullptr, nullptr))
            << c.name;
        EXPECT_EQ(99u, count) << c.name;
        EXPECT_EQ(1u, logger.linesStartingWith(c.message).size()) << c.name;
    }
}

TEST_F(RiffUtilsTest, TwoDataChunksConcatenate)
{
    const std::string path = dir.file("two.wav");
    // Here data comes before fmt, and LIST sits between the two data chunks. The reader must
    // accept that order, skip LIST and join {1, 2} with {3}.
    TestFiles::writeFile(path, riff({chunk("data", {1, 0, 2, 0}), chunk("fmt ", fmtBody(1, 8000)),
                                     chunk("LIST", {'x', 'y'}), chunk("data", {3, 0})}));
    RiffUtils::WaveContents contents;
    ASSERT_TRUE(RiffUtils::readWaveFile(path.c_str(), nullptr, false, true, contents));
    EXPECT_EQ((std::vector<int16_t>{1, 2, 3}), contents.samples);
    EXPECT_EQ(3u, contents.sampleCount);
}

TEST_F(RiffUtilsTest, MadeUpMetadataSurvivesQuotesInThePath)
{
    const std::string group = dir.file("my\"group");
    ASSERT_EQ(0, mkdir(group.c_str(), 0700));
    const std::string path = group + "/ev\"1.wav";
    // 16000 mono samples at 8000 per second last 2000 ms, the span expected between started and
    // ended below.
    std::vector<int16_t> samples(16000, 7);
    ASSERT_TRUE(
        RiffUtils::writePcm16BitWaveFile(path.c_str(), 1, 8000, samples.data(), samples.size(), nullptr, nullptr));
    char* json = nullptr;
    ASSERT_TRUE(RiffUtils::readPcm16BitWaveFile(path.c_str(), nullptr, nullptr, nullptr, nullptr, &json, nullptr, true,
                                                nullptr, nullptr));
    std::unique_ptr<char[]> owned(json);
    // Parsing would throw if the quotes taken from the directory and file names were not escaped.
    const auto event = nlohmann::json::parse(json).at("tavricEvent");
    EXPECT_EQ("ev\"1", event.at("id"));
    EXPECT_EQ("my\"group", event.at("groupId"));
    EXPECT_EQ("file://" + path, event.at("uri"));
    EXPECT_EQ(2000.0, event.at("audio").at("ms").get<double>());
    EXPECT_EQ(event.at("ended").get<uint64_t>() - 2000, event.at("started").get<uint64_t>());

    // The zero argument must give a length of 0, so started equals the 500 passed last.
    const auto silent = nlohmann::json::parse(RiffUtils::synthesizeEventMetadata("/a/b/c.wav", 10, 0, 500));
    EXPECT_EQ(0.0, silent["tavricEvent"]["audio"]["ms"].get<double>());
    EXPECT_EQ(500u, silent["tavricEvent"]["started"].get<uint64_t>());
}

TEST_F(RiffUtilsTest, CertificateReferenceIsNeverResolved)
{
    const std::string path = dir.file("ref.wav");
    TestFiles::writeFile(path, riff({chunk("fmt ", fmtBody(1, 8000)), chunk("cert", textBody("@/etc/hostname")),
                                     chunk("sig ", textBody("AB"))}));
    RecordingVerifier verifier;
    EXPECT_FALSE(RiffUtils::readPcm16BitWaveFile(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &verifier,
                                                 false, nullptr, nullptr));
    // Still 0, so the reader refused the @path text itself before starting the verifier, whose
    // init would have accepted it.
    EXPECT_EQ(0, verifier.inits);
    EXPECT_EQ(1u, logger.linesStartingWith("E/RiffUtils: '" + path + "' has an invalid certificate").size());
}
