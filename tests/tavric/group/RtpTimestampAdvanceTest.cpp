// How far each RTP packet moves the timestamp on: for every codec of the default map, at every
// framing and block count a group can ask for and in every engine format, the advance is the
// codec clock's ticks for the audio the packet holds (8 a millisecond, Opus 48), measured from
// the samples its encoder took out of its cache. The 8000 Hz mono rows are also what bridges send.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "configuration/policy/RtpMapEntry.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/group/GroupTransmitter.h"
#include "tavric/rtp/RtpPayloadManager.h"

namespace
{
    struct AdvanceFormat
    {
        int rate;
        int channels;
    };

    struct AdvanceFraming
    {
        uint16_t framingMs;
        uint16_t blockCount;
    };

    std::vector<int16_t> advanceTone(size_t samples, int channels, int rate)
    {
        std::vector<int16_t> pcm(samples);
        for (size_t i = 0; i < samples; ++i)
            pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i / channels) / rate));
        return pcm;
    }

    // Feeds 400 ms in 10 ms blocks (a packet of the longest framing, four 90 ms MELPe blocks, fits);
    // for each packet, the advance and what the packet held.
    struct _Packet_t
    {
        uint32_t advance;
        size_t consumed;
    };
    std::vector<_Packet_t> packetsOf(IEncoder& encoder, AdvanceFormat format)
    {
        std::vector<_Packet_t> packets;
        const size_t block = static_cast<size_t>(format.rate / 100 * format.channels);
        const std::vector<int16_t> pcm = advanceTone(block, format.channels, format.rate);
        std::vector<uint8_t> payload(8192);
        for (int i = 0; i < 40; ++i)
        {
            encoder.feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
            size_t before = encoder.getCachedSamples();
            size_t reported = 0;
            while (encoder.extract(payload.data(), payload.size(), &reported) != 0)
            {
                const size_t after = encoder.getCachedSamples();
                packets.push_back({GroupTransmitter::timestampAdvance(encoder.getRtpTsMultiplier(), reported,
                                                                      format.rate, format.channels),
                                   before - after});
                before = after;
            }
        }
        return packets;
    }
}

TEST(RtpTimestampAdvance, EveryCodecAtEveryFramingAdvancesByTheAudioItSent)
{
    const std::vector<AdvanceFormat> formats = {{8000, 1}, {16000, 1}, {16000, 2}};
    // What the microphone asks an encoder for: a framing without blocks, or blocks without a framing.
    const std::vector<AdvanceFraming> framings = {{10, 0},  {20, 0}, {30, 0}, {40, 0}, {60, 0}, {80, 0},
                                                  {120, 0}, {0, 1},  {0, 2},  {0, 3},  {0, 4}};
    for (const AdvanceFormat& format : formats)
    {
        RtpPayloadManager manager;
        manager.setEngineAudioFormat(format.rate, format.channels);
        manager.updateMap(ConfigurationObjects::Json::parse(ConfigurationObjects::DEFAULT_RTP_MAP_JSON)
                              .get<std::vector<ConfigurationObjects::RtpMapEntry>>());
        for (const auto& [key, entry] : manager.getCodecTable())
        {
            size_t checked = 0;
            for (const AdvanceFraming& framing : framings)
            {
                SCOPED_TRACE(entry.name + " at " + std::to_string(format.rate) + "/" + std::to_string(format.channels) +
                             ", framing " + std::to_string(framing.framingMs) + " ms, blocks " +
                             std::to_string(framing.blockCount));
                std::unique_ptr<IEncoder> encoder = manager.getEncoderByKey(key, false);
                ASSERT_NE(encoder, nullptr);
                encoder->setFramingMs(framing.framingMs);
                encoder->setBlockCount(framing.blockCount);
                ASSERT_TRUE(encoder->start());
                const uint64_t perSecond = static_cast<uint64_t>(format.rate) * format.channels;
                for (const _Packet_t& packet : packetsOf(*encoder, format))
                {
                    // Ticks = multiplier x milliseconds held = multiplier x consumed x 1000 / perSecond.
                    const uint64_t scaled = uint64_t{encoder->getRtpTsMultiplier()} * packet.consumed * 1000;
                    ASSERT_EQ(scaled % perSecond, 0u) << "a packet of a fraction of a clock tick";
                    ASSERT_EQ(packet.advance, scaled / perSecond) << "consumed " << packet.consumed;
                    ++checked;
                }
                encoder->stop();
            }
            EXPECT_GT(checked, 0u) << entry.name << " sends nothing at " << format.rate << "/" << format.channels;
        }
    }
}
