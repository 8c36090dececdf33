/*
 * Checks rate and channel conversion and the sample arithmetic on small blocks whose results can
 * be worked out by hand. A Resampler carries state from one process() call to the next, so the
 * streaming tests feed one object repeatedly. Its sizes and return values count samples over all
 * channels, not frames. The AudioUtils helpers for mixing, gain, volume and mono conversion
 * overwrite the buffer they are given.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "tavric/audio/dsp/AudioResampler.h"
#include "tavric/audio/dsp/AudioUtils.h"

namespace
{
    // The phase restarts at zero on each call, so repeating a block may jump at the seam; the
    // tests here compare sample counts, which that does not affect.
    std::vector<int16_t> sine(size_t frames, int rate, double hz, double amplitude)
    {
        std::vector<int16_t> pcm(frames);
        for (size_t i = 0; i < frames; ++i)
            pcm[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
        return pcm;
    }
}

TEST(Resampler, DownConvertsBlocksToTheRatioOnAverageFewerAtFirst)
{
    AudioUtils::Resampler resampler(48000, 1, 16000, 1);
    const std::vector<int16_t> block = sine(480, 48000, 440, 8000);
    std::vector<int16_t> out(480);
    std::vector<size_t> produced;
    for (int i = 0; i < 50; ++i)
        produced.push_back(resampler.process(block.data(), block.size(), out.data(), out.size()));
    // 480 samples at 48000 Hz make 160 at 16000 Hz. The first block yields fewer, while the last
    // must yield exactly 160.
    EXPECT_LT(produced.front(), 160u);
    const size_t total = std::accumulate(produced.begin(), produced.end(), size_t{0});
    EXPECT_NEAR(static_cast<double>(total) / produced.size(), 160.0, 10.0);
    EXPECT_EQ(produced.back(), 160u);
}

TEST(Resampler, EqualRateConversionsAndTheirBounds)
{
    const std::vector<int16_t> stereo(321, 100);
    std::vector<int16_t> out(400, -1);
    AudioUtils::Resampler toMono(16000, 2, 16000, 1);
    // 321 samples are 160 stereo pairs and one left over, which yields no output.
    EXPECT_EQ(toMono.process(stereo.data(), stereo.size(), out.data(), out.size()), 160u);
    EXPECT_EQ(toMono.process(stereo.data(), 0, out.data(), out.size()), 0u);

    // In place from mono to stereo, as decoders convert in the caller's area.
    std::vector<int16_t> area = {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 7777, 7777};
    AudioUtils::Resampler toStereo(8000, 1, 8000, 2);
    // Input and output share their start, so a forward pass would overwrite the 2 before reading
    // it. The two 7777 values show that nothing is written past the ten samples.
    EXPECT_EQ(toStereo.process(area.data(), 5, area.data(), 10), 10u);
    EXPECT_EQ(area, (std::vector<int16_t>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 7777, 7777}));

    // A capacity short of the doubled block stops the conversion there, never past it.
    std::vector<int16_t> small = {1, 2, 3, 4, 5, 0};
    // Room for six samples takes three pairs, so the inputs 4 and 5 are not converted.
    EXPECT_EQ(toStereo.process(small.data(), 5, small.data(), 6), 6u);
    EXPECT_EQ(small, (std::vector<int16_t>{1, 1, 2, 2, 3, 3}));
}

TEST(Resampler, ABlockUnderOneMillisecondToStereoStaysInsideItsBuffers)
{
    AudioUtils::Resampler resampler(8000, 1, 16000, 2);
    const std::vector<int16_t> block = sine(10, 8000, 440, 8000);
    // Ten mono samples become 20 stereo frames, or 40 samples, at twice the rate, so 64 leaves
    // room.
    std::vector<int16_t> out(64);
    for (int i = 0; i < 20; ++i)
        EXPECT_LE(resampler.process(block.data(), block.size(), out.data(), out.size()), out.size());
}

TEST(AudioUtils, MixGainAndVolumeSaturateAndScale)
{
    std::vector<int16_t> dst = {30000, -30000, 5};
    const std::vector<int16_t> src = {10000, -10000, 6};
    // 30000 + 10000 clamps to 32767 and the negative pair to -32768 instead of wrapping round; 5 +
    // 6 stays 11.
    AudioUtils::mixAudio(src.data(), dst.data(), dst.size());
    EXPECT_EQ(dst, (std::vector<int16_t>{32767, -32768, 11}));

    std::vector<int16_t> gain = {1000, 20000, -1001};
    // The last argument is a percentage change: 100 doubles and -50 halves. Clamping is not
    // undone, so 20000 becomes 32767 and then 16383.
    AudioUtils::applyGain(gain.data(), 3, 1, 100);
    EXPECT_EQ(gain, (std::vector<int16_t>{2000, 32767, -2002}));
    AudioUtils::applyGain(gain.data(), 3, 1, -50);
    EXPECT_EQ(gain, (std::vector<int16_t>{1000, 16383, -1001}));

    // Stereo scales each side by its own percentage. Mono uses the mean of both, so 50 and 100
    // give 75% and 1000 becomes 750.
    const struct
    {
        int channels;
        int left;
        int right;
        std::vector<int16_t> expected;
    } rows[] = {
        {2, 50, 100, {500, 1000, -500, -1000}},
        {1, 50, 100, {750, 750, -750, -750}},
        {2, 0, 0, {0, 0, 0, 0}},
        {2, 100, 100, {1000, 1000, -1000, -1000}},
    };
    for (const auto& row : rows)
    {
        std::vector<int16_t> pcm = {1000, 1000, -1000, -1000};
        // The second argument counts frames: two stereo or four mono frames cover the same four
        // samples.
        AudioUtils::applyVolume(pcm.data(), row.channels == 2 ? 2 : 4, row.channels, row.left, row.right);
        EXPECT_EQ(pcm, row.expected) << row.channels << " " << row.left << "/" << row.right;
    }
}

TEST(AudioUtils, WhiteNoiseStaysLow)
{
    std::vector<int16_t> noise(20000);
    AudioUtils::createWhiteNoise(noise.data(), noise.size(), 1);
    int16_t largest = 0;
    for (int16_t s : noise)
        largest = std::max<int16_t>(largest, static_cast<int16_t>(std::abs(s)));
    EXPECT_LE(largest, 65);
    // The lower bound keeps an all-zero buffer from passing.
    EXPECT_GT(largest, 40);
}

TEST(AudioUtils, LevelsAndStereoConversions)
{
    const std::vector<int16_t> block = {3, -4, 3, -4};
    // The level is the root of the mean square: (9 + 16 + 9 + 16) / 4 = 12.5.
    EXPECT_NEAR(AudioUtils::powerOfAudioFrame(block.data(), block.size()), std::sqrt(12.5), 1e-9);
    AudioUtils::FrameData data;
    const std::vector<int16_t> peak = {32767, 0, -10};
    // One full-scale sample gives 0 dB although the others are near zero, so the result follows
    // the peak, not the mean.
    EXPECT_NEAR(data.calculate(peak.data(), peak.size()), 0.0, 1e-9);
    EXPECT_EQ(data.smallest, -10);

    std::vector<int16_t> stereo = {1, 3, -1, -2, 9};
    // Pairs are averaged into the front of the same buffer: (1 + 3) / 2 = 2, and -3 / 2 drops its
    // fraction to give -1.
    AudioUtils::deflateToMono(stereo.data(), stereo.size());
    EXPECT_EQ(stereo[0], 2);
    EXPECT_EQ(stereo[1], -1);
    EXPECT_EQ(AudioUtils::getBufferSamplesCountFor(8000, 1, 20), 160u);
    EXPECT_EQ(AudioUtils::getBufferSamplesCountFor(44100, 1, 50), 2205u);
}
