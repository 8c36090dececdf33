/*
 * Drives the capture and playback base classes through a fake engine and checks what reaches
 * subscribers and what comes out of the mixer. On the capture side a block goes in through
 * notifyTargets on the test's thread, is processed on the engine's queue, and comes back to a
 * Subscriber as a pre-encode offer and then as encoded packets. On the playback side Source
 * objects are mixed into a buffer, or samples pass through a FIFO. Registration runs inside
 * engine.run, and work posted from the test's thread is followed by engine.drain before results
 * are read. Sample counts cover all channels together, so stereo counts are twice the per-channel
 * figure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "shared/LoggerTestSupport.h"
#include "tavric/audio/AudioInput.h"
#include "tavric/audio/AudioOutput.h"
#include "tavric/audio/AudioTestSupport.h"
#include "tavric/audio/codec/G711Codec.h"

namespace
{
    // Answers the encoder queries with the constructor's values and records what it is handed. Its
    // callbacks write plain vectors without a lock, so a test reads them only on the engine's
    // queue or after a drain.
    class Subscriber : public IAudioCapturedNotification
    {
    public:
        Subscriber(uint32_t key, uint32_t framing, int blocks) : _key(key), _framing(framing), _blocks(blocks) {}

        bool onAudioCapturePreEncode(const int16_t*, size_t count, AudioUtils::Vad::VadResult_t vad) override
        {
            blocks.push_back(count);
            lastVad = vad;
            // The answer says whether this subscriber wants the block encoded. It defaults to
            // true, and a test clears it to act as one that declines.
            return wants;
        }
        void onEncodedAudioCaptured(const uint8_t* frame, size_t size, size_t reported,
                                    AudioUtils::Vad::VadResult_t) override
        {
            frames.push_back(size);
            // The bytes are copied, so a test can decode them after the callback has returned.
            payloads.emplace_back(frame, frame + size);
            this->reported.push_back(reported);
        }
        uint32_t onAudioCaptureQueryEncoderKey() override { return _key; }
        uint32_t onAudioCaptureQueryEncoderFramingSize() override { return _framing; }
        int onAudioCaptureQueryEncoderBlockCount() override { return _blocks; }
        bool onAudioCaptureQueryEncoderAllowDtx() override { return false; }
        void onAudioCaptureProvidedInfo(uint16_t, uint16_t multiplier, uint16_t framingMs, uint16_t, double) override
        {
            providedMultiplier = multiplier;
            providedFraming = framingMs;
        }

        bool wants = true;
        std::vector<size_t> blocks;
        std::vector<size_t> frames;
        std::vector<std::vector<uint8_t>> payloads;
        std::vector<size_t> reported;
        AudioUtils::Vad::VadResult_t lastVad = AudioUtils::Vad::vrNone;
        uint16_t providedMultiplier = 0;
        uint16_t providedFraming = 0;

    private:
        uint32_t _key;
        uint32_t _framing;
        int _blocks;
    };

    class TestInput : public AudioInput
    {};

    class TestOutput : public AudioOutput
    {
    public:
        // Counts the start and then runs the base class's start, as a real device would once
        // opened, so the output's own state is set up. No sound hardware is touched.
        bool startDevice() override
        {
            ++starts;
            AudioOutput::start();
            return true;
        }
        void stopDevice() override { ++stops; }
        void onAudioPolled(long count, void*, void*) override { polled = count; }

        int starts = 0;
        int stops = 0;
        // Starts at -1 so that an output never polled differs from one polled for zero samples.
        long polled = -1;
    };

    // Plays one constant value, which makes a mixed result easy to work out by hand. It yields at
    // most _produce samples per poll, so a test can have a source run short.
    class Source : public IAudioSource
    {
    public:
        Source(int16_t value, size_t produce) : _value(value), _produce(produce) {}

        void getSourceAudioTraits(bool* muted, int* left, int* right, int* gain) override
        {
            *muted = this->muted;
            *left = this->left;
            *right = this->right;
            *gain = this->gain;
        }
        size_t pollSourceAudio(int16_t* dst, size_t count, bool mixInto) override
        {
            ++polls;
            const size_t n = std::min(count, _produce);
            // The sum is taken as int, so 30000 + 10000 reaches the clamp as 40000 and becomes
            // 32767 instead of wrapping. Samples from n onward are left as they were.
            for (size_t i = 0; i < n; ++i)
                dst[i] = mixInto ? static_cast<int16_t>(std::clamp(dst[i] + _value, -32768, 32767)) : _value;
            return n;
        }

        bool muted = false;
        int left = 100;
        int right = 100;
        int gain = 0;
        int polls = 0;

    private:
        int16_t _value;
        size_t _produce;
    };

    // Gives the device and the internal format the same rate and channel count. Tests declare the
    // engine first, so it outlives the device that was handed its address.
    ReferencePtr<TestInput> makeInput(FakeAudioEngine& engine, int rate = 16000, int channels = 2)
    {
        auto input = makeReferenced<TestInput>();
        input->setEngine(&engine);
        input->setInternalFormat(rate, channels);
        input->setSamplingRate(rate);
        input->setChannels(channels);
        return input;
    }

    ReferencePtr<TestOutput> makeOutput(FakeAudioEngine& engine, int channels = 1)
    {
        auto output = makeReferenced<TestOutput>();
        output->setEngine(&engine);
        output->setInternalFormat(16000, channels);
        output->setSamplingRate(16000);
        output->setChannels(channels);
        return output;
    }
}

TEST(AudioInput, SubscribersShareOneEncoderPerKeyFramingAndBlockCount)
{
    FakeAudioEngine engine;
    auto input = makeInput(engine, 8000, 1);
    const uint32_t codec2 = engine.keyOf(43);
    const uint32_t g711 = engine.keyOf(1);
    // With a block count of 3 the framing plays no part in the sharing, so 20 and 40 land on one
    // encoder. With a block count of 0 the framing does count, so framedA and framedB get one
    // each: three encoders for four subscribers.
    Subscriber blocksA(codec2, 20, 3);
    Subscriber blocksB(codec2, 40, 3);
    Subscriber framedA(g711, 20, 0);
    Subscriber framedB(g711, 40, 0);
    engine.run([&] {
        bool added = false;
        bool failed = false;
        for (Subscriber* s : {&blocksA, &blocksB, &framedA, &framedB})
            input->registerNotificationTarget(s, &added, &failed);
        EXPECT_EQ(input->getEncoderCount(), 3u);
        // A second registration of the same target changes nothing: added is false and the
        // returned subscriber count stays at 4.
        EXPECT_EQ(input->registerNotificationTarget(&framedA, &added, &failed), 4u);
        EXPECT_FALSE(added);

        bool found = false;
        EXPECT_EQ(input->unregisterNotificationTarget(&blocksA, &found), 3u);
        // blocksB still uses the shared encoder, so it survives blocksA leaving. It goes with its
        // last subscriber, below.
        EXPECT_EQ(input->getEncoderCount(), 3u);
        input->unregisterNotificationTarget(&blocksB, &found);
        EXPECT_EQ(input->getEncoderCount(), 2u);
        input->unregisterNotificationTarget(&blocksB, &found);
        EXPECT_FALSE(found);

        // No codec has this key, so the registration fails and the subscriber count stays at 2.
        // The object lives only inside this lambda, so it must not remain registered after it.
        Subscriber unknown(9999, 20, 0);
        EXPECT_EQ(input->registerNotificationTarget(&unknown, &added, &failed), 2u);
        EXPECT_TRUE(failed);
        // The subscribers are destroyed before the input, which was declared earlier, so they are
        // taken out while they still exist. The other capture tests end the same way.
        input->unregisterAllNotificationTargets();
    });
    // Three encoders for the subscribers plus the attempt for the unknown key, which the fake
    // engine counts before it looks the key up.
    EXPECT_EQ(engine.encodersCreated, 4);
    EXPECT_EQ(framedA.providedMultiplier, 8);
}

TEST(AudioInput, CapturedBlocksAreEncodedOnceForEverySubscriber)
{
    FakeAudioEngine engine;
    auto input = makeInput(engine);
    Subscriber first(engine.keyOf(5), 20, 0);
    Subscriber second(engine.keyOf(5), 20, 0);
    second.wants = false;
    engine.run([&] {
        bool added = false;
        bool failed = false;
        input->registerNotificationTarget(&first, &added, &failed);
        input->registerNotificationTarget(&second, &added, &failed);
    });
    // 640 samples per channel are 40 ms at 16000 Hz, which makes two packets of 20 ms. Each holds
    // 320 samples x 2 channels x 2 bytes = 1280 bytes.
    const std::vector<int16_t> block(640 * 2, 7);
    input->notifyTargets(block.data(), block.size());
    engine.drain();
    EXPECT_EQ(first.blocks, std::vector<size_t>{1280});
    // Every target of the entry gets the frames, whether it wanted the block or not.
    EXPECT_EQ(first.frames, (std::vector<size_t>{1280, 1280}));
    EXPECT_EQ(second.frames, first.frames);
    EXPECT_EQ(first.reported, (std::vector<size_t>{160, 160}));
    engine.run([&] { input->unregisterAllNotificationTargets(); });
}

// 100 ms of PCM at 16000 Hz stereo is 6400 bytes, more than the encode area: the packet is dropped,
// never written past the area, and the cache does not grow from block to block.
TEST(AudioInput, APacketLargerThanTheEncodeAreaIsDroppedNotWrittenPastIt)
{
    TestLogger logs;
    FakeAudioEngine engine;
    auto input = makeInput(engine);
    Subscriber subscriber(engine.keyOf(5), 100, 0);
    engine.run([&] {
        bool added = false;
        bool failed = false;
        input->registerNotificationTarget(&subscriber, &added, &failed);
    });
    // 3200 samples per channel are 200 ms, enough for two packets of 100 ms in every block. The
    // log line is still expected only once over the three blocks.
    const std::vector<int16_t> block(3200 * 2, 7);
    for (int i = 0; i < 3; ++i)
        input->notifyTargets(block.data(), block.size());
    engine.drain();
    EXPECT_EQ(subscriber.blocks.size(), 3u);
    EXPECT_TRUE(subscriber.frames.empty());
    EXPECT_EQ(logs.count("a 6400-byte packet exceeds the 4096-byte area"), 1u);
    engine.run([&] { input->unregisterAllNotificationTargets(); });
}

TEST(AudioInput, TheDetectorHearsMonoAndAHeldBackBlockReachesNoOne)
{
    FakeAudioEngine engine;
    auto input = makeInput(engine);
    auto vad = makeReferenced<AudioUtils::Vad>();
    // Atomic because the classifier may run on another thread than the one that reads the count
    // here.
    std::atomic<int> framesSeen{0};
    vad->setFrameClassifier([&](const int16_t*, size_t) {
        ++framesSeen;
        return 1;
    });
    input->setVad(vad.get());
    ASSERT_TRUE(input->createAgc(16000, 2, 2, 0, 255, 9, true, 3));
    Subscriber subscriber(engine.keyOf(5), 20, 0);
    engine.run([&] {
        bool added = false;
        bool failed = false;
        input->registerNotificationTarget(&subscriber, &added, &failed);
    });
    // 200 stereo samples: 100 mono, under one detector frame and under one AGC frame.
    const std::vector<int16_t> small(200, 100);
    input->notifyTargets(small.data(), small.size());
    engine.drain();
    EXPECT_TRUE(subscriber.blocks.empty());

    // With the 200 samples held back before, 840 are now in hand. The subscriber gets 640 of them
    // in one block, and the remaining 200 are not offered.
    const std::vector<int16_t> block(640, 100);
    input->notifyTargets(block.data(), block.size());
    engine.drain();
    // 640 stereo samples are 320 mono: two frames, not four.
    EXPECT_EQ(framesSeen.load(), 2);
    ASSERT_EQ(subscriber.blocks.size(), 1u);
    EXPECT_EQ(subscriber.blocks[0], 640u);
    EXPECT_EQ(subscriber.lastVad, AudioUtils::Vad::vrVoice);
    engine.run([&] { input->unregisterAllNotificationTargets(); });
    // framesSeen is destroyed before the input, so the detector whose classifier refers to it is
    // detached first.
    input->setVad(nullptr);
}

// A transmission starts with its subscription, which makes a fresh encoder. The converter in front
// of an 8 kHz codec must not cost the first packet: the first words spoken are sent, 60 ms of a
// tone followed by silence come out as two packets that hold all of the tone.
TEST(AudioInput, ATransmissionsFirstSixtyMillisecondsAreSent)
{
    FakeAudioEngine engine;
    auto input = makeInput(engine);
    Subscriber talker(engine.keyOf(1), 60, 0);
    engine.run([&] {
        bool added = false;
        bool failed = false;
        input->registerNotificationTarget(&talker, &added, &failed);
    });
    // 16 samples per millisecond times two channels is 32, so this is 60 ms, exactly one packet's
    // worth.
    std::vector<int16_t> spoken(60 * 32);
    // The integer division i / 2 gives both channels of a pair the same point of the 1000 Hz tone,
    // so the mix down to mono keeps its level.
    for (size_t i = 0; i < spoken.size(); ++i)
        spoken[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i / 2) / 16000));
    // Another 60 ms of input pushes out any tail of the tone the rate converter still holds, which
    // then arrives in the second packet.
    const std::vector<int16_t> silence(spoken.size(), 0);
    input->notifyTargets(spoken.data(), spoken.size());
    input->notifyTargets(silence.data(), silence.size());
    engine.drain();
    // Done ahead of the ASSERT lines, since a failing one leaves the test at once and would skip
    // it.
    engine.run([&] { input->unregisterAllNotificationTargets(); });

    ASSERT_EQ(talker.payloads.size(), 2u);
    G711Decoder decoder(G711Base::tMulaw);
    decoder.setSamplingRate(8000);
    decoder.setChannels(1);
    decoder.setInternalFormat(8000, 1);
    ASSERT_TRUE(decoder.start());
    double energy = 0;
    for (const std::vector<uint8_t>& payload : talker.payloads)
    {
        // G.711 uses one byte per sample, so the payload size is also the sample count: 60 ms at
        // 8000 Hz is 480.
        std::vector<int16_t> pcm(payload.size());
        ASSERT_EQ(decoder.decode(payload.data(), payload.size(), pcm.data(), pcm.size()), 480);
        for (int16_t sample : pcm)
            energy += static_cast<double>(sample) * sample;
    }
    // 480 samples of the tone at 8 kHz, each of mean square 8000^2 / 2.
    EXPECT_NEAR(energy / (480.0 * 8000 * 8000 / 2), 1.0, 0.1);
}

TEST(AudioOutput, MixesSourcesWithTheirTraits)
{
    const struct
    {
        const char* name;
        std::vector<std::tuple<int16_t, size_t, bool, int, int>> sources; // value, produce, muted, volume, gain
        int16_t expectedFirst;
        int16_t expectedLast;
    } rows[] = {
        {"saturation", {{30000, 8, false, 100, 0}, {10000, 8, false, 100, 0}}, 32767, 32767},
        {"muted is consumed and counted", {{1000, 8, true, 100, 0}, {5, 4, false, 100, 0}}, 5, 0},
        {"volume and gain through the scratch", {{1000, 8, false, 50, 0}, {100, 8, false, 100, 100}}, 700, 700},
        {"no sources", {}, 0, 0},
    };
    for (const auto& row : rows)
    {
        FakeAudioEngine engine;
        auto output = makeOutput(engine);
        // Held by pointer because the output keeps the address of each source, and a growing
        // vector would move the objects themselves.
        std::vector<std::unique_ptr<Source>> sources;
        engine.run([&] {
            for (const auto& [value, produce, muted, volume, gain] : row.sources)
            {
                sources.push_back(std::make_unique<Source>(value, produce));
                sources.back()->muted = muted;
                sources.back()->left = sources.back()->right = volume;
                sources.back()->gain = gain;
                output->registerSource(sources.back().get());
            }
            // Prefilled with -1 so that a sample the mixer failed to write shows up, above all in
            // the row without sources, where silence is expected.
            std::vector<int16_t> dst(8, -1);
            EXPECT_EQ(output->direct_pollIntoV2(dst.data(), dst.size(), nullptr, nullptr), 8u) << row.name;
            EXPECT_EQ(output->polled, 8) << row.name;
            EXPECT_EQ(dst.front(), row.expectedFirst) << row.name;
            EXPECT_EQ(dst.back(), row.expectedLast) << row.name;
            // The muted source is polled too, so its audio moves on in step and does not resume
            // from an old position when unmuted.
            for (const auto& source : sources)
                EXPECT_EQ(source->polls, 1) << row.name;
            output->unregisterAllSources();
        });
    }
}

TEST(AudioOutput, PullFifoKeepsTheNewestAndSilenceWhenEmpty)
{
    FakeAudioEngine engine;
    auto output = makeOutput(engine);
    output->setPullMode(true);
    output->start(); // half a second of 16000 Hz mono: 8000 samples
    std::vector<int16_t> dst(10, -1);
    output->pollIntoV2(dst.data(), dst.size(), nullptr, nullptr);
    EXPECT_EQ(output->polled, 10);
    EXPECT_EQ(dst, std::vector<int16_t>(10, 0));

    std::vector<int16_t> block(5000);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<int16_t>(i);
    // Two blocks of 5000 exceed the 8000-sample capacity by 2000, so the oldest 2000 are dropped.
    // What remains starts at value 2000 of the first block and ends at 4999 of the second.
    output->addSamples(block.data(), block.size());
    output->addSamples(block.data(), block.size());
    std::vector<int16_t> pulled(9000);
    EXPECT_EQ(output->pullSamples(pulled.data(), pulled.size()), 8000u);
    EXPECT_EQ(pulled[0], 2000);
    EXPECT_EQ(pulled[7999], 4999);
}

TEST(AudioOutput, IdleOutputStopsOnlyAfterFiveSeconds)
{
    FakeAudioEngine engine;
    auto output = makeOutput(engine);
    int64_t now = 100000;
    output->setClock([&now] { return now; });
    Source source(1, 8);
    engine.run([&] {
        EXPECT_TRUE(output->registerSource(&source));
        EXPECT_EQ(output->starts, 1);
        output->unregisterSource(&source);
        // The limit is strict: at exactly 5000 ms idle the device keeps running, and one
        // millisecond more stops it. Registering a source afterwards starts it again.
        now += 5000;
        output->performHousekeeping();
        EXPECT_EQ(output->stops, 0);
        now += 1;
        output->performHousekeeping();
        EXPECT_EQ(output->stops, 1);
        EXPECT_TRUE(output->registerSource(&source));
        EXPECT_EQ(output->starts, 2);
        output->unregisterAllSources();
    });
}

TEST(AudioOutput, QueuedSamplesNeverGoNegative)
{
    FakeAudioEngine engine;
    auto output = makeOutput(engine, 2);
    // 3200 samples over two channels are 1600 per channel, which is 100 ms at 16000 Hz. Returning
    // 5000, more than was submitted, must leave zero and not -1800.
    output->onBufferSubmitted(3200);
    engine.drain();
    EXPECT_EQ(output->getQueuedSampleCount(), 3200);
    EXPECT_EQ(output->getQueuedMs(), 100);
    output->onBufferReturned(5000);
    engine.drain();
    EXPECT_EQ(output->getQueuedSampleCount(), 0);
    EXPECT_EQ(output->getQueuedMs(), 0);
}
