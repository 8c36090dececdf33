/*
 * Checks how SapAnnouncement turns multicast groups into announcement datagrams and back. Groups
 * become text lines through groupLine, buildDatagram puts a binary header and media type before
 * them and a digest after them, and readDatagram recovers node id, tool and groups. The datagram
 * from golden() is the reference: it is compared byte for byte, read back, then damaged one field
 * at a time to provoke each refusal. The later tests build their own datagrams for other keys, odd
 * fields, a zero checksum and lists too long for one datagram.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shared/LogLines.h"
#include "shared/RecordingLogger.h"
#include "shared/discovery/SapAnnouncement.h"
#include "shared/util/Utils.h"

using SapAnnouncement::AdvertisedGroupInfo;

namespace
{
    // Goes in front of the lines when the digest is computed. kGoldenHex contains a digest made
    // with this value, so changing the key, the node or the tool text means new golden bytes too.
    const std::string kSapKey = "{6b1f0c52-93e4-4d7a-a0c8-2f5e71d94b3e}";
    // Sent in lower case as it stands, but readDatagram reports it in upper case, which is why the
    // tests expect a different spelling from this one.
    const std::string kNode = "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}";

    // Copies the values without checking them, so it can also describe groups that groupLine has
    // to refuse.
    AdvertisedGroupInfo group(const char* id, int type, const char* rx, int rxPort, const char* tx, int txPort)
    {
        AdvertisedGroupInfo g;
        g.id = id;
        g.type = type;
        g.rxAddress = rx;
        g.rxPort = rxPort;
        g.txAddress = tx;
        g.txPort = txPort;
        return g;
    }

    // The two groups cover both line forms: equal rx and tx shorten to four fields, differing ones
    // are written with all six.
    std::vector<uint8_t> golden()
    {
        const std::vector<std::string> lines = {
            SapAnnouncement::groupLine(
                group("{A1B2C3D4-0000-1111-2222-333344445555}", 1, "239.1.2.3", 5000, "239.1.2.3", 5000)),
            SapAnnouncement::groupLine(group("PRESENCE-1", 2, "239.1.2.3", 5000, "239.1.2.4", 5000)),
        };
        return SapAnnouncement::buildDatagram(lines, kNode, "Tavric Engine 1.264.9118", kSapKey, "224.2.127.254",
                                              nullptr);
    }

    // The datagram of docs/discovery.md.
    const char* kGoldenHex =
        "20000A3BE0027FFE6170706C69636174696F6E2F766E642E6272656E6E69636B2E7A676400613D74617672696367726F"
        "75703A7B41314232433344342D303030302D313131312D323232322D3333333334343434353535357D2031203233392E"
        "312E322E3320353030300D0A613D74617672696367726F75703A50524553454E43452D312032203233392E312E322E33"
        "2035303030203233392E312E322E3420353030300D0A743D3020300D0A613D7461767269636E6F64653A7B3066316532"
        "6433632D346235612D363937382D383739362D6135623463336432653166307D0D0A613D746F6F6C3A54617672696320"
        "456E67696E6520312E3236342E393131380D0A613D7461767269636469676573743A4237354134373242434538324134"
        "323941453041313336344335454134453038374432423742394543344437393735393738384246314636333042343544"
        "39410D0A";

    // Takes the datagram by value, so the caller's bytes stay intact and calls can be nested to
    // change two positions. The index must lie inside the datagram, since operator[] does not
    // check it.
    std::vector<uint8_t> withByte(std::vector<uint8_t> datagram, size_t at, uint8_t value)
    {
        datagram[at] = value;
        return datagram;
    }

    bool read(const std::vector<uint8_t>& datagram, SapAnnouncement::Received& out)
    {
        return SapAnnouncement::readDatagram(datagram.data(), datagram.size(), kSapKey, nullptr, out);
    }
}

TEST(SapAnnouncementTest, GoldenDatagramBothWays)
{
    const std::vector<uint8_t> datagram = golden();
    // The text starts at byte 37: 8 header bytes (flags, authentication length, two of hash, four
    // of address), 28 characters of media type and its terminating zero.
    const std::string text(datagram.begin() + 37, datagram.end());
    // The digest is the SHA-256 of the key followed by the preceding lines in order, without their
    // CRLFs and with nothing between them.
    EXPECT_EQ("a=tavricgroup:{A1B2C3D4-0000-1111-2222-333344445555} 1 239.1.2.3 5000\r\n"
              "a=tavricgroup:PRESENCE-1 2 239.1.2.3 5000 239.1.2.4 5000\r\n"
              "t=0 0\r\n"
              "a=tavricnode:{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}\r\n"
              "a=tool:Tavric Engine 1.264.9118\r\n"
              "a=tavricdigest:" +
                  Utils::sha256Hex(kSapKey + "a=tavricgroup:{A1B2C3D4-0000-1111-2222-333344445555} 1 239.1.2.3 5000" +
                                   "a=tavricgroup:PRESENCE-1 2 239.1.2.3 5000 239.1.2.4 5000" + "t=0 0" +
                                   "a=tavricnode:" + kNode + "a=tool:Tavric Engine 1.264.9118") +
                  "\r\n",
              text);
    EXPECT_EQ(kGoldenHex, Utils::bytesToHexString(datagram.data(), datagram.size()));

    SapAnnouncement::Received received;
    ASSERT_TRUE(read(datagram, received));
    EXPECT_EQ("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", received.nodeId);
    EXPECT_EQ("Tavric Engine 1.264.9118", received.tool);
    ASSERT_EQ(2u, received.groups.size());
    // The four-field line carries no tx pair, so these tx values must have been taken from rx.
    const auto& first = received.groups[0];
    EXPECT_EQ(1, first.type);
    EXPECT_EQ("239.1.2.3", first.txAddress);
    EXPECT_EQ(5000, first.txPort);
    const auto& second = received.groups[1];
    EXPECT_EQ("PRESENCE-1", second.id);
    EXPECT_EQ(2, second.type);
    EXPECT_EQ("239.1.2.3", second.rxAddress);
    EXPECT_EQ("239.1.2.4", second.txAddress);
    EXPECT_EQ(5000, second.txPort);
}

TEST(SapAnnouncementTest, RefusedDatagrams)
{
    const std::vector<uint8_t> good = golden();
    // Bytes 2 and 3 hold the hash. Zero is refused as a value, which is why the builder must not
    // send it; see the zero checksum test below.
    std::vector<uint8_t> zeroHash = withByte(withByte(good, 2, 0), 3, 0);
    // Byte 10 is the third letter of the media type, which begins at byte 8.
    std::vector<uint8_t> wrongType = withByte(good, 10, 'q');
    // Offset 20 of the text is the '3' in {A1B2C3D4: 14 characters of prefix, the brace, then
    // A1B2C. The id stays well formed and the hash bytes are left alone, so the digest is what has
    // to notice the change.
    std::vector<uint8_t> tamperedGroup = withByte(good, 37 + 20, 'F');
    struct Case
    {
        std::vector<uint8_t> datagram;
        const char* warning;
    };
    // The good first byte is 0x20, version 1 in the top three bits. 0x40 makes that version 2,
    // while 0x30, 0x28, 0x24, 0x22 and 0x21 each add a single flag bit below it. The two shortened
    // datagrams end inside the 8-byte header and exactly where the text would begin.
    const Case cases[] = {
        {std::vector<uint8_t>(good.begin(), good.begin() + 7), "is too small"},
        {withByte(good, 0, 0x40), "unsupported version"},
        {withByte(good, 0, 0x30), "unsupported address type"},
        {withByte(good, 0, 0x28), "'reserved' field"},
        {withByte(good, 0, 0x24), "'messageType' field"},
        {withByte(good, 0, 0x22), "'encrypted' field"},
        {withByte(good, 0, 0x21), "'compressed' field"},
        {withByte(good, 1, 4), "'auth_len' field"},
        {zeroHash, "'hash' field"},
        {std::vector<uint8_t>(good.begin(), good.begin() + 37), "failed size check #1"},
        {wrongType, "payload mime type"},
        {tamperedGroup, "digest does not check out"},
    };
    for (const Case& c : cases)
    {
        // A new logger for each case, so the count of one below cannot include a line from an
        // earlier case.
        RecordingLogger logger;
        SapAnnouncement::Received received;
        EXPECT_FALSE(read(c.datagram, received)) << c.warning;
        EXPECT_EQ(1u, findLines(logger, "W/DiscoveryManager", c.warning).size()) << c.warning;
        EXPECT_TRUE(received.groups.empty());
    }
}

TEST(SapAnnouncementTest, WithoutANodeLineNoGroupIsTaken)
{
    const std::vector<std::string> lines = {"a=tavricgroup:G 1 239.1.2.3 5000"};
    // Without a node id the read succeeds but yields no group, and it does so whether or not the
    // digest was made with the reader's key.
    for (const char* digestKey : {kSapKey.c_str(), "another key"})
    {
        const auto datagram = SapAnnouncement::buildDatagram(lines, "", "", digestKey, "224.2.127.254", nullptr);
        SapAnnouncement::Received received;
        EXPECT_TRUE(read(datagram, received));
        EXPECT_TRUE(received.groups.empty());
    }
}

TEST(SapAnnouncementTest, AnotherKeyFailsTheDigest)
{
    // Here a node id is given, so unlike in the previous test a digest made with a different key
    // makes the whole read fail.
    const auto datagram = SapAnnouncement::buildDatagram({"a=tavricgroup:G 1 239.1.2.3 5000"}, kNode, "", "{other}",
                                                         "224.2.127.254", nullptr);
    SapAnnouncement::Received received;
    EXPECT_FALSE(read(datagram, received));
}

TEST(SapAnnouncementTest, ATextWhoseCrcIsZeroGoesOutWithHashOne)
{
    const std::vector<std::string> lines = {"a=tavricgroup:G 1 239.1.2.3 5000"};
    bool found = false;
    // The tool text varies until the CRC-16 of the text comes out as 0. About one text in 65536
    // does, so 400000 attempts leave room for roughly six; the inputs are fixed, so each run finds
    // the same one.
    for (int i = 0; i < 400000 && !found; ++i)
    {
        std::string text;
        const auto datagram =
            SapAnnouncement::buildDatagram(lines, kNode, "t" + std::to_string(i), kSapKey, "224.2.127.254", &text);
        if (Utils::crc16(reinterpret_cast<const uint8_t*>(text.data()), text.size()) != 0)
            continue;
        found = true;
        // The hash is sent high byte first, so these two bytes read as 1, the replacement for a
        // computed 0 that the reader would refuse.
        EXPECT_EQ(0, datagram[2]);
        EXPECT_EQ(1, datagram[3]);
        SapAnnouncement::Received received;
        EXPECT_TRUE(read(datagram, received));
        EXPECT_EQ(1u, received.groups.size());
    }
    EXPECT_TRUE(found);
}

TEST(SapAnnouncementTest, GroupsThatCannotBeAdvertised)
{
    RecordingLogger logger;
    // With this id the line would come to 160 characters: 14 of prefix, 100 of id and 46 for type,
    // addresses and ports.
    const std::string longId(100, 'X');
    EXPECT_EQ("",
              SapAnnouncement::groupLine(group(longId.c_str(), 1, "239.255.255.255", 65000, "239.255.255.254", 65000)));
    // A space would shift the fields, a line break would start a line of its own, and the other
    // two are an empty id and one with bytes outside ASCII.
    for (const char* id : {"with space", "line\r\nt=0 0", "", "caf\xc3\xa9"})
        EXPECT_EQ("", SapAnnouncement::groupLine(group(id, 1, "239.1.2.3", 5000, "239.1.2.3", 5000))) << id;
    // One error for the long id and one for each of the four ids in the loop.
    EXPECT_EQ(5u, findLines(logger, "E/DiscoveryManager", "not advertising").size());
    // 14 characters of prefix, 81 of id and 32 for the rest make 127, a length that is still
    // accepted.
    const std::string fits(81, 'Y');
    EXPECT_EQ(127u, SapAnnouncement::groupLine(group(fits.c_str(), 1, "239.1.2.3", 5000, "239.1.2.4", 5000)).size());
}

TEST(SapAnnouncementTest, GroupLineFields)
{
    struct Case
    {
        const char* line;
        AdvertisedGroupInfo expected;
        bool extended;
    };
    // The lines are handed to buildDatagram directly, so they can hold what groupLine would not
    // write. A tx port of 0 makes tx fall back to rx; a type of x1 and a port of 70000 both read
    // as 0. The double space counts as an empty address, which pushes the real address into the
    // port's place, where it reads as 0. A seventh field is ignored with a warning.
    const Case cases[] = {
        {"a=tavricgroup:abc 1 239.1.2.3 5000", group("ABC", 1, "239.1.2.3", 5000, "239.1.2.3", 5000), false},
        {"a=tavricgroup:abc 1 239.1.2.3 5000 239.1.2.4 0", group("ABC", 1, "239.1.2.3", 5000, "239.1.2.3", 5000),
         false},
        {"a=tavricgroup:abc x1 239.1.2.3 70000", group("ABC", 0, "239.1.2.3", 0, "239.1.2.3", 0), false},
        {"a=tavricgroup:abc 2  239.1.2.3 5000", group("ABC", 2, "", 0, "", 0), false},
        {"a=tavricgroup:abc 1 a 1 b 2 c", group("ABC", 1, "a", 1, "b", 2), true},
    };
    for (const Case& c : cases)
    {
        RecordingLogger logger;
        const auto datagram = SapAnnouncement::buildDatagram({c.line}, kNode, "", kSapKey, "224.2.127.254", nullptr);
        SapAnnouncement::Received received;
        ASSERT_TRUE(read(datagram, received)) << c.line;
        ASSERT_EQ(1u, received.groups.size()) << c.line;
        const auto& g = received.groups[0];
        EXPECT_EQ(c.expected.id, g.id) << c.line;
        EXPECT_EQ(c.expected.type, g.type) << c.line;
        EXPECT_EQ(c.expected.rxAddress, g.rxAddress) << c.line;
        EXPECT_EQ(c.expected.rxPort, g.rxPort) << c.line;
        EXPECT_EQ(c.expected.txAddress, g.txAddress) << c.line;
        EXPECT_EQ(c.expected.txPort, g.txPort) << c.line;
        EXPECT_EQ(c.extended, !findLines(logger, "W/DiscoveryManager", "extended beyond").empty()) << c.line;
    }
}

TEST(SapAnnouncementTest, ManyGroupsSpreadOverDatagramsThatEachStandAlone)
{
    // 200 groups with GUID ids, six-field lines: about 16 KB of lines.
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i)
    {
        // The GUID form takes 38 characters, plus one for the terminating zero.
        char id[39];
        std::snprintf(id, sizeof(id), "{%08X-0000-4000-8000-%012X}", i, i);
        lines.push_back(
            SapAnnouncement::groupLine(group(id, 1, "239.100.100.100", 50000 + i, "239.100.100.101", 50000 + i)));
    }
    const auto datagrams =
        SapAnnouncement::buildDatagrams(lines, kNode, "Tavric Engine 1.264.9118", kSapKey, "224.2.127.254", 4096);
    ASSERT_GE(datagrams.size(), 4u);
    // This name hides the read() helper above, so the loop calls readDatagram directly.
    std::vector<std::string> read;
    for (const auto& datagram : datagrams)
    {
        EXPECT_LE(datagram.size(), 4096u);
        SapAnnouncement::Received received;
        ASSERT_TRUE(SapAnnouncement::readDatagram(datagram.data(), datagram.size(), kSapKey, nullptr, received));
        EXPECT_EQ("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", received.nodeId);
        EXPECT_EQ("Tavric Engine 1.264.9118", received.tool);
        for (const auto& g : received.groups)
            read.push_back(g.id);
    }
    // Every group once, in order, and no datagram could have taken the next one's first line.
    ASSERT_EQ(200u, read.size());
    // Skips the 14 characters of prefix and takes the 38 of the id. The ids are printed with
    // upper-case hex digits, so the reader's upper-casing leaves them equal.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(lines[static_cast<size_t>(i)].substr(14, 38), read[static_cast<size_t>(i)]);
    // The lines are all equally long, so lines[0] can stand for whichever came next; the 2 is its
    // CRLF. The last datagram is exempt, as nothing followed it.
    for (size_t i = 0; i + 1 < datagrams.size(); ++i)
        EXPECT_GT(datagrams[i].size() + lines[0].size() + 2, 4096u);

    // A line that fits no datagram beside the trailer is left out; the others still go.
    RecordingLogger logger;
    const auto small = SapAnnouncement::buildDatagrams({"a=tavricgroup:G 1 239.1.2.3 5000", lines[0]}, kNode, "",
                                                       kSapKey, "224.2.127.254", 220);
    ASSERT_EQ(1u, small.size());
    SapAnnouncement::Received received;
    ASSERT_TRUE(SapAnnouncement::readDatagram(small[0].data(), small[0].size(), kSapKey, nullptr, received));
    ASSERT_EQ(1u, received.groups.size());
    EXPECT_EQ("G", received.groups[0].id);
    EXPECT_EQ(1u, findLines(logger, "E/DiscoveryManager", "does not fit a datagram of 220 bytes").size());
}
