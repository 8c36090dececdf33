/*
 * Puts the codecs through one shared round trip and then tests their individual rules. codecRows
 * describes each codec by two factories and its expected packet size, count and level; roundTrip
 * feeds 20 ms at a time, extracts until nothing comes and decodes each packet at once. The table
 * runs at 8000 Hz mono and at 16000 Hz stereo. Separate cases cover refused framings, the tone
 * that Codec 2 carries, headers and leftover bytes, and payloads that are malformed or too large.
 * For those a decoder must report an error or stay within the area it was given.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/LoggerTestSupport.h"
#include "tavric/audio/codec/AmrNbCodec.h"
#include "tavric/audio/codec/Codec2Codec.h"
#include "tavric/audio/codec/CodecTestSupport.h"
#include "tavric/audio/codec/G711Codec.h"
#include "tavric/audio/codec/G729Codec.h"
#include "tavric/audio/codec/GsmCodec.h"
#include "tavric/audio/codec/OpusCodec.h"
#include "tavric/audio/codec/PcmCodec.h"
#include "tavric/audio/codec/SpeexNbCodec.h"

namespace
{
    using CodecTest::rms;

    // In samples, not frames: 1.25 seconds at 16000 Hz stereo.
    constexpr size_t kDecodeArea = 40000;

    struct _Format_t
    {
        int rate;
        int channels;
    };

    // The codecs are made by factories, so each round trip starts with fresh state. They return
    // raw pointers, and whoever calls them takes ownership.
    struct _CodecRow_t
    {
        const char* name;
        std::function<IEncoder*()> encoder;
        std::function<IDecoder*()> decoder;
        uint16_t framingMs;  // 0: the codec's own
        int bytesPerPacket;  // -1: varies with the signal; -2: 20 ms of the engine format
        size_t outCount8k;   // reported per packet at 8000 Hz mono
        size_t outCount16k2; // at 16000 Hz stereo (0: no packets)
        // The lowest decoded level accepted, as a share of the input's. Codecs that model speech
        // do not keep the waveform, so their rows ask for less than those of PCM and G.711.
        double minLevelRatio;
    };

    // Returns the raw pointer and leaves ownership alone, unlike CodecTest::stamped, so it also
    // works on a decoder that lives on the stack.
    template <typename Codec>
    Codec* stamped(Codec* codec, _Format_t format)
    {
        codec->setSamplingRate(format.rate);
        codec->setChannels(format.channels);
        codec->setInternalFormat(format.rate, format.channels);
        return codec;
    }

    // A voiced-speech stand-in: a 150 Hz buzz with harmonics, shaped by a 4 Hz envelope.
    std::vector<int16_t> speechLike(size_t frames, _Format_t format)
    {
        std::vector<int16_t> pcm(frames * static_cast<size_t>(format.channels));
        for (size_t i = 0; i < frames; ++i)
        {
            const double t = static_cast<double>(i) / format.rate;
            double v = 0;
            // Eight harmonics from 150 to 1200 Hz, each weaker in proportion to its number. Their
            // amplitudes add up to about 2.72, so the peak stays below 3000 x 2.72 = 8160 and fits
            // in 16 bits.
            for (int h = 1; h <= 8; ++h)
                v += std::sin(2 * M_PI * 150.0 * h * t) / h;
            v *= 3000 * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t));
            for (int c = 0; c < format.channels; ++c)
                pcm[i * static_cast<size_t>(format.channels) + static_cast<size_t>(c)] = static_cast<int16_t>(v);
        }
        return pcm;
    }

    std::vector<_CodecRow_t> codecRows()
    {
        // Sizes follow from the packet's duration. Codec 2 at 1300 bit/s packs 160 ms: 208 bits
        // are 26 bytes, and 8 x 160 gives the count of 1280. AMR-NB adds two header bytes to 31 of
        // speech. The Opus count follows the engine format, 60 ms being 480 samples at 8000 Hz
        // mono and 1920 at 16000 Hz stereo, while the other counts are the same in both.
        return {
            {"PCM", [] { return new PcmEncoder(); }, [] { return new PcmDecoder(); }, 0, -2, 160, 160, 0.9},
            {"G.711", [] { return new G711Encoder(G711Base::tMulaw); },
             [] { return new G711Decoder(G711Base::tMulaw); }, 0, 160, 160, 160, 0.9},
            {"Speex", [] { return new SpeexNbEncoder(false, false, 8000); }, [] { return new SpeexNbDecoder(); }, 0, -1,
             160, 160, 0.3},
            {"AMR-NB", [] { return new AmrNbEncoder(false, AmrNbEncoder::r12200); }, [] { return new AmrNbDecoder(); },
             0, 1 + 1 + 31, 160, 160, 0.3},
            {"GSM", [] { return new GsmEncoder(); }, [] { return new GsmDecoder(); }, 0, 33, 160, 160, 0.3},
            {"G.729", [] { return new G729Encoder(); }, [] { return new G729Decoder(); }, 0, 20, 160, 160, 0.3},
            {"Codec 2", [] { return new Codec2Encoder(1300); }, [] { return new Codec2Decoder(1300); }, 0, 26, 1280,
             1280, 0.2},
            {"Opus", [] { return new OpusCodecEncoder(16000); }, [] { return new OpusCodecDecoder(); }, 60, -1, 480,
             1920, 0.3},
        };
    }

    // bytes and outCounts have one entry for each packet, in order; decoded joins the samples of
    // all packets.
    struct _RoundTrip_t
    {
        size_t packets = 0;
        std::vector<int> bytes;
        std::vector<size_t> outCounts;
        std::vector<int16_t> decoded;
    };

    _RoundTrip_t roundTrip(const _CodecRow_t& row, _Format_t format, const std::vector<int16_t>& input)
    {
        std::unique_ptr<IEncoder> encoder(stamped(row.encoder(), format));
        std::unique_ptr<IDecoder> decoder(stamped(row.decoder(), format));
        // Has to come before start. 0 leaves the framing that the codec chose itself.
        if (row.framingMs != 0)
            encoder->setFramingMs(row.framingMs);
        EXPECT_TRUE(encoder->start()) << row.name;
        EXPECT_TRUE(decoder->start()) << row.name;
        _RoundTrip_t result;
        std::vector<uint8_t> payload(4096);
        std::vector<int16_t> area(kDecodeArea);
        // 20 ms in samples, 160 at 8000 Hz mono and 640 at 16000 Hz stereo. Codecs with longer
        // packets give nothing on some of the feeds.
        const size_t chunk = static_cast<size_t>(format.rate / 50 * format.channels);
        for (size_t at = 0; at + chunk <= input.size(); at += chunk)
        {
            encoder->feed(input.data() + at, chunk, AudioUtils::Vad::vrNone);
            size_t count = 0;
            // The decoder gets each packet in the order it was made, which matters because speech
            // codecs carry state from one frame to the next.
            while (const size_t bytes = encoder->extract(payload.data(), payload.size(), &count))
            {
                ++result.packets;
                result.bytes.push_back(static_cast<int>(bytes));
                result.outCounts.push_back(count);
                const int samples = decoder->decode(payload.data(), bytes, area.data(), area.size());
                EXPECT_GE(samples, 0) << row.name;
                // A negative result has already failed the check above; treating it as 0 keeps the
                // range valid so that the run can finish.
                result.decoded.insert(result.decoded.end(), area.begin(), area.begin() + std::max(samples, 0));
            }
        }
        return result;
    }
}

class LibraryCodecTable : public ::testing::TestWithParam<_Format_t>
{};

TEST_P(LibraryCodecTable, PacketSizesOutCountsAndLevelRoundTrip)
{
    const _Format_t format = GetParam();
    const bool narrow = format.rate == 8000 && format.channels == 1;
    // One second of sound, as the length is given in frames.
    const std::vector<int16_t> input = speechLike(static_cast<size_t>(format.rate), format);
    const double inputLevel = rms(input.data(), input.size());
    for (const _CodecRow_t& row : codecRows())
    {
        const _RoundTrip_t result = roundTrip(row, format, input);
        const size_t outCount = narrow ? row.outCount8k : row.outCount16k2;
        if (outCount == 0)
        {
            EXPECT_EQ(result.packets, 0u) << row.name;
            continue;
        }
        // The longest packet in the table is Codec 2's 160 ms, of which one second holds six, so
        // six is the least that passes.
        ASSERT_GT(result.packets, 5u) << row.name;
        for (size_t i = 0; i < result.packets; ++i)
        {
            EXPECT_EQ(result.outCounts[i], outCount) << row.name << " packet " << i;
            // PCM carries 20 ms of the engine format, two bytes a sample.
            const int expectedBytes =
                row.bytesPerPacket == -2 ? 2 * format.rate / 50 * format.channels : row.bytesPerPacket;
            // Rows with -1 have no fixed size and are not compared.
            if (expectedBytes > 0)
            {
                EXPECT_EQ(result.bytes[i], expectedBytes) << row.name << " packet " << i;
            }
        }
        // A level that survives the round trip; the first packets carry the codecs' start-up.
        const size_t skip = std::min(result.decoded.size() / 4, static_cast<size_t>(format.rate / 5 * format.channels));
        // Skips 200 ms, or a quarter of the output if that is shorter, so that something is left
        // to measure.
        const double level = rms(result.decoded.data() + skip, result.decoded.size() - skip);
        EXPECT_GT(level, inputLevel * row.minLevelRatio) << row.name;
        // The upper bound catches a decoder that returns noise or clipped samples in place of
        // speech.
        EXPECT_LT(level, inputLevel * 2.0) << row.name;
    }
}

INSTANTIATE_TEST_SUITE_P(EngineFormats, LibraryCodecTable, ::testing::Values(_Format_t{8000, 1}, _Format_t{16000, 2}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // format is written as 8000Hz1ch or 16000Hz2ch.
                             return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.channels) + "ch";
                         });

TEST(LibraryCodecs, FramingsTheCodecsRefuse)
{
    TestLogger logs;
    OpusCodecEncoder opus(16000);
    // An unsupported framing is replaced and logged, not rejected with an error, so a caller has
    // to read the framing back to know what it got.
    opus.setFramingMs(10);
    EXPECT_EQ(opus.getFramingMs(), 60);
    EXPECT_TRUE(logs.contains("framing rate of 10ms is not supported by Opus - selected 60ms"));

    SpeexNbEncoder speex(false, false, 8000);
    // 30 ms is not a whole number of Speex's 20 ms frames and reads back as 20; 40 ms is two
    // frames and is accepted.
    speex.setFramingMs(30);
    EXPECT_EQ(speex.getFramingMs(), 20);
    speex.setFramingMs(40);
    EXPECT_EQ(speex.getFramingMs(), 40);

    AmrNbEncoder amr(false, AmrNbEncoder::r4750);
    // Three whole AMR-NB frames, yet the framing stays at a single one of 20 ms.
    amr.setFramingMs(60);
    EXPECT_EQ(amr.getFramingMs(), 20);
}

TEST(LibraryCodecs, OpusAtTheDefaultFormatConsumesTheWholeFraming)
{
    std::unique_ptr<OpusCodecEncoder> encoder(stamped(new OpusCodecEncoder(16000), {16000, 2}));
    encoder->setFramingMs(60);
    ASSERT_TRUE(encoder->start());
    // 2880 frames or 5760 samples, three packets of 60 ms. All of it is fed at once, so the loop
    // below has to draw the packets from the cache.
    const std::vector<int16_t> pcm = speechLike(16000 * 60 / 1000 * 3, {16000, 2});
    encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
    std::vector<uint8_t> out(4096);
    size_t count = 0;
    size_t packets = 0;
    while (encoder->extract(out.data(), out.size(), &count) != 0)
    {
        // Counted in samples of the engine format: 60 ms x 16 x 2 channels.
        EXPECT_EQ(count, 1920u);
        ++packets;
    }
    EXPECT_GE(packets, 2u);
}

namespace
{
    // The share of a channel's energy at one frequency, over blocks of 20 ms (a bin 50 Hz wide, so
    // a vocoder's pitch a few hertz off still counts): 1 for a pure tone of that frequency.
    double toneShare(const std::vector<int16_t>& pcm, _Format_t format, int channel, double hz)
    {
        // A block of 20 ms holds a whole number of periods only for multiples of 50 Hz; the 300 Hz
        // asked for here makes six. For other frequencies a pure tone would not come out as
        // exactly 1.
        const size_t block = static_cast<size_t>(format.rate / 50);
        const auto channels = static_cast<size_t>(format.channels);
        double atTone = 0;
        double total = 0;
        // A last block that is not full is left out of both sums.
        for (size_t start = 0; (start + block) * channels <= pcm.size(); start += block)
        {
            double re = 0;
            double im = 0;
            for (size_t i = 0; i < block; ++i)
            {
                const double x = pcm[(start + i) * channels + static_cast<size_t>(channel)];
                const double phase = 2 * M_PI * hz * static_cast<double>(i) / format.rate;
                re += x * std::cos(phase);
                im += x * std::sin(phase);
                total += x * x;
            }
            // Scales the squared sums to energy. A sine of amplitude A over N samples gives (A x N
            // / 2) squared; times 2 / N that is A x A x N / 2, the same as the sum of its squares.
            atTone += (re * re + im * im) * 2 / static_cast<double>(block);
        }
        // Silence has no share to speak of and gives 0 in place of a division by zero.
        return total == 0 ? 0 : atTone / total;
    }
}

// Codec 2 converts on both paths at the engine's default format, as the other 8000 Hz mono codecs
// do: every packet's worth of audio sent becomes a packet, and the packets decode to the tone sent.
TEST(LibraryCodecs, Codec2AtTheDefaultFormatCarriesTheToneSent)
{
    constexpr _Format_t kDefault{16000, 2};
    constexpr double kToneHz = 300;
    // Two seconds of stereo, 64000 samples. Halving the index below gives both channels the same
    // value.
    std::vector<int16_t> tone(static_cast<size_t>(2 * kDefault.rate * kDefault.channels));
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] =
            static_cast<int16_t>(8000 * std::sin(2 * M_PI * kToneHz * static_cast<double>(i / 2) / kDefault.rate));
    for (const int bitRate : {3200, 1300, 450})
    {
        SCOPED_TRACE(bitRate);
        TestLogger logs;
        // Only the factories, the name and the framing are read by roundTrip; the other fields are
        // for the table test, so they are 0 here.
        const _CodecRow_t row{"Codec 2",
                              [bitRate] { return new Codec2Encoder(bitRate); },
                              [bitRate] { return new Codec2Decoder(bitRate); },
                              0,
                              0,
                              0,
                              0,
                              0};
        const _RoundTrip_t result = roundTrip(row, kDefault, tone);
        // Four blocks of 20 or 40 ms: 25 or 12 packets in the two seconds.
        const size_t packetMs = 4u * static_cast<size_t>(Codec2Shared::msOfRate(bitRate));
        EXPECT_EQ(result.packets, 2000 / packetMs);
        for (const size_t count : result.outCounts)
            EXPECT_EQ(count, 8 * packetMs) << "8000 Hz samples, for the RTP timestamp";
        // A shortfall in the converter would show up as this word in the log.
        EXPECT_FALSE(logs.contains("abandoned"));
        ASSERT_FALSE(result.decoded.empty());

        // Past the codec's start-up, both channels carry the tone and little else; a vocoder gives a
        // pure tone back a good deal quieter than speech.
        const size_t skip = static_cast<size_t>(kDefault.rate / 5 * kDefault.channels);
        // Leaves more than the skipped 200 ms to measure, and makes sure that the vector built
        // next has a valid range.
        ASSERT_GT(result.decoded.size(), 2 * skip);
        // The 6400 samples skipped are a whole number of stereo frames, so the rest still begins
        // with channel 0, as toneShare expects.
        const std::vector<int16_t> steady(result.decoded.begin() + static_cast<std::ptrdiff_t>(skip),
                                          result.decoded.end());
        EXPECT_GT(rms(steady.data(), steady.size()), 0.05 * rms(tone.data(), tone.size()));
        for (const int channel : {0, 1})
        {
            EXPECT_GT(toneShare(steady, kDefault, channel, kToneHz), 0.6) << "channel " << channel;
            // The second harmonic is the check on distortion: a decoder that buzzes at the right
            // pitch would put much of its energy there.
            EXPECT_LT(toneShare(steady, kDefault, channel, 2 * kToneHz), 0.2) << "channel " << channel;
        }
    }
}

TEST(LibraryCodecs, Codec2At700RecoversItsFourFrames)
{
    std::unique_ptr<Codec2Encoder> encoder(stamped(new Codec2Encoder(700), {8000, 1}));
    std::unique_ptr<Codec2Decoder> decoder(stamped(new Codec2Decoder(700), {8000, 1}));
    ASSERT_TRUE(encoder->start());
    ASSERT_TRUE(decoder->start());
    const std::vector<int16_t> pcm = speechLike(1280, {8000, 1});
    encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
    std::vector<uint8_t> out(64);
    size_t count = 0;
    // Four frames of 28 bits are 112 bits or 14 bytes, packed without padding. A frame fills three
    // and a half bytes, so a decoder that counted whole bytes for each would find three frames in
    // the packet, not four.
    ASSERT_EQ(encoder->extract(out.data(), out.size(), &count), 14u);
    std::vector<int16_t> area(kDecodeArea);
    EXPECT_EQ(decoder->decode(out.data(), 14, area.data(), area.size()), static_cast<int>(count));
}

TEST(LibraryCodecs, TrailingBytesAndLeadingHeaderAreHandled)
{
    std::vector<int16_t> area(kDecodeArea);
    std::unique_ptr<G729Decoder> g729(stamped(new G729Decoder(), {8000, 1}));
    ASSERT_TRUE(g729->start());
    const std::vector<uint8_t> seventyFive(75, 0x11);
    // Seven frames of 10 bytes give 7 x 80 = 560 samples; the five bytes left over are ignored.
    EXPECT_EQ(g729->decode(seventyFive.data(), seventyFive.size(), area.data(), area.size()), 560);

    std::unique_ptr<GsmDecoder> gsm(stamped(new GsmDecoder(), {8000, 1}));
    ASSERT_TRUE(gsm->start());
    std::vector<uint8_t> sixtyFive(65, 0);
    sixtyFive[0] = 0xD0; // the GSM frame's magic nibble
    // One frame of 33 bytes gives 160 samples, and the remaining 32 are one byte short of a
    // second.
    EXPECT_EQ(gsm->decode(sixtyFive.data(), sixtyFive.size(), area.data(), area.size()), 160);

    // AMR-NB 12200 (frame type 7): a header byte and 31 bytes, with or without the leading 0xF0.
    std::unique_ptr<AmrNbDecoder> amr(stamped(new AmrNbDecoder(), {8000, 1}));
    ASSERT_TRUE(amr->start());
    std::vector<uint8_t> frame(33, 0);
    frame[0] = 0xF0;
    // The frame type sits in bits 3 to 6 and 0x04 is the quality bit that marks the frame as good,
    // so the byte is 0x3C.
    frame[1] = 7 << 3 | 0x04;
    EXPECT_EQ(amr->decode(frame.data(), frame.size(), area.data(), area.size()), 160);
    // The same frame from its own header on, without the first byte.
    EXPECT_EQ(amr->decode(frame.data() + 1, frame.size() - 1, area.data(), area.size()), 160);

    OpusCodecDecoder opus;
    stamped(&opus, {16000, 2});
    ASSERT_TRUE(opus.start());
    // Loss is concealed from what was decoded before, and this decoder has had no packet yet.
    EXPECT_EQ(opus.decodePlc(area.data(), area.size()), 0);
}

// Payloads a hostile sender can make: every decoder stays within the caller's area or refuses.
TEST(LibraryCodecs, HostilePayloadsStayWithinCapacity)
{
    const struct
    {
        const char* name;
        std::function<IDecoder*()> make;
        std::vector<uint8_t> payload;
        // True where the decoder must return 0 and dsCodecError in both formats. The long GSM and
        // G.729 rows decode to 48000 samples even at 8000 Hz mono, more than the area; the short
        // AMR row lacks the 31 bytes its header announces. For the false row the test checks just
        // the upper bound.
        bool refused;
    } rows[] = {
        {"Speex zeros", [] { return new SpeexNbDecoder(); }, std::vector<uint8_t>(4096, 0), true},
        {"Codec 2 450", [] { return new Codec2Decoder(450); }, std::vector<uint8_t>(4096, 0x5A), true},
        {"GSM", [] { return new GsmDecoder(); }, std::vector<uint8_t>(33 * 300, 0xD0), true},
        {"G.729", [] { return new G729Decoder(); }, std::vector<uint8_t>(10 * 600, 0x33), true},
        {"AMR FT 7 short", [] { return new AmrNbDecoder(); }, std::vector<uint8_t>{0xF0, 7 << 3 | 0x04, 0x00}, true},
        {"AMR no data", [] { return new AmrNbDecoder(); }, std::vector<uint8_t>{15 << 3}, true},
        {"Opus garbage", [] { return new OpusCodecDecoder(); }, std::vector<uint8_t>(1500, 0xFF), false},
    };
    constexpr size_t kCapacity = 40000;
    for (const auto& row : rows)
    {
        // Conversion to 16000 Hz stereo makes four samples of one, so a limit that holds at 8000
        // Hz mono has to be tested again here.
        for (const _Format_t format : {_Format_t{8000, 1}, _Format_t{16000, 2}})
        {
            std::unique_ptr<IDecoder> decoder(stamped(row.make(), format));
            ASSERT_TRUE(decoder->start()) << row.name;
            // Exactly the capacity, so ASan sees any write past it.
            auto area = std::make_unique<int16_t[]>(kCapacity);
            const int samples = decoder->decode(row.payload.data(), row.payload.size(), area.get(), kCapacity);
            EXPECT_LE(samples, static_cast<int>(kCapacity)) << row.name;
            if (row.refused)
            {
                EXPECT_EQ(samples, 0) << row.name;
                EXPECT_EQ(decoder->getDecodeStatus(), IDecoder::dsCodecError) << row.name;
            }
        }
    }
}

// The library refuses a frame longer than the area with an error code, which must not come back
// as a sample count.
TEST(LibraryCodecs, AnOpusFrameLongerThanTheAreaGivesNothing)
{
    // One header byte and 80 bytes of frame data.
    std::vector<uint8_t> packet(81, 0x55);
    packet[0] = 0xF8; // one 20 ms frame: 640 samples at 16000 Hz stereo
    OpusCodecDecoder opus;
    stamped(&opus, {16000, 2});
    ASSERT_TRUE(opus.start());
    // Less than a sixth of the 640 samples that the frame decodes to.
    auto small = std::make_unique<int16_t[]>(100);
    EXPECT_EQ(opus.decode(packet.data(), packet.size(), small.get(), 100), 0);
    EXPECT_EQ(opus.getDecodeStatus(), IDecoder::dsCodecError);
    std::vector<int16_t> area(kDecodeArea);
    // The same decoder and packet again, now with room: 20 ms x 16 x 2 = 640. The earlier refusal
    // must not leave the decoder or its status in error.
    EXPECT_EQ(opus.decode(packet.data(), packet.size(), area.data(), area.size()), 640);
    EXPECT_EQ(opus.getDecodeStatus(), IDecoder::dsOk);
}
