/*
 * Pins down the wire format of RTP packets with the talker extension, and how the parser treats
 * input that does not match it. Most packets are made in a fixed order: the extension bytes first,
 * then a skeleton with room for them and the payload, then the header written into that room. Some
 * tests compare the finished bytes, others parse them back or hand the parser datagrams made by
 * hand. The remaining tests cover loading, PCM trimming and encryption on the same packet class.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "shared/crypto/Crypto.h"
#include "tavric/rtp/RtpPacket.h"

using namespace RtpUtils;

namespace
{

    // Gives consecutive byte values from the seed on, so a field read at the wrong offset compares
    // unequal.
    _TavricNodeId_t nodeIdOf(uint8_t seed)
    {
        _TavricNodeId_t id;
        for (size_t i = 0; i < sizeof(id.bytes); ++i)
            id.bytes[i] = static_cast<uint8_t>(seed + i);
        return id;
    }

    // Builds a datagram with the talker extension and reads it back.
    _ExtendedParsedTavricRtpHeaderExtension_t roundTrip(unsigned short flags, unsigned char xtnFlags,
                                                        const _TavricAlias_t& alias, size_t* extensionSize = nullptr)
    {
        unsigned char extension[kTalkerExtensionBufferSize] = {};
        const _TavricNodeId_t node = nodeIdOf(0x40);
        // Every field value is supplied on each call, and xtnFlags alone picks those that are
        // written. A field that turns up without its flag is therefore noticed.
        const size_t size = buildTavricHeader(flags, 7, xtnFlags, extension, &alias, &node, 0xBEEF, 0x01020304);
        if (extensionSize != nullptr)
            *extensionSize = size;
        const unsigned char payload[3] = {9, 9, 9};
        RtpPacket packet;
        packet.buildSkeleton(size, payload, sizeof(payload));
        packet.buildHeader(99, true, 0x11223344, 5, 640, extension, size, kTalkerExtensionProfile);
        _ExtendedParsedTavricRtpHeaderExtension_t parsed;
        parseTavricHeader(packet.getBuffer(), packet.getSize(), &parsed);
        return parsed;
    }

}

TEST(RtpPacket, HeaderBytesAsBuilt)
{
    const unsigned char payload[2] = {0xAA, 0xBB};
    const unsigned char extension[4] = {0, 0x40, 3, 0};
    RtpPacket packet;
    ASSERT_TRUE(packet.buildSkeleton(sizeof(extension), payload, sizeof(payload)));
    // 0x1FF does not fit the seven-bit payload type. It is cut to 0x7F, and with the marker bit
    // the second byte becomes 0xFF.
    ASSERT_TRUE(packet.buildHeader(0x1FF, true, 0xA1B2C3D4, 0x0102, 0x05060708, extension, sizeof(extension), 0x0778));
    // The four extension bytes are preceded by the profile and a length of one 32-bit word; the
    // payload follows without a gap.
    const std::vector<unsigned char> expected{0x90, 0xFF, 0x01, 0x02, 0x05, 0x06, 0x07, 0x08, 0xA1, 0xB2, 0xC3,
                                              0xD4, 0x07, 0x78, 0x00, 0x01, 0x00, 0x40, 0x03, 0x00, 0xAA, 0xBB};
    EXPECT_EQ(std::vector<unsigned char>(packet.getBuffer(), packet.getBuffer() + packet.getSize()), expected);
    // 12 for the fixed header, 4 for the extension header and 4 for its one word.
    EXPECT_EQ(packet.declaredHeaderLength(), 20u);
}

TEST(RtpPacket, SkeletonRoomForExtensionSizes)
{
    const struct
    {
        size_t extension;
        // The 4-byte extension header plus the extension rounded up to whole words: 1 byte needs 4
        // + 4 = 8, and 42 bytes need 4 + 44 = 48. Without an extension there is no extension
        // header either.
        size_t room;
    } cases[] = {{0, 0}, {1, 8}, {4, 8}, {36, 40}, {42, 48}};
    for (const auto& item : cases)
    {
        RtpPacket packet;
        packet.buildSkeleton(item.extension, nullptr, 0);
        EXPECT_EQ(packet.getSize(), 12 + item.room) << item.extension;
    }
}

TEST(RtpPacket, LoadRefusesShortDatagrams)
{
    const unsigned char bytes[12] = {0x80};
    RtpPacket packet;
    // One byte less than the fixed header is refused, and the packet stays empty.
    EXPECT_FALSE(packet.loadFrom(bytes, 11));
    EXPECT_EQ(packet.getSize(), 0u);
    EXPECT_TRUE(packet.loadFrom(bytes, 12));
    EXPECT_EQ(packet.getSize(), 12u);
}

TEST(RtpPacket, TalkerExtensionRoundTripsForEachFieldSet)
{
    const _TavricAlias_t alias = makeAlias("Ann", false, 0);
    const struct
    {
        unsigned char xtnFlags;
        // The size before padding: 4 leading bytes, 16 each for alias and node id, 2 for the
        // subchannel tag and 4 for the transmission id. All together make 4 + 16 + 16 + 2 + 4 =
        // 42.
        size_t size;
    } cases[] = {{0, 4}, {1, 20}, {2, 20}, {4, 6}, {8, 8}, {15, 42}};
    for (const auto& item : cases)
    {
        size_t size = 0;
        const auto parsed = roundTrip(tfEmergency, item.xtnFlags, alias, &size);
        EXPECT_EQ(size, item.size) << int(item.xtnFlags);
        // The unary plus makes a plain temporary value. The test macros bind references to their
        // arguments, which bit-field and packed members do not allow.
        ASSERT_EQ(+parsed.valid, 1u);
        EXPECT_EQ(+parsed.flags, tfEmergency);
        EXPECT_EQ(+parsed.priority, 7);
        EXPECT_EQ(+parsed.xtnFlags, item.xtnFlags);
        const _TavricNodeId_t node = nodeIdOf(0x40);
        if (item.xtnFlags & xfAlias)
        {
            // The parser hands the alias back padded with spaces to 16 characters, although on the
            // wire it is padded with zeros.
            EXPECT_EQ(std::memcmp(parsed.alias.bytes, "Ann             ", 16), 0);
        }
        if (item.xtnFlags & xfNodeId)
        {
            EXPECT_EQ(std::memcmp(parsed.nodeId.bytes, node.bytes, 16), 0);
        }
        // A field whose flag is clear reads as zero, not as the value that was offered to the
        // builder.
        EXPECT_EQ(+parsed.subchannelTag, (item.xtnFlags & xfSubTag) ? 0xBEEF : 0);
        EXPECT_EQ(+parsed.transmissionId, (item.xtnFlags & xfTxId) ? 0x01020304u : 0u);
    }
}

TEST(RtpPacket, AliasSpecializerOnTheWire)
{
    const _TavricAlias_t alias = makeAlias("Ann", true, 0x0102);
    unsigned char extension[kTalkerExtensionBufferSize] = {};
    ASSERT_EQ(buildTavricHeader(tfRxMuteSpc, 1, xfAlias, extension, &alias, nullptr, 0, 0), 20u);
    // The alias, a NUL, then the specializer with its high byte first. The rest of the array is
    // zero and is compared too.
    const unsigned char field[16] = {'A', 'n', 'n', 0, 1, 2};
    // The alias starts at offset 4, after two bytes of flags, the priority and the xtnFlags byte.
    EXPECT_EQ(std::memcmp(extension + 4, field, 16), 0);

    const auto parsed = roundTrip(tfRxMuteSpc, xfAlias, alias);
    // The specializer is taken out of the alias and reported separately, so the name reads the
    // same as without one.
    EXPECT_EQ(std::memcmp(parsed.alias.bytes, "Ann             ", 16), 0);
    EXPECT_TRUE(bool(parsed.specializerPresent));
    EXPECT_EQ(+parsed.specializer, 0x0102);

    // A specializer byte that looks like a space survives the trimming of the alias.
    const auto spaced = roundTrip(tfRxMuteSpc, xfAlias, makeAlias("Ann", true, 0x2020));
    EXPECT_EQ(+spaced.specializer, 0x2020);

    // Without the flag the specializer is not sent.
    EXPECT_EQ(+roundTrip(0, xfAlias, alias).specializer, 0);
    // A full 16-byte alias has no NUL, so no specializer.
    EXPECT_FALSE(bool(roundTrip(0, xfAlias, makeAlias("ABCDEFGHIJKLMNOP", false, 0)).specializerPresent));
}

TEST(RtpPacket, AllSpaceAliasIsSentAsOneSpace)
{
    const _TavricAlias_t alias = makeAlias("", false, 0);
    unsigned char extension[kTalkerExtensionBufferSize] = {};
    buildTavricHeader(0, 0, xfAlias, extension, &alias, nullptr, 0, 0);
    // One space followed by 15 zeros, all of which are compared.
    const unsigned char field[16] = {' '};
    EXPECT_EQ(std::memcmp(extension + 4, field, 16), 0);
}

TEST(RtpPacket, ZeroXtnFlagsWithFiveWordsCarriesAnAlias)
{
    // An alias needs 4 + 16 = 20 bytes, exactly five words. With five words and a zero xtnFlags
    // byte the parser reports an alias anyway; with four there is no room for one and the flags
    // stay 0.
    for (const unsigned words : {4u, 5u})
    {
        std::vector<unsigned char> datagram(16 + 4 * words, 0);
        datagram[0] = 0x90;
        datagram[12] = 0x07;
        datagram[13] = 0x78;
        datagram[15] = static_cast<unsigned char>(words);
        // Offset 20 is where the alias lies: 12 bytes of fixed header, 4 of extension header and
        // the 4 leading bytes of the talker extension.
        std::memcpy(&datagram[20], "Bob", 3);
        _ExtendedParsedTavricRtpHeaderExtension_t parsed;
        parseTavricHeader(datagram.data(), datagram.size(), &parsed);
        EXPECT_EQ(+parsed.valid, 1u);
        EXPECT_EQ(+parsed.xtnFlags, words == 5 ? xfAlias : 0);
    }
}

TEST(RtpPacket, TruncatedOrForeignExtensionsAreNotOverRead)
{
    // Flags claim every field but the extension holds one word, in an exactly sized heap buffer
    // so that a read past it is caught.
    const unsigned char bytes[20] = {0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x78, 0x00, 0x01, 0, 0, 9, 0x0F};
    auto exact = std::make_unique<unsigned char[]>(sizeof(bytes));
    std::memcpy(exact.get(), bytes, sizeof(bytes));
    _ExtendedParsedTavricRtpHeaderExtension_t parsed;
    parseTavricHeader(exact.get(), sizeof(bytes), &parsed);
    // The single word still holds flags and priority, so the header counts as valid although none
    // of the claimed fields is there.
    EXPECT_EQ(+parsed.valid, 1u);
    EXPECT_EQ(+parsed.priority, 9);
    EXPECT_EQ(+parsed.subchannelTag, 0);
    // The fields that did not fit are reported absent, not as zeros.
    EXPECT_EQ(+parsed.xtnFlags, 0);

    // Alias and node id fit in 9 words; the claimed subchannel tag and transmission id do not.
    std::vector<unsigned char> partial(16 + 36, 0);
    // Nine words are 36 bytes, just enough for 4 + 16 + 16. The alias then starts at offset 20 and
    // the node id at 36, where the two marker bytes are put.
    partial[0] = 0x90;
    partial[12] = 0x07;
    partial[13] = 0x78;
    partial[15] = 9;
    partial[19] = 0x0F;
    partial[20] = 'Z';
    partial[36] = 0xAB;
    // The heap block is exactly as long as the datagram, so that a memory checker can catch a read
    // past the end.
    auto partialHeap = std::make_unique<unsigned char[]>(partial.size());
    std::memcpy(partialHeap.get(), partial.data(), partial.size());
    parseTavricHeader(partialHeap.get(), partial.size(), &parsed);
    EXPECT_EQ(+parsed.xtnFlags, xfAlias | xfNodeId);
    EXPECT_EQ(parsed.alias.bytes[0], 'Z');
    EXPECT_EQ(parsed.nodeId.bytes[0], 0xAB);

    // A length word past the datagram end, a foreign profile, 12 words: no talker information.
    const struct
    {
        unsigned char profileLow;
        unsigned char words;
        size_t size;
    } ignored[] = {{0x78, 11, 20}, {0x79, 1, 20}, {0x78, 12, 64}, {0x78, 0, 20}};
    // The same parsed struct is used again for each case. After a valid result the next case
    // expects 0, so the parser has to clear what an earlier call left behind.
    for (const auto& item : ignored)
    {
        std::vector<unsigned char> datagram(item.size, 0);
        datagram[0] = 0x90;
        datagram[12] = 0x07;
        datagram[13] = item.profileLow;
        datagram[15] = item.words;
        auto heap = std::make_unique<unsigned char[]>(item.size);
        std::memcpy(heap.get(), datagram.data(), item.size);
        parseTavricHeader(heap.get(), item.size, &parsed);
        // Eleven words, the most the builder needs (42 bytes padded to 44), are expected to be
        // valid even with only one word present. Twelve words are refused although 16 + 48 = 64
        // bytes hold them all, and so are zero words and the other profile.
        EXPECT_EQ(+parsed.valid, item.words == 11 ? 1u : 0u) << int(item.words);
    }
}

TEST(RtpPacket, PcmTrimAndReuse)
{
    RtpPacket packet;
    const short samples[5] = {1, 2, 3, 4, 5};
    packet.loadPcm(samples, 5);
    EXPECT_EQ(packet.getDecodedSamples(), 5u);
    // Trimming takes samples from the front and returns how many it took. After three of five the
    // cursor stands on the value 4.
    EXPECT_EQ(packet.trimPcmBuffer(3), 3u);
    EXPECT_EQ(*packet.getPcmCursor(), 4);
    // Asking for more than is left takes only the remaining two.
    EXPECT_EQ(packet.trimPcmBuffer(10), 2u);
    EXPECT_EQ(packet.getPcmRemaining(), 0u);
    // Clears the datagram and the PCM side together, so that a reused packet carries nothing over.
    packet.initForUse();
    EXPECT_EQ(packet.getSize(), 0u);
    EXPECT_EQ(packet.getDecodedSamples(), 0u);
}

TEST(RtpPacket, EncryptReplacesTheWholeDatagram)
{
    uint8_t key[32] = {3};
    // The factory returns a raw pointer that the caller has to delete, hence the unique_ptr.
    std::unique_ptr<Crypto::Transformer> encryptor(Crypto::newEncryptor(Crypto::Transformer::algAes256Cbc, key, 256));
    std::vector<unsigned char> bytes(100, 0x80);
    RtpPacket packet(bytes.data(), bytes.size());
    SmartBuffer<unsigned char> scratch;
    // Without an encryptor the call fails, and the packet can still be encrypted afterwards.
    EXPECT_FALSE(packet.encrypt(nullptr, &scratch));
    ASSERT_TRUE(packet.encrypt(encryptor.get(), &scratch));
    // The 100 bytes, header included, pad to 112, the next multiple of the 16-byte AES block; the
    // result is one more block longer.
    EXPECT_EQ(packet.getSize(), 128u);
}

TEST(RtpPacket, GoldenDatagramWithEveryTalkerField)
{
    unsigned char extension[kTalkerExtensionBufferSize] = {};
    const _TavricAlias_t alias = makeAlias("Ann", false, 0);
    const _TavricNodeId_t node = nodeIdOf(0x00);
    const size_t size = buildTavricHeader(tfStart | tfEmergency, 7, 0x0F, extension, &alias, &node, 0xBEEF, 0x01020304);
    const unsigned char payload[2] = {0xAA, 0xBB};
    RtpPacket packet;
    packet.buildSkeleton(size, payload, sizeof(payload));
    packet.buildHeader(99, true, 0x11223344, 5, 640, extension, size, kTalkerExtensionProfile);

    // 0xE3 is payload type 99 with the marker bit, 0x0280 is the timestamp 640 and 0x000B the
    // eleven words that 42 bytes round up to. Then come the flags 0x0041, priority 7 and the
    // xtnFlags 0x0F.
    std::vector<unsigned char> expected{0x90, 0xE3, 0x00, 0x05, 0x00, 0x00, 0x02, 0x80, 0x11, 0x22, 0x33, 0x44,
                                        0x07, 0x78, 0x00, 0x0B, 0x00, 0x41, 0x07, 0x0F, 'A',  'n',  'n'};
    // Fills the three letters of the alias up to its 16 bytes.
    expected.resize(expected.size() + 13, 0x00);
    for (unsigned char i = 0; i < 16; ++i)
        expected.push_back(i);
    // The subchannel tag, the transmission id, two zero bytes that pad 42 to 44, and the payload.
    for (const unsigned char byte : {0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0xAA, 0xBB})
        expected.push_back(byte);
    EXPECT_EQ(std::vector<unsigned char>(packet.getBuffer(), packet.getBuffer() + packet.getSize()), expected);
}
