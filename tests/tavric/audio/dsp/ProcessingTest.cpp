/*
 * Checks the building blocks of the audio path on small synthetic blocks of 16-bit samples: voice
 * detection, gain control, noise suppression, level gating, echo cancelling and the power average
 * of an entity. Each test builds its own objects, so no state passes from one test to another.
 * Where time matters, a hand-moved counter replaces the clock, so hang times are tested to the
 * millisecond without waiting. The voice tests also replace the classifier, which makes the
 * verdict on a frame depend on its first sample alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "shared/LoggerTestSupport.h"
#include "shared/base/ReferencePtr.h"
#include "tavric/audio/AudioEntity.h"
#include "tavric/audio/dsp/Agc.h"
#include "tavric/audio/dsp/AudioGate.h"
#include "tavric/audio/dsp/Denoiser.h"
#include "tavric/audio/dsp/EchoCanceller.h"
#include "tavric/audio/dsp/Vad.h"

namespace
{
    // Frames whose first sample says how the injected classifier calls them: 1 voiced, 0 not.
    std::vector<int16_t> frames(std::initializer_list<int> kinds, size_t extra = 0)
    {
        std::vector<int16_t> pcm;
        for (int kind : kinds)
            pcm.insert(pcm.end(), AudioUtils::Vad::kFrameSamples, static_cast<int16_t>(kind));
        // The extra samples are 1, so a leftover shorter than a frame would count as voiced if it
        // were classified at all.
        pcm.insert(pcm.end(), extra, 1);
        return pcm;
    }

    struct ManualClock
    {
        uint64_t nanos = 1;
        // The returned function holds a pointer to this object and reads nanos at each call. The
        // clock must therefore outlive the detector and stay where it is; the tests declare it
        // first, so it is destroyed last.
        AudioUtils::Vad::NanoClock function()
        {
            return [this] { return nanos; };
        }
        void advanceMs(uint64_t ms) { nanos += ms * 1000000; }
    };

    ReferencePtr<AudioUtils::Vad> injectedVad(ManualClock& clock)
    {
        auto vad = makeReferenced<AudioUtils::Vad>();
        vad->setFrameClassifier([](const int16_t* frame, size_t) { return frame[0] == 1 ? 1 : 0; });
        vad->setClock(clock.function());
        return vad;
    }

    class EntityUnderTest : public AudioEntity
    {
    public:
        bool start() override { return true; }
        bool stop() override { return true; }
    };
}

TEST(Vad, MajorityOfFramesDecides)
{
    ManualClock clock;
    const auto vad = injectedVad(clock);
    const struct
    {
        // Three voiced frames of six are a tie and not a majority; four of six are. 159 voiced
        // samples fill no frame and give no voice, while the same 159 after one whole voiced frame
        // do not disturb its verdict.
        std::vector<int16_t> block;
        AudioUtils::Vad::VadResult_t expected;
    } rows[] = {
        {frames({1, 1, 1, 0, 0, 0}), AudioUtils::Vad::vrNoVoice},
        {frames({1, 1, 1, 1, 0, 0}), AudioUtils::Vad::vrVoice},
        {std::vector<int16_t>(159, 1), AudioUtils::Vad::vrNoVoice},
        {frames({1}, 159), AudioUtils::Vad::vrVoice},
    };
    for (const auto& row : rows)
        EXPECT_EQ(vad->process(row.block.data(), row.block.size()), row.expected) << row.block.size();
}

TEST(Vad, StaysInVoiceForTheHangThenLeaves)
{
    ManualClock clock;
    const auto vad = injectedVad(clock);
    const auto voiced = frames({1});
    const auto quiet = frames({0});
    ASSERT_EQ(vad->process(voiced.data(), voiced.size()), AudioUtils::Vad::vrVoice);
    // The verdict on a block and the state of the detector differ: this block is not voiced, yet
    // inVoice() stays true until 15000 ms have passed since it. 14999 ms is still inside, and one
    // more ends it.
    EXPECT_EQ(vad->process(quiet.data(), quiet.size()), AudioUtils::Vad::vrNoVoice);
    clock.advanceMs(14999);
    EXPECT_TRUE(vad->inVoice());
    clock.advanceMs(1);
    EXPECT_FALSE(vad->inVoice());

    // A voiced block during the hang stops it.
    vad->process(voiced.data(), voiced.size());
    vad->process(quiet.data(), quiet.size());
    clock.advanceMs(10000);
    vad->process(voiced.data(), voiced.size());
    vad->process(quiet.data(), quiet.size());
    // 20000 ms have now passed since the first quiet block, beyond the 15000 ms hang, but only
    // 10000 since the second. The state holds only because the voiced block between them made the
    // count start afresh.
    clock.advanceMs(10000);
    EXPECT_TRUE(vad->inVoice());
}

TEST(Vad, RateAndModeSurviveReset)
{
    auto vad = makeReferenced<AudioUtils::Vad>();
    vad->initialize(16000, 3);
    vad->reset();
    EXPECT_EQ(vad->detectorRate(), 16000);
    EXPECT_EQ(vad->detectorMode(), 3);
    EXPECT_FALSE(vad->inVoice());
}

TEST(Agc, HoldsSamplesUntilAFrameIsComplete)
{
    const struct
    {
        int rate;
        int channels;
        // Samples of 10 ms over all channels together: 16000 / 100 * 2 = 320 for stereo.
        size_t frame;
    } rows[] = {{8000, 1, 80}, {16000, 1, 160}, {16000, 2, 320}};
    for (const auto& row : rows)
    {
        AudioUtils::Agc agc;
        ASSERT_TRUE(agc.initialize(row.rate, row.channels, 2, 0, 255, 9, true, 3));
        // One sample per channel short of a frame, 318 of 320 for stereo, so the second feed of 2
        // completes it.
        std::vector<int16_t> pcm(row.frame - row.channels, 500);
        // Room for two frames, so the count returned is limited by what was fed and not by this
        // buffer.
        std::vector<int16_t> out(2 * row.frame);
        agc.feed(pcm.data(), pcm.size());
        EXPECT_EQ(agc.extract(out.data(), out.size()), 0u) << row.rate;
        agc.feed(pcm.data(), static_cast<size_t>(row.channels));
        EXPECT_EQ(agc.extract(out.data(), out.size()), row.frame) << row.rate;
    }
}

TEST(Agc, ATargetBeyondThirtyOneIsRefused)
{
    EntityUnderTest entity;
    EXPECT_FALSE(entity.createAgc(16000, 2, 2, 0, 255, 9, true, 32));
    // A refused configuration must leave the entity with no gain control at all.
    EXPECT_FALSE(entity.hasAgc());
    EXPECT_TRUE(entity.createAgc(16000, 2, 2, 0, 255, 9, true, 3));
    EXPECT_TRUE(entity.hasAgc());
}

TEST(Agc, LiftsAQuietInputTowardsItsTarget)
{
    AudioUtils::Agc agc;
    // The policy's defaults.
    ASSERT_TRUE(agc.initialize(16000, 1, 2, 0, 255, 25, false, 3));
    // -30 dBFS: an RMS of about 1036.
    std::vector<int16_t> pcm(16000 * 4);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(1465 * std::sin(2 * M_PI * 300 * static_cast<double>(i) / 16000));
    std::vector<int16_t> out(pcm.size());
    agc.feed(pcm.data(), pcm.size());
    const size_t got = agc.extract(out.data(), out.size());
    ASSERT_EQ(got, pcm.size());
    double in = 0;
    double lifted = 0;
    // The first two seconds are left out, so the gain has time to rise before it is measured.
    for (size_t i = pcm.size() / 2; i < pcm.size(); ++i)
    {
        in += static_cast<double>(pcm[i]) * pcm[i];
        lifted += static_cast<double>(out[i]) * out[i];
    }
    // Both sums cover the same samples, so the root of their ratio is the RMS gain; 2.0 is about 6
    // dB.
    EXPECT_GT(std::sqrt(lifted / in), 2.0);
}

TEST(Denoiser, SilentUntilItsFirstFrameThenDelayedAudio)
{
    AudioUtils::Denoiser denoiser(16000, 1, 0.0f, nullptr, 0.0f);
    std::vector<int16_t> block(160, 1000);
    // The full count is returned even while the output is still silence, so the block keeps its
    // length.
    EXPECT_EQ(denoiser.process(block.data(), block.size()), 160u);
    EXPECT_EQ(block, std::vector<int16_t>(160, 0));
    // With mix 0 the dry signal comes back once the pipeline fills.
    bool heard = false;
    for (int i = 0; i < 20 && !heard; ++i)
    {
        // process() overwrites the block, so the input has to be written again before each call.
        std::fill(block.begin(), block.end(), int16_t{1000});
        denoiser.process(block.data(), block.size());
        heard = block.back() > 900 && block.back() < 1100;
    }
    EXPECT_TRUE(heard);
}

TEST(Denoiser, VoiceGateScalesTheMix)
{
    // Mix 1 gated at 0.5 with probability 0.25 halves the mix: half wet (silenced), half dry.
    const auto settle = [](float vadGate) {
        AudioUtils::Denoiser denoiser(16000, 1, 1.0f, nullptr, vadGate);
        denoiser.overrideVoiceProbability(0.25f);
        std::vector<int16_t> block(160);
        double level = 0;
        // The first 150 blocks let the output settle; the last 50 are summed, which gives the 50 *
        // 160 samples of the divisor.
        for (int i = 0; i < 200; ++i)
        {
            // A repeatable noise from -1000 to 1000 that runs on across blocks: sample 0 gives
            // -1000, sample 1 gives 7919 % 2001 - 1000 = 916.
            for (size_t s = 0; s < block.size(); ++s)
                block[s] = static_cast<int16_t>(((i * 160 + s) * 7919 % 2001) - 1000);
            denoiser.process(block.data(), block.size());
            if (i >= 150)
                for (int16_t v : block)
                    level += static_cast<double>(v) * v;
        }
        return std::sqrt(level / (50 * 160));
    };
    const double gated = settle(0.5f);
    const double full = settle(0.0f);
    EXPECT_GT(gated, full * 1.5);
}

TEST(Denoiser, AMissingModelFallsBackToTheBuiltIn)
{
    // Must exist before the denoiser, whose constructor writes the expected message.
    TestLogger logs;
    AudioUtils::Denoiser denoiser(16000, 2, 1.0f, "/nonexistent/model.rnn", 0.0f);
    EXPECT_TRUE(logs.contains("Denoiser: cannot open model '/nonexistent/model.rnn'; using built-in"));
    std::vector<int16_t> block(320, 100);
    EXPECT_EQ(denoiser.process(block.data(), block.size()), 320u);
}

TEST(AudioGate, OpensOnLevelAndClosesOnlyAfterItsHang)
{
    uint64_t now = 1000;
    AudioUtils::AudioGate gate(false, 1000, 100, 500);
    // Captured by reference, so each change of now below moves the time the gate sees.
    gate.setClock([&now] { return now; });
    const std::vector<int16_t> loud(160, 2000);
    const std::vector<int16_t> between(160, 500);
    const std::vector<int16_t> quiet(160, 10);
    EXPECT_FALSE(gate.process(between.data(), between.size()));
    EXPECT_TRUE(gate.process(loud.data(), loud.size()));
    now += 499;
    EXPECT_TRUE(gate.process(quiet.data(), quiet.size()));
    // 500 lies between the levels 100 and 1000: too low to open the gate earlier, and here it does
    // not renew the hang. That still runs from the loud block at 1000, so the gate closes at 1500.
    EXPECT_TRUE(gate.process(between.data(), between.size()));
    now += 1;
    EXPECT_FALSE(gate.process(quiet.data(), quiet.size()));
}

TEST(SpeexAec, PassesAudioThroughWithoutFarEnd)
{
    auto aec = makeReferenced<AudioUtils::SpeexAec>();
    ASSERT_TRUE(aec->initialize(16000, 0, false, 0));
    aec->setInputActive(true);
    std::vector<int16_t> nearEnd(100);
    for (size_t i = 0; i < nearEnd.size(); ++i)
        nearEnd[i] = static_cast<int16_t>(i * 3);
    aec->process(nearEnd.data(), nullptr, nearEnd.size());
    ASSERT_EQ(aec->getSampleCount(), 100u);
    EXPECT_TRUE(std::equal(nearEnd.begin(), nearEnd.end(), aec->getSamples()));

    // With far end held, whole frames are cancelled and a short tail is dropped.
    const std::vector<int16_t> farEnd(400, 500);
    aec->bufferFarEnd(farEnd.data(), farEnd.size());
    std::vector<int16_t> block(330, 200);
    aec->process(block.data(), nullptr, block.size());
    // The count is that of the last call alone, not added to the earlier 100; the 10 samples after
    // 320 fill no frame.
    EXPECT_EQ(aec->getSampleCount(), 320u);
}

TEST(AudioEntity, BufferDefaultsAndPowerTracker)
{
    EntityUnderTest entity;
    entity.setMsPerBuffer(0);
    entity.setBufferCount(-1);
    EXPECT_EQ(entity.getMsPerBuffer(), 50);
    EXPECT_EQ(entity.getBufferCount(), 3);

    EXPECT_EQ(entity.getPowerTrackerPower(), 0.0);
    // The average covers the last 2 samples at most. After 10 alone it is 10 * 10 = 100, not
    // halved for the empty place; 20 and 30 then push 10 out, giving 650.
    entity.allocatePowerTracker(2);
    const int16_t samples[] = {10, 20, 30};
    entity.feedPowerTracker(samples, 1);
    EXPECT_DOUBLE_EQ(entity.getPowerTrackerPower(), 100.0);
    entity.feedPowerTracker(samples + 1, 2);
    EXPECT_DOUBLE_EQ(entity.getPowerTrackerPower(), (400.0 + 900.0) / 2);
    entity.resetPowerTracker();
    EXPECT_EQ(entity.getPowerTrackerPower(), 0.0);
}
