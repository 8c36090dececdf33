/*
 * Runs the denoiser, the voice detector and the gain control over one noisy speech clip whose
 * frames are labelled as speech or not. The labels pick the frames to measure, and the results are
 * judged by power ratios in dB or by the share of matching frames, not by exact samples. Audio is
 * walked in steps of kFrame so that frame f of the signal lines up with label f.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "shared/base/ReferencePtr.h"
#include "tavric/audio/NoisySpeechClip.h"
#include "tavric/audio/dsp/Agc.h"
#include "tavric/audio/dsp/Denoiser.h"
#include "tavric/audio/dsp/Vad.h"

using namespace NoisySpeechClip;

TEST(NoisySpeech, TheDenoiserLowersTheNoiseInThePauses)
{
    const std::vector<int16_t> input = samples();
    const std::vector<bool> speech = labels();
    std::vector<int16_t> output = input;
    AudioUtils::Denoiser denoiser(kRate, 1, 1.0f, nullptr, 0.0f);
    for (size_t at = 0; at + kFrame <= output.size(); at += kFrame)
        denoiser.process(output.data() + at, kFrame);

    // Frames well inside a pause (the output lags by a few frames), after the first second.
    double in = 0;
    double out = 0;
    for (size_t f = 100; f + 8 < speech.size(); ++f)
    {
        // Requires 17 unlabelled frames in a row, eight on either side of f, so that lagging
        // speech does not count as leftover noise.
        bool quiet = true;
        for (size_t g = f - 8; g <= f + 8; ++g)
            quiet = quiet && !speech[g];
        if (!quiet)
            continue;
        in += power(input, f * kFrame, (f + 1) * kFrame);
        out += power(output, f * kFrame, (f + 1) * kFrame);
    }
    ASSERT_GT(in, 0);
    // 10 dB means at most a tenth of the input power remains. The floor avoids dividing by zero if
    // the output is fully silent.
    EXPECT_GE(10 * std::log10(in / std::max(out, 1e-9)), 10.0);
}

TEST(NoisySpeech, TheDetectorMatchesTheLabels)
{
    const std::vector<int16_t> input = samples();
    const std::vector<bool> speech = labels();
    auto vad = makeReferenced<AudioUtils::Vad>();
    vad->initialize(kRate, 2);
    size_t matched = 0;
    size_t frames = 0;
    for (size_t f = 0; f < speech.size() && (f + 1) * kFrame <= input.size(); ++f, ++frames)
    {
        const bool voiced = vad->process(input.data() + f * kFrame, kFrame) == AudioUtils::Vad::vrVoice;
        matched += voiced == speech[f] ? 1 : 0;
    }
    EXPECT_GE(static_cast<double>(matched) / static_cast<double>(frames), 0.9);
}

TEST(NoisySpeech, TheAgcLiftsAQuietTalker)
{
    std::vector<int16_t> input = samples();
    const std::vector<bool> speech = labels();
    // Bring the speech to -30 dBFS.
    double speechPower = 0;
    size_t speechFrames = 0;
    for (size_t f = 0; f < speech.size(); ++f)
        if (speech[f])
        {
            speechPower += power(input, f * kFrame, (f + 1) * kFrame);
            ++speechFrames;
        }
    // -30 dBFS is an RMS of about 1036 (32768 * 0.0316). Dividing by the RMS of the labelled
    // frames alone keeps the pauses from skewing the scale.
    const double scale = 32768 * std::pow(10.0, -30.0 / 20) / std::sqrt(speechPower / speechFrames);
    for (int16_t& s : input)
        s = static_cast<int16_t>(s * scale);

    AudioUtils::Agc agc;
    ASSERT_TRUE(agc.initialize(kRate, 1, 2, 0, 255, 25, false, 3));
    std::vector<int16_t> output(input.size());
    agc.feed(input.data(), input.size());
    // Getting back as many samples as were fed lets the loop below compare input and output at the
    // same positions.
    ASSERT_EQ(agc.extract(output.data(), output.size()), input.size());
    double in = 0;
    double out = 0;
    // Measures the second half of the clip, which gives the gain the first half to settle. The 3
    // dB asked for is about twice the power.
    for (size_t f = speech.size() / 2; f < speech.size(); ++f)
        if (speech[f])
        {
            in += power(input, f * kFrame, (f + 1) * kFrame);
            out += power(output, f * kFrame, (f + 1) * kFrame);
        }
    EXPECT_GE(10 * std::log10(out / in), 3.0);
}
