/*
 * Holds the blob datagrams and the group encryption to fixed bytes, so that a change of the wire
 * format cannot slip by. The helpers build one blob twice, once through GroupBlob and once by
 * hand, for both forms: behind an RTP header on audio groups and bare on presence groups. The
 * tests compare the two, pass them through encryption and back, and parse the audio form again,
 * whole and cut short. The remaining tests cover the input that is refused: bad targets, bad
 * passwords and send parameters that do not fit together.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/RecordingLogger.h"
#include "shared/crypto/Crypto.h"
#include "shared/net/BlobPacket.h"
#include "shared/util/Utils.h"
#include "tavric/group/GroupBlob.h"
#include "tavric/group/GroupEncryption.h"
#include "tavric/rtp/RtpPacket.h"

namespace
{
    const char* const kSource = "{00112233-4455-6677-8899-aabbccddeeff}";
    const char* const kBlobPassword = "8E47538DF6BF98CD5324DACE9547CCD4F9D24BDB94EC454B107AE55F7AA5E923";

    // The service's descriptor blob: JSON payload type 2, RTP payload type 66, to every node.
    ConfigurationObjects::BlobInfo serviceInfo()
    {
        ConfigurationObjects::BlobInfo info;
        EXPECT_TRUE(info.deserialize(
            R"({"payloadType":2,"rtpHeader":{"pt":66,"marker":false,"seq":258,"ssrc":16909060,"ts":84281096}})"));
        return info;
    }

    _TavricNodeId_t source()
    {
        _TavricNodeId_t id{};
        EXPECT_TRUE(Utils::nodeIdFromString(kSource, &id));
        return id;
    }

    // Comes to 35 bytes: three single bytes, 16 of source and 16 of target. goldenAudio and
    // goldenPresence both build on it.
    std::vector<uint8_t> goldenHeader()
    {
        // Version, reserved, payload type, source, then a zero target.
        std::vector<uint8_t> h{0x01, 0x00, 0x02, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                               0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
        h.resize(h.size() + 16, 0x00);
        return h;
    }

    const std::string kPayload = R"({"op":"acquire"})";

    // 0x90 is RTP version 2 with the extension bit set, and 66 is the payload type with the marker
    // clear. The extension has profile 0x0779 and a length of 9 words, 36 bytes, so the 35-byte
    // blob header needs the one zero byte pushed after it. The payload therefore starts at 12 + 4
    // + 36 = 52, and with its 16 bytes the datagram is 68 long.
    std::vector<uint8_t> goldenAudio()
    {
        std::vector<uint8_t> g{0x90, 66,   0x01, 0x02, 0x05, 0x06, 0x07, 0x08,
                               0x01, 0x02, 0x03, 0x04, 0x07, 0x79, 0x00, 0x09};
        const auto h = goldenHeader();
        g.insert(g.end(), h.begin(), h.end());
        g.push_back(0x00);
        g.insert(g.end(), kPayload.begin(), kPayload.end());
        return g;
    }

    // No RTP header and no padding here: the payload follows the 35-byte header directly, which
    // makes 51 bytes.
    std::vector<uint8_t> goldenPresence()
    {
        auto g = goldenHeader();
        g.insert(g.end(), kPayload.begin(), kPayload.end());
        return g;
    }

    std::vector<uint8_t> build(bool audio)
    {
        _TavricBlobHeader_t header{};
        EXPECT_TRUE(GroupBlob::makeHeader(serviceInfo(), source(), &header));
        const auto* data = reinterpret_cast<const uint8_t*>(kPayload.data());
        return audio ? GroupBlob::audioDatagram(serviceInfo().rtpHeader, header, data, kPayload.size())
                     : GroupBlob::presenceDatagram(header, data, kPayload.size());
    }
}

TEST(GroupBlobTest, AudioAndPresenceDatagramsMatchGoldenBytes)
{
    EXPECT_EQ(build(true), goldenAudio());
    EXPECT_EQ(build(false), goldenPresence());
}

TEST(GroupBlobTest, EncryptedDatagramsAreTheGoldenBytesUnderTheGroupKey)
{
    for (bool audio : {true, false})
    {
        // Two separate instances share nothing but the password, so the receiver can only succeed
        // if the key follows from the password and the IV travels in the datagram.
        GroupEncryption sender;
        GroupEncryption receiver;
        ASSERT_TRUE(sender.setup(kBlobPassword, false, nullptr, nullptr));
        ASSERT_TRUE(receiver.setup(kBlobPassword, false, nullptr, nullptr));
        const auto clear = build(audio);
        SmartBuffer<unsigned char> wire;
        const size_t sent = sender.encrypt(clear.data(), clear.size(), &wire);
        // A 16-byte IV, then CBC blocks with PKCS#7 padding.
        EXPECT_EQ(sent, 16 + (clear.size() / 16 + 1) * 16);
        SmartBuffer<unsigned char> out;
        const size_t got = receiver.decrypt(wire.data, sent, &out);
        ASSERT_EQ(got, clear.size());
        EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + got), audio ? goldenAudio() : goldenPresence());
    }
}

namespace
{
    // Takes two digits at a time, so a single digit left at the end is dropped.
    std::vector<uint8_t> fromHex(const std::string& hex)
    {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    }

    // The IV a sender draws, fixed: 00 01 02 ... 0F.
    int countingRandom(unsigned char* buffer, int count)
    {
        for (int i = 0; i < count; ++i)
            buffer[i] = static_cast<unsigned char>(i);
        // OpenSSL's RAND_bytes reports success with 1, and this takes its place.
        return 1;
    }
}

// Worked out apart from this code (PBKDF2-HMAC-SHA1 and AES-256-CBC of the openssl tools), so a
// node written elsewhere can check its encryption against them.
TEST(GroupBlobTest, EncryptedDatagramsMatchGoldenBytesUnderAFixedIv)
{
    const std::string goldenAudioWire =
        "000102030405060708090a0b0c0d0e0fd9767546a88224041d8b53319c7983f75383bd24e2a9fbbe84ed80f15ea69a24f94518fb"
        "28afbf455e875aff9e3d8c2ac599a2e34fbc8405e4f6f7e41c1b6c9cd364a9b4515b1f050a20ded002833e55";
    const std::string goldenPresenceWire =
        "000102030405060708090a0b0c0d0e0f2d502954c5d97487578fcc6be2f0568419221353f21c1dc7049787a7029e93b4069c0359"
        "76ef6992b5475c9297957989830f48d3d551644f4e7b3a391b15cd40";
    GroupEncryption encryption;
    ASSERT_TRUE(encryption.setup(kBlobPassword, false, nullptr, nullptr));
    // Installed only after the setup assertion, so an early return there cannot leave the fixed
    // bytes in force.
    Crypto::TestHooks::setRandBytes(countingRandom);
    SmartBuffer<unsigned char> scratch;
    RtpPacket audio;
    const auto clearAudio = build(true);
    audio.assignBuffer(clearAudio.data(), clearAudio.size());
    // The result is only kept here and asserted once the random source is back: a failed ASSERT
    // returns from the test at once and would leave the counting IV to the tests that follow.
    const bool audioEncrypted = audio.encrypt(encryption.encryptor(), &scratch);
    BlobPacket presence;
    const auto clearPresence = build(false);
    presence.assignBuffer(clearPresence.data(), clearPresence.size());
    const bool presenceEncrypted = presence.encrypt(encryption.encryptor(), &scratch);
    Crypto::TestHooks::setRandBytes(nullptr);

    ASSERT_TRUE(audioEncrypted);
    ASSERT_TRUE(presenceEncrypted);
    // Encryption replaces the packet's own content, RTP header included, so the buffer now starts
    // with the IV and is 96 bytes long instead of 68.
    EXPECT_EQ(std::vector<uint8_t>(audio.getBuffer(), audio.getBuffer() + audio.getSize()), fromHex(goldenAudioWire));
    EXPECT_EQ(std::vector<uint8_t>(presence.getBuffer(), presence.getBuffer() + presence.getSize()),
              fromHex(goldenPresenceWire));
}

TEST(GroupBlobTest, ParsesWhatItBuildsAndRefusesOtherExtensions)
{
    const auto audio = goldenAudio();
    _TavricBlobHeader_t header{};
    // The return value is the blob's payload type, and 0 stands for no blob header found.
    ASSERT_EQ(RtpUtils::parseHeaderBlob(audio.data(), audio.size(), &header), 2);
    EXPECT_EQ(header.payloadType, 2);
    EXPECT_EQ(RtpUtils::getPayloadSize(audio.data(), audio.size()), kPayload.size());
    EXPECT_EQ(RtpUtils::getPayloadPtr(audio.data(), audio.size()), audio.data() + GroupBlob::kAudioPayloadOffset);

    auto otherProfile = audio;
    // Byte 13 is the low byte of the extension profile, so 0x0779 becomes 0x0778 while the rest of
    // the datagram stays well formed.
    otherProfile[13] = 0x78;
    EXPECT_EQ(RtpUtils::parseHeaderBlob(otherProfile.data(), otherProfile.size(), &header), 0);
    // Cut inside the extension: nothing is read past the end.
    for (size_t size : {size_t(0), size_t(11), size_t(15), size_t(51)})
    {
        // The lengths sit at the edges: nothing at all, one byte short of the 12-byte RTP header,
        // one short of the 4-byte extension header, and one short of the extension's end at 52. At
        // 51 the 35 header bytes are complete and only the padding byte is missing, yet the
        // datagram is still refused.
        std::vector<uint8_t> cut(audio.begin(), audio.begin() + long(size));
        EXPECT_EQ(RtpUtils::parseHeaderBlob(cut.data(), cut.size(), &header), 0) << size;
        EXPECT_EQ(RtpUtils::getPayloadPtr(cut.data(), cut.size()), nullptr) << size;
    }
}

TEST(GroupBlobTest, TargetTextThatIsNoNodeIdIsRefused)
{
    auto info = serviceInfo();
    info.target = "not-a-guid";
    _TavricBlobHeader_t header{};
    EXPECT_FALSE(GroupBlob::makeHeader(info, source(), &header));
}

TEST(GroupEncryptionTest, PasswordRows)
{
    GroupEncryption e;
    EXPECT_TRUE(e.setup("", false, nullptr, nullptr));
    EXPECT_FALSE(e.isEncrypted());
    EXPECT_FALSE(e.setup("not hex at all", false, nullptr, nullptr));
    EXPECT_FALSE(e.isEncrypted());
    // Refused for its length alone: 514 is even and A is a hex digit.
    EXPECT_FALSE(e.setup(std::string(514, 'A'), false, nullptr, nullptr));
    // The same object takes a good password after refusing bad ones, so a failed setup does not
    // spoil it.
    EXPECT_TRUE(e.setup(kBlobPassword, false, nullptr, nullptr));
    EXPECT_TRUE(e.isEncrypted());
}

TEST(GroupEncryptionTest, WrongKeyDoesNotYieldTheClearBytes)
{
    GroupEncryption sender;
    GroupEncryption other;
    ASSERT_TRUE(sender.setup(kBlobPassword, false, nullptr, nullptr));
    ASSERT_TRUE(other.setup("00112233445566778899AABBCCDDEEFF", false, nullptr, nullptr));
    const auto clear = goldenPresence();
    SmartBuffer<unsigned char> wire;
    const size_t sent = sender.encrypt(clear.data(), clear.size(), &wire);
    SmartBuffer<unsigned char> out;
    const size_t got = other.decrypt(wire.data, sent, &out);
    // A wrong key can end in valid padding by chance, and the IV is drawn anew on each run, so a
    // failed decryption is not demanded, only that the clear bytes do not come back. The sizes are
    // compared first, which keeps memcmp within both buffers.
    EXPECT_FALSE(got == clear.size() && std::memcmp(out.data, clear.data(), got) == 0);
}

// An audio blob needs an RTP payload type in its parameters, so the same unreadable text is
// refused for audio and accepted for presence, where defaults do. A transaction needs both a
// target and an ID; each of the two rows for it leaves one out.
TEST(GroupBlobTest, OutboundRows)
{
    struct Row
    {
        bool audio;
        const char* info;
        const char* error;
    };
    const Row rows[] = {
        {true, R"({"payloadType":2})", "invalid payload type"},
        {true, "not json", "invalid payload type"},
        {false, R"({"payloadType":2,"txnTimeoutSecs":5,"txnId":"t1"})",
         "failed to send blob - transaction in effect but no target"},
        {false, R"({"payloadType":2,"txnTimeoutSecs":5,"target":"{00112233-4455-6677-8899-aabbccddeeff}"})",
         "failed to send blob - transaction in effect but no transaction ID"},
        {false, "not json", nullptr},
        {true, R"({"payloadType":2,"rtpHeader":{"pt":66,"marker":false,"seq":258,"ssrc":16909060,"ts":84281096}})",
         nullptr},
    };
    const auto* data = reinterpret_cast<const uint8_t*>(kPayload.data());
    for (const auto& row : rows)
    {
        std::vector<uint8_t> out;
        std::string error;
        const bool ok = GroupBlob::encodeOutbound(row.audio, row.info, data, kPayload.size(), source(), &out, &error);
        EXPECT_EQ(ok, row.error == nullptr) << row.info;
        if (row.error != nullptr)
        {
            EXPECT_EQ(error, row.error) << row.info;
        }
    }
    std::vector<uint8_t> out;
    std::string error;
    // Sends the parameters through serialize and back, so the golden bytes also show that no RTP
    // field is lost on that way.
    ASSERT_TRUE(GroupBlob::encodeOutbound(true, serviceInfo().serialize().c_str(), data, kPayload.size(), source(),
                                          &out, &error));
    EXPECT_EQ(out, goldenAudio());
}

// The group keeps the last blob info it read: each send must still see its own text's values.
TEST(GroupBlobTest, OutboundParamsFollowEveryChangeOfText)
{
    const char* const kTarget = "{00112233-4455-6677-8899-aabbccddeeff}";
    const std::string targeted = std::string(R"({"payloadType":2,"target":")") + kTarget + "\"}";
    struct Step
    {
        const char* text;
        uint32_t payloadType;
        const char* target;
        const char* detail;
    };
    // Repeated texts exercise the kept value, and changed ones show that nothing of the previous
    // text lingers: the unreadable text right after the targeted one must give an empty target and
    // the default payload type, not the old ones. A null detail means that the targeted text
    // itself is expected inside params.
    const Step steps[] = {
        {R"({"payloadType":2})", 2, "", R"({"params":{"payloadType":2}})"},
        {R"({"payloadType":2})", 2, "", R"({"params":{"payloadType":2}})"},
        {targeted.c_str(), 2, kTarget, nullptr},
        {"not json", ConfigurationObjects::BlobInfo().payloadType, "", R"({"params":null})"},
        {"not json", ConfigurationObjects::BlobInfo().payloadType, "", R"({"params":null})"},
        {R"({"payloadType":7})", 7, "", R"({"params":{"payloadType":7}})"},
        {nullptr, ConfigurationObjects::BlobInfo().payloadType, "", R"({"params":null})"},
    };
    RecordingLogger logger;
    // Lives across all the steps, as the point is what it keeps from one update to the next.
    GroupBlob::OutboundParams params;
    for (const Step& step : steps)
    {
        params.update(step.text);
        const std::string label = step.text != nullptr ? step.text : "(null)";
        EXPECT_EQ(params.info().payloadType, step.payloadType) << label;
        EXPECT_EQ(params.info().target, step.target) << label;
        if (step.detail != nullptr)
            EXPECT_EQ(params.detail(), step.detail) << label;
        else
            EXPECT_EQ(params.detail(), "{\"params\":" + targeted + "}") << label;
    }
    // Unreadable text is reported on each send, kept or not.
    EXPECT_EQ(logger.linesStartingWith("W/Group: Failed to parse pszJsonParams as JSON").size(), 2u);
}
