/*
 * Checks that WirelineBitPacker joins bit groups and frames without gaps, and that
 * WirelineBitUnpacker takes them apart again. Bits run from the top of each byte, and a value
 * shorter than a byte sits in its upper bits on both sides. The packer needs allocate before any
 * append; the unpacker gets its bytes through assign, and each successful call moves the position
 * on. Sizes are given in bits to allocate and the block calls, but in bytes to assign and by
 * size().
 */
#include "shared/util/WirelineBits.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

    std::vector<uint8_t> contents(const WirelineBuffer& buffer)
    {
        return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size());
    }

    TEST(WirelineBitPackerTest, AllocatesWholeBytes)
    {
        WirelineBitPacker packer;
        // 52 bits need (52 + 7) / 8 = 7 bytes, which start as zero; a later allocate(0) gives the
        // storage up.
        packer.allocate(52);
        EXPECT_EQ(packer.size(), 7u);
        EXPECT_EQ(contents(packer), std::vector<uint8_t>(7, 0));
        packer.allocate(0);
        EXPECT_EQ(packer.size(), 0u);
        EXPECT_EQ(packer.data(), nullptr);
    }

    TEST(WirelineBitPackerTest, PacksMostSignificantBitFirst)
    {
        WirelineBitPacker packer;
        packer.allocate(16);
        // The top three bits of 0xA0 are 101; eight ones after them fill the first byte to
        // 10111111 and leave 111 for the second.
        packer.appendBits(0xA0, 3);
        packer.appendBits(0xFF, 8);
        EXPECT_EQ(contents(packer), (std::vector<uint8_t>{0xBF, 0xE0}));

        // Bits below the count are not carried along.
        packer.reset();
        // The second byte held 0xE0 before, so its zero below shows that reset clears the old bits
        // besides going back to the start.
        packer.appendBits(0xBF, 3);
        packer.appendBits(0x00, 2);
        EXPECT_EQ(contents(packer), (std::vector<uint8_t>{0xA0, 0x00}));
    }

    TEST(WirelineBitPackerTest, FramesGoBackToBack)
    {
        const uint8_t frame[7] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xD0}; // 52 bits
        WirelineBitPacker packer;
        packer.allocate(104);
        packer.appendBlock(frame, 52);
        // Starts in the middle of the seventh byte, so that byte becomes 0xD1: the last four bits
        // of one frame and the first four of the next.
        packer.appendBlock(frame, 52);
        EXPECT_EQ(contents(packer),
                  (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xD1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD}));

        WirelineBitUnpacker unpacker;
        // Seven bytes are 56 bits: one whole frame and four bits, too few for a second.
        unpacker.assign(packer.data(), 7);
        uint8_t out[7] = {};
        ASSERT_TRUE(unpacker.pullBlock(out, 52));
        EXPECT_EQ(std::vector<uint8_t>(out, out + 7), std::vector<uint8_t>(frame, frame + 7));
        uint8_t untouched[7] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_FALSE(unpacker.pullBlock(untouched, 52));
        EXPECT_EQ(untouched[0], 0xEE);
        EXPECT_EQ(unpacker.pullBits(4), 0x10); // the failed block took nothing
    }

    TEST(WirelineBitPackerTest, NothingIsWrittenPastTheEnd)
    {
        const uint8_t block[2] = {0xFF, 0xFF};
        WirelineBitPacker packer;
        // The rounding up makes all 16 bits usable, not just the 12 asked for.
        packer.allocate(12); // two bytes
        packer.appendBits(0xFF, 8);
        packer.appendBits(0x00, 3);
        // An append that does not fit is dropped whole, not cut to the space left. The five bits
        // 10101 therefore still fit behind 000 and give 0x15, and the last single bit finds the
        // buffer full.
        packer.appendBits(0xFF, 8); // only 5 bits left
        packer.appendBlock(block, 6);
        packer.appendBits(0xA8, 5);
        packer.appendBits(0xFF, 1);
        EXPECT_EQ(contents(packer), (std::vector<uint8_t>{0xFF, 0x15}));

        WirelineBitPacker cleared;
        cleared.allocate(8);
        // After clear there is no storage, so the append has nowhere to write and is ignored.
        cleared.clear();
        cleared.appendBits(0xFF, 8);
        EXPECT_EQ(cleared.size(), 0u);
    }

    TEST(WirelineBitUnpackerTest, ReadingPastTheEndGivesZero)
    {
        const uint8_t bytes[1] = {0xFF};
        WirelineBitUnpacker unpacker;
        unpacker.assign(bytes, 1);
        EXPECT_EQ(unpacker.pullBits(5), 0xF8);
        // Three bits remain, so asking for four gives 0 and takes none of them, as the next read
        // shows. Unlike pullBlock, this call has no way to tell a shortage from real zero bits.
        EXPECT_EQ(unpacker.pullBits(4), 0);
        EXPECT_EQ(unpacker.pullBits(3), 0xE0);
        EXPECT_EQ(unpacker.pullBits(1), 0);
    }

    TEST(WirelineBitUnpackerTest, AssignOfTheSameLengthRestarts)
    {
        const uint8_t first[2] = {0xAB, 0xCD};
        const uint8_t second[2] = {0x12, 0x34};
        WirelineBitUnpacker unpacker;
        unpacker.assign(first, 2);
        // Moves the position to bit 3, so the reads after the second assign prove that it starts
        // over at bit 0.
        EXPECT_EQ(unpacker.pullBits(3), 0xA0);
        const uint8_t* storage = unpacker.data();
        unpacker.assign(second, 2);
        // Equal length reuses the storage: a pointer taken earlier stays valid but now shows the
        // new bytes.
        EXPECT_EQ(unpacker.data(), storage);
        EXPECT_EQ(unpacker.pullBits(8), 0x12);
        EXPECT_EQ(unpacker.pullBits(8), 0x34);
    }

    // Frames of every width from 1 to 64 bits, mixed with single-bit-group appends, come back
    // bit for bit.
    TEST(WirelineBitPackerTest, RandomRoundTrip)
    {
        // The fixed seed lets a failing trial be repeated.
        std::mt19937 random(20261213);
        for (int trial = 0; trial < 50; ++trial)
        {
            struct Frame
            {
                std::vector<uint8_t> bytes;
                size_t bits;
            };
            std::vector<Frame> frames;
            size_t total = 0;
            for (size_t bits = 1; bits <= 64; ++bits)
            {
                Frame frame{std::vector<uint8_t>((bits + 7) / 8), bits};
                for (auto& byte : frame.bytes)
                {
                    byte = static_cast<uint8_t>(random());
                }
                if (bits % 8 != 0)
                {
                    // Clears the bits beyond the width, which come back as zero and would spoil
                    // the comparison of whole bytes. For 3 bits, 0xFF00 >> 3 ends in 0xE0, the top
                    // three bits.
                    frame.bytes.back() &= static_cast<uint8_t>(0xFF00u >> (bits % 8));
                }
                frames.push_back(frame);
                total += bits;
            }
            // Mixes the widths so that frames begin at changing positions within a byte.
            std::shuffle(frames.begin(), frames.end(), random);

            WirelineBitPacker packer;
            packer.allocate(total);
            for (const Frame& frame : frames)
            {
                // Together with the trial % 3 choice on reading, this pairs both ways of writing
                // with both ways of reading within every six trials.
                if (frame.bits <= 8 && trial % 2 == 0)
                {
                    packer.appendBits(frame.bytes[0], static_cast<uint8_t>(frame.bits));
                }
                else
                {
                    packer.appendBlock(frame.bytes.data(), frame.bits);
                }
            }

            WirelineBitUnpacker unpacker;
            unpacker.assign(packer.data(), packer.size());
            for (const Frame& frame : frames)
            {
                std::vector<uint8_t> out(frame.bytes.size());
                if (frame.bits <= 8 && trial % 3 == 0)
                {
                    out[0] = unpacker.pullBits(static_cast<uint8_t>(frame.bits));
                }
                else
                {
                    ASSERT_TRUE(unpacker.pullBlock(out.data(), frame.bits));
                }
                ASSERT_EQ(out, frame.bytes) << "trial " << trial << ", width " << frame.bits;
            }
            uint8_t rest = 0;
            // One more bit may be read only if the last byte has padding. The widths 1 to 64 add
            // up to 2080 bits, exactly 260 bytes, so here the read must fail.
            EXPECT_EQ(unpacker.pullBlock(&rest, 1), total % 8 != 0);
        }
    }

} // namespace
