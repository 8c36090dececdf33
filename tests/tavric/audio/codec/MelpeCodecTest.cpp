/*
 * Drives the MELPe encoder and decoder through their public calls and checks packet sizes, sample
 * counts, levels and refusals. The tests follow one path: a codec object gets its sampling rate
 * and channel count from stamped(), is started, and is then given data. An encoder is fed PCM and
 * asked for packets until extract() returns 0; the packet's size is the return value and the
 * samples it stands for come back through the count argument. A decoder takes packets laid end to
 * end, returns the samples it wrote and keeps a status beside them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "shared/LoggerTestSupport.h"
#include "tavric/audio/codec/CodecTestSupport.h"
#include "tavric/audio/codec/MelpeCodec.h"

namespace
{
    using CodecTest::rms;
    using CodecTest::stamped;

    // A 200 Hz tone at 8000 Hz mono whose level steps from quiet to loud halfway.
    std::vector<int16_t> steppedTone(size_t samples, double quiet, double loud)
    {
        std::vector<int16_t> pcm(samples);
        for (size_t i = 0; i < samples; ++i)
        {
            const double level = i < samples / 2 ? quiet : loud;
            // The square root of 2 turns the wanted RMS level into the peak of a sine, so a level
            // passed in compares directly with rms(). Level 8000 peaks near 11314; above about
            // 23170 the value would no longer fit int16_t.
            pcm[i] = static_cast<int16_t>(level * std::sqrt(2.0) * std::sin(2 * M_PI * 200.0 * i / 8000.0));
        }
        return pcm;
    }

}

TEST(MelpeCodec, FramingPacketSizesAndOutCounts)
{
    const struct
    {
        int bitRate;
        uint16_t blocks;
        uint16_t framingMs;
        double smoothingMs;
        // Frames are padded to whole bytes one by one: two frames of 81 bits at 1200 take 11 bytes
        // each, 22 in all, where packing them together would give 21.
        size_t bytes;
        size_t outCount;
    } rows[] = {
        {2400, 0, 22, 22.5, 7, 180},
        {2400, 4, 90, 90.0, 28, 720},
        {1200, 2, 135, 135.0, 22, 1080},
        {600, 1, 90, 90.0, 7, 720},
    };
    for (const auto& row : rows)
    {
        auto encoder = stamped(new MelpeEncoder(row.bitRate), 8000, 1);
        // A block count of 0 gives the same packet as a single block: 180 samples, or 22.5 ms at
        // 8000 Hz, which the integer framing time reports as 22.
        encoder->setBlockCount(row.blocks);
        ASSERT_TRUE(encoder->start()) << row.bitRate;
        EXPECT_EQ(encoder->getFramingMs(), row.framingMs) << row.bitRate;
        EXPECT_DOUBLE_EQ(encoder->getSmoothingTxMs(), row.smoothingMs) << row.bitRate;
        // Ten samples more than one packet needs: they must stay cached, and the second extract()
        // finds too few for a packet and has to set count back to 0.
        const std::vector<int16_t> pcm = steppedTone(row.outCount + 10, 1000, 1000);
        encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
        std::vector<uint8_t> out(64);
        size_t count = 0;
        EXPECT_EQ(encoder->extract(out.data(), out.size(), &count), row.bytes) << row.bitRate;
        EXPECT_EQ(count, row.outCount) << row.bitRate;
        EXPECT_EQ(encoder->getCachedSamples(), 10u) << row.bitRate;
        EXPECT_EQ(encoder->extract(out.data(), out.size(), &count), 0u);
        EXPECT_EQ(count, 0u);
    }
}

TEST(MelpeCodec, DefaultEngineFormatConsumesSevenHundredTwentySamplesPerBlock)
{
    auto encoder = stamped(new MelpeEncoder(2400), 16000, 2);
    ASSERT_TRUE(encoder->start());
    // A 180-sample frame at 8000 Hz mono lasts 22.5 ms, which is 360 samples per channel at 16000
    // Hz and 720 interleaved, so one chunk matches one packet.
    const std::vector<int16_t> chunk(720, 800);
    std::vector<uint8_t> out(64);
    size_t packets = 0;
    for (int fed = 0; fed < 10; ++fed)
    {
        encoder->feed(chunk.data(), chunk.size(), AudioUtils::Vad::vrNone);
        size_t count = 0;
        while (const size_t bytes = encoder->extract(out.data(), out.size(), &count))
        {
            EXPECT_EQ(bytes, 7u);
            // The timestamp step at 8000 Hz, not the engine-format samples consumed.
            EXPECT_EQ(count, 180u);
            ++packets;
        }
        EXPECT_LT(encoder->getCachedSamples(), 2 * 720u);
    }
    // The converter's start-up delay costs at most the first packet.
    EXPECT_GE(packets, 9u);
}

TEST(MelpeCodec, DecodedLevelFollowsTheInputAndIsDeterministic)
{
    auto encoder = stamped(new MelpeEncoder(2400), 8000, 1);
    auto decoder = stamped(new MelpeDecoder(2400), 8000, 1);
    ASSERT_TRUE(encoder->start());
    ASSERT_TRUE(decoder->start());
    // Forty frames of 180 samples put the step at sample 3600, exactly between two frames.
    const std::vector<int16_t> pcm = steppedTone(180 * 40, 500, 8000);
    encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
    std::vector<uint8_t> payloads;
    std::vector<uint8_t> out(64);
    size_t count = 0;
    while (const size_t bytes = encoder->extract(out.data(), out.size(), &count))
        payloads.insert(payloads.end(), out.begin(), out.begin() + static_cast<long>(bytes));
    ASSERT_EQ(payloads.size(), 40u * 7);

    std::vector<int16_t> decoded(40000);
    ASSERT_EQ(decoder->decode(payloads.data(), payloads.size(), decoded.data(), decoded.size()), 180 * 40);
    // Away from the step, each half keeps its level within 2 dB.
    const double quiet = rms(decoded.data() + 180, 180 * 18);
    const double loud = rms(decoded.data() + 180 * 21, 180 * 18);
    // A rise of 2 dB is a factor of about 1.259, hence the tolerance of 0.26.
    EXPECT_NEAR(quiet / 500, 1.0, 0.26);
    EXPECT_NEAR(loud / 8000, 1.0, 0.26);

    // A fresh encoder that sees only the first frame must repeat the first packet byte for byte,
    // so neither the earlier encoder nor later samples may influence it.
    auto again = stamped(new MelpeEncoder(2400), 8000, 1);
    ASSERT_TRUE(again->start());
    again->feed(pcm.data(), 180, AudioUtils::Vad::vrNone);
    ASSERT_EQ(again->extract(out.data(), out.size(), &count), 7u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 7, payloads.begin()));
}

// Once per process, for whichever codec uses the kit first: the check runs in a process of its own,
// so that no test before it has used the kit already.
TEST(MelpeCodec, TheStandInKitSaysOnceThatItCannotInteroperate)
{
    // The threadsafe style starts the test binary anew for the child instead of only forking, so a
    // warning already given in the parent does not carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const size_t warnings = [] {
                TestLogger logs;
                for (int use = 0; use < 2; ++use)
                {
                    auto encoder = stamped(new MelpeEncoder(1200), 8000, 1);
                    encoder->start();
                    const std::vector<int16_t> pcm(540, 100);
                    encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
                    std::vector<uint8_t> out(64);
                    size_t count = 0;
                    encoder->extract(out.data(), out.size(), &count);
                }
                return logs.count("cannot interoperate");
            }();
            std::exit(warnings == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MelpeCodec, DecoderTakesWholeFramesAndRefusesWhatOverflows)
{
    constexpr size_t kCapacity = 40000;
    const struct
    {
        int bitRate;
        int rate;
        int channels;
        // Fifteen bytes at 2400 hold two 7-byte frames, and the odd byte is ignored. At 600 in
        // 16000 Hz stereo, 14 frames need 14 * 720 * 4 = 40320 samples, over the capacity of
        // 40000, while one byte less leaves 13 frames and 37440 samples, which fit.
        size_t bytes;
        // -1 asks only for some positive count, as resampling leaves the exact number open.
        int samples;
        int status;
    } rows[] = {
        {2400, 8000, 1, 15, 360, IDecoder::dsOk},
        {2400, 8000, 1, 6, 0, IDecoder::dsOk},
        {1200, 8000, 1, 11, 540, IDecoder::dsOk},
        {600, 8000, 1, 4096, 0, IDecoder::dsCodecError},
        {600, 16000, 2, 7 * 14, 0, IDecoder::dsCodecError},
        {600, 16000, 2, 7 * 14 - 1, -1, IDecoder::dsOk},
        {9600, 8000, 1, 64, 0, IDecoder::dsOk},
    };
    for (const auto& row : rows)
    {
        auto decoder = stamped(new MelpeDecoder(row.bitRate), row.rate, row.channels);
        ASSERT_TRUE(decoder->start());
        const std::vector<uint8_t> payload(row.bytes, 0xA5);
        // Exactly the capacity, so ASan sees any write past it.
        auto area = std::make_unique<int16_t[]>(kCapacity);
        const int samples = decoder->decode(payload.data(), payload.size(), area.get(), kCapacity);
        if (row.samples < 0)
        {
            EXPECT_GT(samples, 0) << row.bytes;
        }
        else
        {
            EXPECT_EQ(samples, row.samples) << row.bitRate << " " << row.bytes;
        }
        EXPECT_EQ(decoder->getDecodeStatus(), row.status) << row.bitRate << " " << row.bytes;
    }
}

TEST(MelpeCodec, ARateOutsideTheTableCodesNothing)
{
    auto encoder = stamped(new MelpeEncoder(3000), 8000, 1);
    // start() succeeds even for an unknown rate; the refusal shows only when extract() yields
    // nothing.
    ASSERT_TRUE(encoder->start());
    const std::vector<int16_t> pcm(2000, 100);
    encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
    std::vector<uint8_t> out(64);
    // Starts at 9 so that the 0 checked below must have been written by extract().
    size_t count = 9;
    EXPECT_EQ(encoder->extract(out.data(), out.size(), &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(MelpeShared::pcmFrameSizeOfRate(3000), 0);
    EXPECT_EQ(MelpeShared::encodedBitsPerEncodedFrameOfRate(1200), 81);
}
