// The whole-factor upsampler against libsamplerate's best sinc, on the same tones: the band it
// passes must be at least as flat and the images of that band at least as far down.

#include <gtest/gtest.h>

#include <samplerate.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "tavric/audio/dsp/AudioResampler.h"
#include "tavric/audio/dsp/PolyphaseUpsampler.h"

namespace
{
    constexpr double kAmplitude = 0.5;

    // Amplitude of frequency f over the whole block; every floatTone and image used falls on a whole
    // number of cycles of the block, so nothing leaks between them.
    double amplitudeAt(const std::vector<float>& block, double f, int rate)
    {
        std::complex<double> sum = 0;
        for (size_t i = 0; i < block.size(); ++i)
            sum += static_cast<double>(block[i]) * std::polar(1.0, -2 * M_PI * f * static_cast<double>(i) / rate);
        return 2 * std::abs(sum) / static_cast<double>(block.size());
    }

    std::vector<float> floatTone(double f, int rate, size_t count)
    {
        std::vector<float> samples(count);
        for (size_t i = 0; i < count; ++i)
            samples[i] = static_cast<float>(kAmplitude * std::sin(2 * M_PI * f * static_cast<double>(i) / rate));
        return samples;
    }

    std::vector<float> throughPolyphase(const std::vector<float>& in, int factor)
    {
        AudioUtils::PolyphaseUpsampler upsampler(factor);
        std::vector<float> out(in.size() * static_cast<size_t>(factor));
        upsampler.process(in.data(), in.size(), out.data());
        return out;
    }

    std::vector<float> throughBestSinc(const std::vector<float>& in, int factor)
    {
        std::vector<float> out(in.size() * static_cast<size_t>(factor));
        SRC_DATA request{};
        request.data_in = in.data();
        request.input_frames = static_cast<long>(in.size());
        request.data_out = out.data();
        request.output_frames = static_cast<long>(out.size());
        request.src_ratio = factor;
        EXPECT_EQ(0, src_simple(&request, SRC_SINC_BEST_QUALITY, 1));
        out.resize(static_cast<size_t>(request.output_frames_gen));
        return out;
    }

    struct Figures
    {
        double rippleDb = 0;   // largest gain error of a floatTone in the band
        double imageDb = -400; // strongest image of a floatTone, relative to the floatTone
    };

    // Tones at 2% to 95% of the input's Nyquist frequency, each analysed over 100 ms of output from
    // 200 ms on, where both converters run steady (the stream's end brings a flush).
    template <typename Convert>
    Figures measure(int inRate, int outRate, Convert convert)
    {
        const int factor = outRate / inRate;
        const size_t analysed = static_cast<size_t>(outRate / 10);
        Figures figures;
        for (double share : {0.02, 0.25, 0.5, 0.75, 0.9, 0.95})
        {
            const double f = std::round(share * inRate / 2 / 10) * 10;
            const std::vector<float> out = convert(floatTone(f, inRate, static_cast<size_t>(inRate * 4 / 10)), factor);
            if (out.size() < 3 * analysed)
            {
                ADD_FAILURE() << "short output at " << f << " Hz";
                return figures;
            }
            const auto from = out.begin() + 2 * static_cast<std::ptrdiff_t>(analysed);
            const std::vector<float> steady(from, from + static_cast<std::ptrdiff_t>(analysed));
            const double gain = amplitudeAt(steady, f, outRate) / kAmplitude;
            figures.rippleDb = std::max(figures.rippleDb, std::abs(20 * std::log10(gain)));
            for (int k = 1; k < factor; ++k)
            {
                for (double image : {k * inRate - f, k * inRate + f})
                {
                    if (image >= outRate / 2.0)
                        continue;
                    const double level = amplitudeAt(steady, image, outRate) / kAmplitude;
                    figures.imageDb = std::max(figures.imageDb, 20 * std::log10(level + 1e-30));
                }
            }
        }
        return figures;
    }
}

TEST(PolyphaseUpsampler, PassesTheBandAndRejectsItsImagesAtLeastAsWellAsTheBestSinc)
{
    for (const auto& [inRate, outRate] : {std::pair{8000, 16000}, std::pair{8000, 48000}, std::pair{16000, 48000}})
    {
        const std::string rates = std::to_string(inRate) + " -> " + std::to_string(outRate);
        ASSERT_TRUE(AudioUtils::PolyphaseUpsampler::supports(inRate, outRate)) << rates;
        const Figures ours = measure(inRate, outRate, throughPolyphase);
        const Figures best = measure(inRate, outRate, throughBestSinc);
        EXPECT_LE(ours.rippleDb, best.rippleDb) << rates;
        EXPECT_LE(ours.imageDb, best.imageDb) << rates;
        EXPECT_LT(ours.imageDb, -140) << rates;
        RecordProperty(rates, "ripple " + std::to_string(ours.rippleDb) + " dB (best sinc " +
                                  std::to_string(best.rippleDb) + "), images " + std::to_string(ours.imageDb) +
                                  " dB (best sinc " + std::to_string(best.imageDb) + ")");
    }
    EXPECT_FALSE(AudioUtils::PolyphaseUpsampler::supports(16000, 8000));
    EXPECT_FALSE(AudioUtils::PolyphaseUpsampler::supports(8000, 32000));
    EXPECT_FALSE(AudioUtils::PolyphaseUpsampler::supports(0, 16000));
}

TEST(PolyphaseUpsampler, BlocksOfAnySizeGiveTheSameStreamAsOneBlock)
{
    const std::vector<float> in = floatTone(1000, 8000, 1000);
    const std::vector<float> whole = throughPolyphase(in, 3);
    AudioUtils::PolyphaseUpsampler upsampler(3);
    std::vector<float> pieces;
    size_t at = 0;
    for (size_t size : {1u, 7u, 160u, 2u, 500u, 330u})
    {
        std::vector<float> out(3 * size);
        upsampler.process(in.data() + at, size, out.data());
        pieces.insert(pieces.end(), out.begin(), out.end());
        at += size;
    }
    EXPECT_EQ(whole, pieces);
    // An impulse comes out where the filter's delay says, at the full input level.
    AudioUtils::PolyphaseUpsampler impulse(2);
    std::vector<float> one(400, 0.0f);
    one[0] = 1.0f;
    std::vector<float> out(800);
    impulse.process(one.data(), one.size(), out.data());
    EXPECT_NEAR(1.0f, out[impulse.delay()], 1e-3);
}

TEST(Resampler, RaisesEightKilohertzMonoToSixteenKilohertzStereoSampleForSample)
{
    AudioUtils::Resampler resampler(8000, 1, 16000, 2);
    std::vector<int16_t> in(160);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 8000));
    std::vector<int16_t> out(640);
    // Every block, the first too, gives exactly twice its samples on both channels.
    for (int block = 0; block < 3; ++block)
    {
        ASSERT_EQ(640u, resampler.process(in.data(), in.size(), out.data(), out.size()));
        for (size_t i = 0; i < out.size(); i += 2)
            ASSERT_EQ(out[i], out[i + 1]);
    }
    // A short area takes what fits.
    EXPECT_EQ(100u, resampler.process(in.data(), in.size(), out.data(), 100));
}
