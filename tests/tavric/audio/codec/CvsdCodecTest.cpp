/*
 * Tests the CVSD codec at three levels: the bit-by-bit state of CvsdCoder, single packets with
 * known bytes and samples, and a round trip compared with its source by correlation. The codec
 * works on one bit per sample at 8000 Hz mono, so a 20 ms packet is 20 bytes and stands for 160
 * samples; at 16000 Hz stereo a converter sits in front of the encoder and behind the decoder.
 * Other cases check the limits: payloads larger than the output area, a framing of 0 and a framing
 * raised after start. Log lines are part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "shared/LoggerTestSupport.h"
#include "tavric/audio/codec/CodecTestSupport.h"
#include "tavric/audio/codec/CvsdCodec.h"

namespace
{
    using CodecTest::stamped;

    // A 300 Hz tone under a slow swell, at 8000 Hz mono.
    std::vector<int16_t> swellingTone(size_t samples)
    {
        std::vector<int16_t> pcm(samples);
        for (size_t i = 0; i < samples; ++i)
        {
            const double t = static_cast<double>(i) / 8000.0;
            // The swell moves between 0.2 and 1.0, so the peak runs from 1200 to 6000 and the
            // coder's step has to adapt both up and down.
            pcm[i] =
                static_cast<int16_t>(6000 * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) * std::sin(2 * M_PI * 300 * t));
        }
        return pcm;
    }

    // Normalized by the energy of both signals, so 1 means the same shape at any gain. The shorter
    // length decides how much is compared, and a silent signal gives 0 in place of a division by
    // zero.
    double correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b)
    {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        {
            ab += static_cast<double>(a[i]) * b[i];
            aa += static_cast<double>(a[i]) * a[i];
            bb += static_cast<double>(b[i]) * b[i];
        }
        return aa == 0 || bb == 0 ? 0 : ab / std::sqrt(aa * bb);
    }
}

TEST(CvsdCodec, FreshEncoderCodesSilenceStartingWithOneThenZero)
{
    auto encoder = stamped(new CVSDEncoder(), 8000, 1);
    ASSERT_TRUE(encoder->start());
    const std::vector<int16_t> silence(160, 0);
    encoder->feed(silence.data(), silence.size(), AudioUtils::Vad::vrNone);
    // Filled with a marker so that a write past the 20 bytes of the packet shows up in the check
    // on out[20].
    std::vector<uint8_t> out(64, 0xAA);
    size_t count = 0;
    ASSERT_EQ(encoder->extract(out.data(), out.size(), &count), 20u);
    // The count is in 8000 Hz samples, eight to each byte of payload.
    EXPECT_EQ(count, 160u);
    // 0 >= integrator 0 gives 1; the integrator is then 2000, so the next bit is 0.
    EXPECT_EQ(out[0] >> 6, 0b10);
    EXPECT_EQ(out[20], 0xAA);
    EXPECT_EQ(encoder->getSmoothingTxMs(), 20.0);
}

TEST(CvsdCodec, DefaultEngineFormatCodesTwentyMsPerPacket)
{
    TestLogger logs;
    auto encoder = stamped(new CVSDEncoder(), 16000, 2);
    ASSERT_TRUE(encoder->start());
    const std::vector<int16_t> chunk(640, 500);
    std::vector<uint8_t> out(64);
    size_t packets = 0;
    // As a microphone drives it: 20 ms fed, then extract until it gives nothing.
    for (int fed = 0; fed < 10; ++fed)
    {
        encoder->feed(chunk.data(), chunk.size(), AudioUtils::Vad::vrNone);
        size_t count = 0;
        // The loop ends on the call that returns 0 bytes, and that call also sets count to 0,
        // which is checked after the loop.
        while (const size_t bytes = encoder->extract(out.data(), out.size(), &count))
        {
            EXPECT_EQ(bytes, 20u);
            EXPECT_EQ(count, 160u);
            ++packets;
        }
        EXPECT_EQ(count, 0u);
        // 640 samples are one packet, so less than two packets may be left waiting; a larger
        // backlog would mean that audio piles up while it is being fed.
        EXPECT_LT(encoder->getCachedSamples(), 640u * 2);
    }
    // The converter's start-up delay costs at most the first packet.
    EXPECT_GE(packets, 9u);
    // Each coded packet is reported at error level, as operators of this codec expect.
    ASSERT_TRUE(logs.contains("produced 20 bytes"));
    for (const TestLogger::Line& line : logs.lines())
    {
        if (line.text.find("produced 20 bytes") != std::string::npos)
        {
            EXPECT_EQ(line.level, ILogger::error);
            EXPECT_EQ(line.tag, "CVSDEncoder");
        }
    }
}

TEST(CvsdCodec, StepGrowsFromTheThirdEqualBitAndStaysInItsBounds)
{
    // The integrator takes the first step of 2000 whole, and the step is 1960 afterwards. The
    // second bit leaves it there, and the third equal bit raises it by 6 percent: 1960 x 1.06 =
    // 2077.6.
    CvsdCoder coder;
    coder.apply(1);
    EXPECT_FLOAT_EQ(coder.step(), 1960.0f);
    EXPECT_FLOAT_EQ(coder.integrator(), 2000.0f);
    coder.apply(1);
    EXPECT_FLOAT_EQ(coder.step(), 1960.0f);
    coder.apply(1);
    EXPECT_NEAR(coder.step(), 2077.6f, 0.01f);
    // Far more equal bits than the growth needs, so the step is held at its upper bound of 16000.
    for (int i = 0; i < 200; ++i)
        coder.apply(1);
    EXPECT_FLOAT_EQ(coder.step(), 16000.0f);
    // Starts with a 0 after the run of ones and then alternates, so no run of equal bits forms and
    // the step falls to its lower bound of 50.
    for (int i = 0; i < 400; ++i)
        coder.apply(i & 1);
    EXPECT_FLOAT_EQ(coder.step(), 50.0f);
}

TEST(CvsdCodec, DecoderOfAllOnesRisesAndTruncatesTowardZero)
{
    auto decoder = stamped(new CVSDDecoder(), 8000, 1);
    ASSERT_TRUE(decoder->start());
    // One byte carries eight bits, so eight samples come out.
    const uint8_t ones = 0xFF;
    std::vector<int16_t> pcm(8);
    ASSERT_EQ(decoder->decode(&ones, 1, pcm.data(), pcm.size()), 8);
    EXPECT_EQ(pcm[0], 2000);
    // The integrator keeps 98 percent of its value and adds the step: 2000 x 0.98 + 1960 = 3920.
    EXPECT_EQ(pcm[1], 3920);
    // 3920 x 0.98 + 1960 = 5801.6
    EXPECT_EQ(pcm[2], 5801);
    for (size_t i = 1; i < pcm.size(); ++i)
        EXPECT_GT(pcm[i], pcm[i - 1]) << i;
}

// The decoder reproduces the encoder's integrator, so what it plays follows what was coded.
TEST(CvsdCodec, RoundTripFollowsTheSignalInBothEngineFormats)
{
    for (const int channels : {1, 2})
    {
        const int rate = channels == 1 ? 8000 : 16000;
        auto encoder = stamped(new CVSDEncoder(), rate, channels);
        auto decoder = stamped(new CVSDDecoder(), rate, channels);
        ASSERT_TRUE(encoder->start());
        ASSERT_TRUE(decoder->start());
        const std::vector<int16_t> source = swellingTone(8000);
        std::vector<int16_t> input;
        for (size_t i = 0; i < source.size(); ++i)
        {
            // Repeats each sample to reach the engine format: once at 8000 Hz mono, four times at
            // 16000 Hz stereo, which makes two frames of two equal channels.
            for (int copy = 0; copy < rate / 8000 * channels; ++copy)
                input.push_back(source[i]);
        }
        std::vector<uint8_t> payload(64);
        std::vector<int16_t> area(40000);
        std::vector<int16_t> decoded;
        const size_t chunk = static_cast<size_t>(rate / 50 * channels);
        for (size_t at = 0; at + chunk <= input.size(); at += chunk)
        {
            encoder->feed(input.data() + at, chunk, AudioUtils::Vad::vrNone);
            size_t count = 0;
            while (const size_t bytes = encoder->extract(payload.data(), payload.size(), &count))
            {
                const int samples = decoder->decode(payload.data(), bytes, area.data(), area.size());
                ASSERT_GT(samples, 0);
                // The reverse of the repetition above: one sample in four is kept at 16000 Hz
                // stereo, which brings the result back to 8000 Hz mono for the comparison.
                for (int i = 0; i < samples; i += rate / 8000 * channels)
                    decoded.push_back(area[static_cast<size_t>(i)]);
            }
        }
        // Allows for some loss from 8000 samples to the converters' start-up. It also guarantees
        // that the lags below stay inside the vector.
        ASSERT_GE(decoded.size(), 7000u) << channels;
        // The converters delay the stereo path a little; compare after aligning on the best lag.
        double best = 0;
        // Dropping the first samples of the decoded signal undoes a delay; 63 samples reach just
        // under 8 ms.
        for (size_t lag = 0; lag < 64; ++lag)
        {
            const std::vector<int16_t> shifted(decoded.begin() + static_cast<long>(lag), decoded.end());
            best = std::max(best, correlation(source, shifted));
        }
        EXPECT_GT(best, 0.9) << channels;
    }
}

TEST(CvsdCodec, PayloadsBeyondTheCapacityAreRefused)
{
    const struct
    {
        // Each byte gives 8 samples at 8000 Hz mono and 32 at 16000 Hz stereo, so the area of
        // 40000 is filled by 5000 and 1250 bytes. One byte more must be refused whole, hence the
        // 0.
        int rate;
        int channels;
        size_t bytes;
        int samples;
    } rows[] = {
        {8000, 1, 5000, 40000}, {8000, 1, 5001, 0}, {16000, 2, 1250, 40000}, {16000, 2, 1251, 0}, {16000, 2, 4096, 0},
    };
    constexpr size_t kCapacity = 40000;
    for (const auto& row : rows)
    {
        auto decoder = stamped(new CVSDDecoder(), row.rate, row.channels);
        ASSERT_TRUE(decoder->start());
        const std::vector<uint8_t> payload(row.bytes, 0x5A);
        // Exactly the capacity, so ASan sees any write past it.
        auto area = std::make_unique<int16_t[]>(kCapacity);
        const int samples = decoder->decode(payload.data(), payload.size(), area.get(), kCapacity);
        EXPECT_EQ(decoder->getDecodeStatus(), row.samples == 0 ? IDecoder::dsCodecError : IDecoder::dsOk);
        if (row.samples == 0 || row.channels == 1)
        {
            EXPECT_EQ(samples, row.samples) << row.bytes;
        }
        else // the converter keeps back its filter delay
        {
            EXPECT_GT(samples, row.samples * 9 / 10) << row.bytes;
        }
    }
    auto decoder = stamped(new CVSDDecoder(), 8000, 1);
    int16_t untouched = 7;
    EXPECT_EQ(decoder->decode(reinterpret_cast<const uint8_t*>("x"), 0, &untouched, 1), 0);
    // An empty payload writes nothing into the area.
    EXPECT_EQ(untouched, 7);
}

TEST(CvsdCodec, ZeroFramingAndAConverterShortfallKeepTheCache)
{
    TestLogger logs;
    auto encoder = stamped(new CVSDEncoder(), 16000, 2);
    ASSERT_TRUE(encoder->start());
    // A little more than 60 ms at 32 samples a millisecond (1920), so neither case below can fail
    // for lack of input.
    const std::vector<int16_t> pcm(2000, 300);
    encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
    std::vector<uint8_t> out(64);
    size_t count = 5;

    encoder->setFramingMs(0);
    EXPECT_EQ(encoder->extract(out.data(), out.size(), &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(encoder->getCachedSamples(), 2000u);
    EXPECT_TRUE(logs.contains("produced 0 bytes"));

    // A framing raised after start outgrows the converter's area: the packet waits in the cache.
    encoder->setFramingMs(60);
    EXPECT_EQ(encoder->extract(out.data(), out.size(), &count), 0u);
    // CVSDEncoder keeps the audio where G711Encoder drops it after the same change of framing; the
    // log line with 0 abandoned samples says the same.
    EXPECT_EQ(encoder->getCachedSamples(), 2000u);
    EXPECT_TRUE(logs.contains("abandoned 0 samples due to resampling"));
}
