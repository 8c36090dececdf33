/*
 * Runs ExternalEncoder and ExternalDecoder against small loadable test modules, each variant built
 * to behave in its own way. loadedModule loads the shared library and attaches a descriptor, and
 * the wrappers then work on a raw pointer to it, so the module has to outlive them. The first case
 * carries a tone through a working module in both engine formats, and the others cover a module
 * that refuses to create a codec, one without the optional entries and a payload too large for the
 * output area. What the module was asked to do is read from the log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "TavricTestPaths.h"
#include "shared/LoggerTestSupport.h"
#include "tavric/audio/codec/CodecTestSupport.h"
#include "tavric/audio/codec/ExternalCodec.h"

namespace
{
    using CodecTest::rms;
    using CodecTest::stamped;

    // A loaded test module described as its descriptor entry says: 8000 Hz mono, multiplier 8.
    std::unique_ptr<LoadableModule> loadedModule(const char* variant)
    {
        ConfigurationObjects::ExternalModule configuration;
        configuration.name = std::string("mod-") + variant;
        // The variant picks the library: "good" loads test-codec-module-good.so from the test
        // module directory.
        configuration.file = std::string(TAVRIC_TEST_MODULE_DIR "/test-codec-module-").append(variant).append(".so");
        auto module = std::make_unique<LoadableModule>();
        module->setConfiguration(configuration);
        // EXPECT, because an ASSERT macro returns without a value and cannot be used in a function
        // that returns one. A failed load is therefore reported and the function carries on.
        EXPECT_TRUE(module->load()) << variant;
        auto descriptor = std::make_unique<ConfigurationObjects::ExternalCodecDescriptor>();
        descriptor->deserialize(R"({"rtpPayloadType":101,"samplingRate":8000,"channels":1,"rtpTsMultiplier":8})");
        // Ownership of the descriptor passes to the module here.
        module->attachCodecDescriptor(std::move(descriptor));
        return module;
    }

    std::vector<int16_t> externalTone(size_t frames, int rate, int channels)
    {
        std::vector<int16_t> pcm;
        for (size_t i = 0; i < frames; ++i)
        {
            const auto value = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 250.0 * static_cast<double>(i) / rate));
            // Adds one whole frame at a time, the same value in each channel, so the result has
            // frames x channels samples.
            pcm.insert(pcm.end(), static_cast<size_t>(channels), value);
        }
        return pcm;
    }

}

// The module works at 8000 Hz mono; the wrappers convert the engine format on the way in and out.
TEST(ExternalCodec, ModuleCarriesAudioInBothEngineFormats)
{
    for (const int channels : {1, 2})
    {
        TestLogger logs;
        const int rate = channels == 1 ? 8000 : 16000;
        // Declared before the wrappers that point to it, so that it is destroyed after them, also
        // when an assertion leaves the loop early.
        const std::unique_ptr<LoadableModule> module = loadedModule("good");
        auto encoder = stamped(new ExternalEncoder(module.get()), rate, channels);
        auto decoder = stamped(new ExternalDecoder(module.get()), rate, channels);
        // Set before start, which has to pass it on: the log line "framing 40" is checked below.
        encoder->setFramingMs(40);
        ASSERT_TRUE(encoder->start());
        ASSERT_TRUE(decoder->start());
        EXPECT_EQ(encoder->getRtpTsMultiplier(), 8);
        EXPECT_EQ(encoder->getSmoothingTxMs(), 0.0);
        EXPECT_TRUE(logs.contains("framing 40"));
        EXPECT_TRUE(logs.contains("created encoder 'mod-good'"));

        const std::vector<int16_t> pcm = externalTone(static_cast<size_t>(rate), rate, channels);
        std::vector<uint8_t> payload(1024);
        std::vector<int16_t> area(40000);
        std::vector<int16_t> decoded;
        // 20 ms of input per feed against a framing of 40 ms, so about every second feed completes
        // a packet.
        const size_t chunk = static_cast<size_t>(rate / 50 * channels);
        for (size_t at = 0; at + chunk <= pcm.size(); at += chunk)
        {
            encoder->feed(pcm.data() + at, chunk, AudioUtils::Vad::vrNone);
            size_t count = 0;
            while (const size_t bytes = encoder->extract(payload.data(), payload.size(), &count))
            {
                // 40 ms at 8000 Hz mono is 320 samples, and this module makes one byte of each.
                // The count is the same in either engine format.
                EXPECT_EQ(bytes, 320u);
                EXPECT_EQ(count, 320u);
                const int samples = decoder->decode(payload.data(), bytes, area.data(), area.size());
                ASSERT_GT(samples, 0);
                decoded.insert(decoded.end(), area.begin(), area.begin() + samples);
            }
        }
        EXPECT_GE(decoded.size(), pcm.size() * 9 / 10) << channels;
        // Measures the middle half, away from start-up and end. A sine of amplitude 8000 has a
        // level of 8000 / sqrt(2), about 5657, and the result may differ by a tenth.
        EXPECT_NEAR(rms(decoded.data() + decoded.size() / 4, decoded.size() / 2) / (8000 / std::sqrt(2.0)), 1.0, 0.1);

        encoder->reset();
        EXPECT_TRUE(logs.contains("reset"));
        // This is the unique_ptr's reset, which destroys the wrapper; the arrow call above resets
        // the codec.
        encoder.reset();
        decoder.reset();
        // One for the encoder and one for the decoder.
        EXPECT_EQ(logs.count("TestModule: destroy"), 2u);
    }
}

TEST(ExternalCodec, RefusedCreationMakesNothingAndOptionalEntriesMaySkip)
{
    TestLogger logs;
    const std::unique_ptr<LoadableModule> refusing = loadedModule("create-fails");
    ExternalEncoder encoder(refusing.get());
    ExternalDecoder decoder(refusing.get());
    EXPECT_FALSE(encoder.start());
    EXPECT_FALSE(decoder.start());
    const std::vector<int16_t> pcm(1600, 1000);
    encoder.feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
    std::vector<uint8_t> out(1024);
    // Not 0 at first, so the check proves that extract clears it even without a codec behind it.
    size_t count = 3;
    EXPECT_EQ(encoder.extract(out.data(), out.size(), &count), 0u);
    EXPECT_EQ(count, 0u);
    // With no codec created, the call must not reach the module; the log is checked for the
    // absence of "reset".
    encoder.reset();
    const uint8_t payload[4] = {1, 2, 3, 4};
    int16_t area[16];
    EXPECT_EQ(decoder.decode(payload, sizeof(payload), area, 16), 0);
    EXPECT_FALSE(logs.contains("created encoder"));
    EXPECT_FALSE(logs.contains("reset"));

    // Without start, reset and framing entries the codec still works.
    const std::unique_ptr<LoadableModule> plain = loadedModule("no-optional-entries");
    auto bare = stamped(new ExternalEncoder(plain.get()), 8000, 1);
    bare->setFramingMs(20);
    ASSERT_TRUE(bare->start());
    // 20 ms at 8000 Hz mono, the first tenth of the buffer, which gives 160 bytes from a module
    // that codes one byte per sample.
    bare->feed(pcm.data(), 160, AudioUtils::Vad::vrNone);
    EXPECT_EQ(bare->extract(out.data(), out.size(), &count), 160u);
    // The module has no reset entry, so the wrapper has to do without it.
    bare->reset();
}

TEST(ExternalCodec, DecoderGivesTheModuleOnlyWhatFitsOnceConverted)
{
    const std::unique_ptr<LoadableModule> module = loadedModule("good");
    auto decoder = stamped(new ExternalDecoder(module.get()), 16000, 2);
    ASSERT_TRUE(decoder->start());
    // One sample per byte and four after conversion to 16000 Hz stereo: the whole payload would
    // need 160000 samples, four times the area.
    const std::vector<uint8_t> payload(40000, 0x20);
    constexpr size_t kCapacity = 40000;
    // Exactly the capacity, so ASan sees any write past it.
    auto area = std::make_unique<int16_t[]>(kCapacity);
    const int samples = decoder->decode(payload.data(), payload.size(), area.get(), kCapacity);
    // The part that fits is decoded, whereas the G.711 and CVSD decoders refuse an oversized
    // payload outright.
    EXPECT_GT(samples, 0);
    EXPECT_LE(samples, static_cast<int>(kCapacity));
}
