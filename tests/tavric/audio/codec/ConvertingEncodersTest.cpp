// Encoders behind a rate converter, at the engine's default format (16000 Hz stereo): a fresh
// encoder, as every transmission makes, gives its first packet from the first packet's worth of
// audio, and one packet for each packet's worth after it.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "configuration/policy/RtpMapEntry.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/rtp/RtpPayloadManager.h"

// Runs each codec through the same steps: configure, start, then three rounds of feeding one
// packet's worth and extracting twice. The first extract must give a packet and the second
// nothing.
TEST(ConvertingEncoders, TheFirstPacketOfAFreshEncoderIsWhole)
{
    struct Row
    {
        // Looked up in the default RTP map, so a name without an entry there stops the test at the
        // null check.
        const char* name;
        uint16_t framingMs;
        uint16_t blockCount;
        size_t inputPerPacket; // 32 samples a millisecond
    };
    // A row sets either a framing or a block count and leaves the other at 0. At 32 samples a
    // millisecond, 60 ms is 1920 samples and the 720 of ctMelpe2400 are 22.5 ms.
    const Row rows[] = {
        {"ctG711ulaw", 60, 0, 1920}, {"ctG711alaw", 20, 0, 640},   {"ctGsm610", 40, 0, 1280},
        {"ctG729a", 20, 0, 640},     {"ctAmrNb12200", 20, 0, 640}, {"ctSpxNb8000", 20, 0, 640},
        {"ctCvsd", 20, 0, 640},      {"ctMelpe2400", 0, 1, 720},   {"ctOpus16000", 60, 0, 1920},
        {"ctC23200", 0, 1, 640},     {"ctC21300", 0, 2, 2560},
    };
    RtpPayloadManager manager;
    manager.setEngineAudioFormat(16000, 2);
    manager.updateMap(ConfigurationObjects::Json::parse(ConfigurationObjects::DEFAULT_RTP_MAP_JSON)
                          .get<std::vector<ConfigurationObjects::RtpMapEntry>>());
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::unique_ptr<IEncoder> encoder = manager.getEncoderByName(row.name, false);
        ASSERT_NE(encoder, nullptr);
        // Both settings come before start, because a framing raised later can ask for more than
        // the converter was prepared for.
        encoder->setFramingMs(row.framingMs);
        encoder->setBlockCount(row.blockCount);
        ASSERT_TRUE(encoder->start());
        std::vector<int16_t> pcm(row.inputPerPacket);
        std::vector<uint8_t> payload(8192);
        for (int packet = 0; packet < 3; ++packet)
        {
            // i / 2 gives both channels of a frame the same value. The phase restarts with each
            // packet, which does no harm as the sound itself is not compared.
            for (size_t i = 0; i < pcm.size(); ++i)
                pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 300.0 * static_cast<double>(i / 2) / 16000));
            encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
            size_t reported = 0;
            EXPECT_GT(encoder->extract(payload.data(), payload.size(), &reported), 0u) << "packet " << packet;
            EXPECT_GT(reported, 0u) << "packet " << packet;
            // The packet has to use up its input completely; a remainder would build up as delay
            // over a transmission.
            EXPECT_EQ(encoder->getCachedSamples(), 0u) << "packet " << packet;
            EXPECT_EQ(encoder->extract(payload.data(), payload.size(), &reported), 0u) << "packet " << packet;
        }
        encoder->stop();
    }
}
