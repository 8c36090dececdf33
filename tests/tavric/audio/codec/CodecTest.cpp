/*
 * Checks the G.711 tables and the G.711 and PCM codecs by feeding interleaved 16-bit samples and
 * comparing packet sizes, reported counts and decoded samples. An encoder caches what feed gives
 * it, and extract then takes one packet's worth from that cache, so the tests watch
 * getCachedSamples to see what was consumed. Decoders are given areas of known size and must
 * report a payload that does not fit as 0 samples with dsCodecError. One case runs the PCM decoder
 * through an RtpPacket.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tavric/audio/codec/G711Codec.h"
#include "tavric/audio/codec/G711Tables.h"
#include "tavric/audio/codec/PcmCodec.h"
#include "tavric/rtp/RtpPacket.h"

namespace
{

    // Sets the same rate and channel count as the codec's own and as its internal format, then
    // takes ownership of the raw pointer.
    template <typename Codec>
    std::unique_ptr<Codec> withEngineFormat(Codec* codec, int rate, int channels)
    {
        codec->setSamplingRate(rate);
        codec->setChannels(channels);
        codec->setInternalFormat(rate, channels);
        return std::unique_ptr<Codec>(codec);
    }

    // The length is counted in frames, so the vector holds frames x channels samples, interleaved,
    // with the same value in each channel of a frame.
    std::vector<int16_t> tone(size_t frames, int channels, int rate)
    {
        std::vector<int16_t> pcm(frames * static_cast<size_t>(channels));
        for (size_t i = 0; i < frames; ++i)
        {
            const auto value = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
            for (int c = 0; c < channels; ++c)
                pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = value;
        }
        return pcm;
    }

}

TEST(G711Tables, ReferencePoints)
{
    g711TablesInit();
    // 0 and -1 sit on either side of the sign change, and the two extremes test the largest
    // magnitudes; -32768 has no positive int16_t counterpart, so a coder that negates it in 16
    // bits would go wrong here.
    const struct
    {
        int16_t sample;
        uint8_t alaw;
        uint8_t ulaw;
    } cases[] = {{0, 0xD5, 0xFF}, {-1, 0x55, 0x7E}, {32767, 0xAA, 0x80}, {-32768, 0x2A, 0x00}};
    for (const auto& item : cases)
    {
        uint8_t a = 0;
        uint8_t u = 0;
        pcm16_to_alaw(1, &item.sample, &a);
        pcm16_to_ulaw(1, &item.sample, &u);
        EXPECT_EQ(a, item.alaw) << item.sample;
        EXPECT_EQ(u, item.ulaw) << item.sample;
    }
}

TEST(G711Tables, ExpansionInvertsCoding)
{
    g711TablesInit();
    for (int code = 0; code < 256; ++code)
    {
        const auto byte = static_cast<uint8_t>(code);
        int16_t a = 0;
        int16_t u = 0;
        alaw_to_pcm16(1, &byte, &a);
        ulaw_to_pcm16(1, &byte, &u);
        // Coding loses precision from sample to code, but a sample that came from a code has to
        // map back to exactly that code.
        EXPECT_EQ(linear2alaw(a), byte) << code;
        // mu-law has two codes for zero (0x7F and 0xFF); both expand to 0.
        if (code != 0x7F)
        {
            EXPECT_EQ(linear2ulaw(u), byte) << code;
        }
    }
}

TEST(G711Codec, TwentyMsAtSixteenKhzStereoGivesOneHundredSixtyBytes)
{
    auto encoder = withEngineFormat(new G711Encoder(G711Base::tAlaw), 16000, 2);
    ASSERT_TRUE(encoder->start());
    // Three packets' worth at once: 20 ms is 320 frames or 640 stereo samples, which become 160
    // mono samples at 8000 Hz and so 160 bytes.
    const std::vector<int16_t> pcm = tone(320 * 3, 2, 16000);
    encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
    uint8_t out[4096];
    size_t count = 0;
    size_t produced = 0;
    // The converter's filter delay may cost the very first packet; later ones are whole.
    for (int packet = 0; packet < 3; ++packet)
    {
        const size_t bytes = encoder->extract(out, sizeof(out), &count);
        EXPECT_EQ(bytes, count);
        if (bytes != 0)
        {
            EXPECT_EQ(bytes, 160u);
            ++produced;
        }
    }
    EXPECT_GE(produced, 2u);
    // Each extract uses up its 640 input samples even if the converter's delay left it without a
    // packet, so three calls empty the cache of 1920.
    EXPECT_EQ(encoder->getCachedSamples(), 0u);
    EXPECT_EQ(encoder->extract(out, sizeof(out), &count), 0u);
    EXPECT_EQ(count, 0u);
}

TEST(G711Codec, EightKhzMonoRoundTrip)
{
    auto encoder = withEngineFormat(new G711Encoder(G711Base::tMulaw), 8000, 1);
    auto decoder = withEngineFormat(new G711Decoder(G711Base::tMulaw), 8000, 1);
    ASSERT_TRUE(encoder->start());
    ASSERT_TRUE(decoder->start());
    const std::vector<int16_t> pcm = tone(160, 1, 8000);
    encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
    uint8_t payload[160];
    size_t count = 0;
    ASSERT_EQ(encoder->extract(payload, sizeof(payload), &count), 160u);
    int16_t decoded[160];
    ASSERT_EQ(decoder->decode(payload, sizeof(payload), decoded, 160), 160);
    // Mu-law is lossy: for magnitudes up to 8000 its steps are at most 256 wide, so a difference
    // of 300 leaves room for rounding but not for a wrong code.
    for (size_t i = 0; i < 160; ++i)
        EXPECT_NEAR(decoded[i], pcm[i], 300) << i;
    // An empty payload is no samples, even with room in the area.
    EXPECT_EQ(decoder->decode(payload, 0, decoded, 160), 0);
}

TEST(G711Codec, DecoderRefusesPayloadBeyondCapacity)
{
    auto decoder = withEngineFormat(new G711Decoder(G711Base::tAlaw), 8000, 1);
    ASSERT_TRUE(decoder->start());
    const std::vector<uint8_t> payload(200, 0xD5);
    // One byte expands to one sample here, so 200 bytes need twice this room. The area is
    // allocated at its exact size so that a memory checker can see a write past it.
    auto exact = std::make_unique<int16_t[]>(100);
    // The payload is refused as a whole; the 100 samples that would fit are not delivered.
    EXPECT_EQ(decoder->decode(payload.data(), payload.size(), exact.get(), 100), 0);
    EXPECT_EQ(decoder->getDecodeStatus(), IDecoder::dsCodecError);
}

TEST(G711Codec, ZeroFramingConsumesNothing)
{
    auto encoder = withEngineFormat(new G711Encoder(G711Base::tAlaw), 8000, 1);
    encoder->setFramingMs(0);
    EXPECT_EQ(encoder->getMsPerBuffer(), 50);
    const std::vector<int16_t> pcm(320, 1);
    encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
    uint8_t out[64];
    // Starts at a value that extract has to overwrite, so the check below proves that the count is
    // set even when no packet comes out.
    size_t count = 99;
    EXPECT_EQ(encoder->extract(out, sizeof(out), &count), 0u);
    EXPECT_EQ(count, 0u);
    // A packet of zero length must not drain or drop the audio waiting in the cache.
    EXPECT_EQ(encoder->getCachedSamples(), 320u);
}

TEST(PcmCodec, EncodesAndDecodesInTheEngineFormat)
{
    auto encoder = withEngineFormat(new PcmEncoder(), 16000, 2);
    ASSERT_TRUE(encoder->start());
    // 400 stereo frames are 800 samples: one 20 ms packet takes 640 of them, 1280 bytes, and 160
    // stay cached.
    const std::vector<int16_t> pcm = tone(400, 2, 16000);
    encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
    std::vector<uint8_t> payload(2000);
    size_t count = 0;
    ASSERT_EQ(encoder->extract(payload.data(), payload.size(), &count), 1280u);
    // The RTP clock runs at 8 ticks per ms, whatever the engine format.
    EXPECT_EQ(count, 160u);
    EXPECT_EQ(encoder->getCachedSamples(), 160u);

    auto decoder = withEngineFormat(new PcmDecoder(), 16000, 2);
    std::vector<int16_t> decoded(700);
    // A trailing odd byte is not a sample.
    EXPECT_EQ(decoder->decode(payload.data(), 161, decoded.data(), decoded.size()), 80);
    // PCM passes unchanged, so the last whole sample compares exactly, with no tolerance.
    EXPECT_EQ(decoded[79], pcm[79]);
}

TEST(PcmCodec, PacketDecodesItsPayload)
{
    auto decoder = withEngineFormat(new PcmDecoder(), 16000, 2);
    const int16_t samples[4] = {10, -20, 30, -40};
    RtpPacket packet;
    packet.buildSkeleton(0, reinterpret_cast<const unsigned char*>(samples), sizeof(samples));
    packet.buildHeader(99, false, 1, 1, 1, nullptr, 0, 0);
    // The packet gets a raw pointer to this memory, so the vector has to stay alive until the last
    // check.
    std::vector<short> scratch(RtpPacket::kDecodeCapacity);
    packet.setDecodeScratch(scratch.data());
    EXPECT_EQ(packet.decodeToPcm(decoder.get()), 4u);
    // The last of the four samples, and a negative one: it shows that the sign and the order
    // survive the trip through payload bytes.
    EXPECT_EQ(packet.getPcmCursor()[3], -40);
}

TEST(G711Codec, DecoderRefusesWhatTheEngineFormatWouldOverflow)
{
    // At 8000 Hz stereo every byte becomes two samples: 100 bytes need 200 samples of room.
    auto decoder = withEngineFormat(new G711Decoder(G711Base::tMulaw), 8000, 2);
    ASSERT_TRUE(decoder->start());
    const std::vector<uint8_t> payload(100, 0xFF);
    // 150 samples would hold the 100 expanded bytes but not the 200 samples after the second
    // channel is added, so the room has to be checked against the converted size.
    auto exact = std::make_unique<int16_t[]>(150);
    EXPECT_EQ(decoder->decode(payload.data(), payload.size(), exact.get(), 150), 0);
    EXPECT_EQ(decoder->getDecodeStatus(), IDecoder::dsCodecError);

    auto roomy = std::make_unique<int16_t[]>(200);
    // The same decoder takes the same payload once there is room, and its status goes back to
    // dsOk: a refusal does not stick.
    EXPECT_EQ(decoder->decode(payload.data(), payload.size(), roomy.get(), 200), 200);
    EXPECT_EQ(decoder->getDecodeStatus(), IDecoder::dsOk);
}

TEST(G711Codec, FramingRaisedAfterStartIsAbandonedNotOverrun)
{
    auto encoder = withEngineFormat(new G711Encoder(G711Base::tAlaw), 8000, 2);
    ASSERT_TRUE(encoder->start());
    // Raised after start on purpose. One packet is now 8 x 60 x 2 = 960 samples, exactly what is
    // fed below, so a lack of input cannot explain the empty result.
    encoder->setFramingMs(60);
    const std::vector<int16_t> pcm(960, 100);
    encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
    uint8_t out[1024];
    size_t count = 99;
    EXPECT_EQ(encoder->extract(out, sizeof(out), &count), 0u);
    EXPECT_EQ(count, 0u);
    // The packet that could not be converted is dropped from the cache, not kept for another try.
    EXPECT_EQ(encoder->getCachedSamples(), 0u);
}
