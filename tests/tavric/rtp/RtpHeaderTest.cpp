/*
 * Checks the raw RTP header code from both sides: what the writers put into a buffer, and what a
 * view reads back from it. The second test feeds whole and cut datagrams to compare the length a
 * header claims with the length that really fits in the buffer.
 */
#include "tavric/rtp/RtpHeader.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

    TEST(RtpHeaderTest, WritesWhatTheViewReads)
    {
        // 12 bytes of fixed header, 4 of extension header and 8 for two words of data. The 0xEE
        // fill makes a header byte that was not written show up.
        std::vector<uint8_t> datagram(16 + 8, 0xEE);
        // The payload type 0xF1 has its top bit set, the place of the marker; the view has to
        // return the low seven bits, 0x71.
        RtpHeader::writeFixed(datagram.data(), 0xF1, true, 0xBEEF, 0x01020304, 0xCAFEBABE);
        RtpHeader::writeExtensionHeader(datagram.data(), 0x0779, 2);
        EXPECT_EQ(std::vector<uint8_t>(datagram.begin(), datagram.begin() + 16),
                  (std::vector<uint8_t>{0x90, 0xF1, 0xBE, 0xEF, 1, 2, 3, 4, 0xCA, 0xFE, 0xBA, 0xBE, 0x07, 0x79, 0, 2}));

        const RtpHeader::View view(datagram.data(), datagram.size());
        ASSERT_TRUE(view.hasFixedHeader());
        EXPECT_TRUE(view.marker());
        EXPECT_EQ(view.payloadType(), 0x71);
        EXPECT_EQ(view.sequence(), 0xBEEF);
        EXPECT_EQ(view.timestamp(), 0x01020304u);
        EXPECT_EQ(view.ssrc(), 0xCAFEBABEu);
        ASSERT_TRUE(view.extensionHeaderFits());
        EXPECT_EQ(view.extensionProfile(), 0x0779);
        EXPECT_EQ(view.extensionWords(), 2u);
        EXPECT_EQ(view.extensionData(), datagram.data() + 16);
        // 12 + 4 + 2 * 4 = 24, the whole buffer.
        EXPECT_EQ(view.lengthWithin(), 24u);
    }

    // Lengths a datagram declares, read without going past its end.
    TEST(RtpHeaderTest, DeclaredLengthsOfWholeAndCutDatagrams)
    {
        struct Case
        {
            const char* name;
            std::vector<uint8_t> bytes;
            size_t declared;    // meaningful with a fixed header
            size_t within;      // 0: the declared header does not fit
            bool extensionFits; // the extension's own header is inside the datagram
        };
        const std::vector<uint8_t> fixed = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // Both vectors are taken by value, so the shared prefixes stay unchanged from case to
        // case.
        auto with = [](std::vector<uint8_t> bytes, std::vector<uint8_t> more) {
            bytes.insert(bytes.end(), more.begin(), more.end());
            return bytes;
        };
        const std::vector<uint8_t> extended = {0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // The declared length adds 4 bytes for each CSRC, 4 for the extension header and 4 for
        // each extension word. "Extension data cut" claims 12 + 4 + 3 * 4 = 28 but has 17 bytes,
        // so nothing fits. With the extension header itself cut, the word count is out of reach
        // and the claim stops at 16.
        const Case cases[] = {
            {"shorter than the fixed header", {0x80, 0, 0}, 0, 0, false},
            {"fixed header only", fixed, 12, 12, false},
            {"fixed header and payload", with(fixed, {1, 2, 3}), 12, 12, false},
            {"two CSRCs present", with({0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::vector<uint8_t>(8, 9)), 20, 20,
             false},
            {"two CSRCs cut", with({0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {9, 9, 9}), 20, 0, false},
            {"extension header cut", with(extended, {0x07, 0x79}), 16, 0, false},
            {"extension of one word", with(extended, {0x07, 0x79, 0, 1, 5, 6, 7, 8}), 20, 20, true},
            {"extension data cut", with(extended, {0x07, 0x79, 0, 3, 5}), 28, 0, true},
            {"extension after a CSRC", with({0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 0, 1, 0, 0}), 20, 20,
             true},
        };
        for (const Case& c : cases)
        {
            const RtpHeader::View view(c.bytes.data(), c.bytes.size());
            // Without a fixed header there is no declared length to compare, but the two checks
            // after this one still have to hold.
            if (view.hasFixedHeader())
            {
                EXPECT_EQ(view.declaredLength(), c.declared) << c.name;
            }
            EXPECT_EQ(view.lengthWithin(), c.within) << c.name;
            EXPECT_EQ(view.extensionHeaderFits(), c.extensionFits) << c.name;
        }
        // A null pointer counts as no data, whatever size is given with it.
        EXPECT_EQ(RtpHeader::View(nullptr, 40).lengthWithin(), 0u);
    }

} // namespace
