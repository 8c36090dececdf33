// The transmit settings a group accepts, codec by codec: at the largest accepted setting a packet
// fits the limit, one setting above the group is refused, and an encoder handed an area of the
// limit never writes past it.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "configuration/policy/EnginePolicy.h"
#include "configuration/policy/RtpMapEntry.h"
#include "shared/LoggerTestSupport.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/group/GroupTransmitLimits.h"
#include "tavric/rtp/RtpPayloadManager.h"

namespace
{
    constexpr int32_t kUnused = -1;

    struct _LimitRow_t
    {
        ConfigurationObjects::TxAudio::TxCodec_t codec;
        const char* setting; // "framingMs" or "blockCount"
        int32_t largest;
        int32_t above; // kUnused: no setting makes packets too large
        int rate;      // the engine format
        int channels;
    };

    using Tx = ConfigurationObjects::TxAudio;
    // 4004 bytes: 4096 less the RTP header, the longest talker extension and encryption's growth.
    const _LimitRow_t kRows[] = {
        {Tx::ctPcm, "framingMs", 60, 70, 16000, 2},
        {Tx::ctPcm, "framingMs", 250, 260, 8000, 1},
        {Tx::ctG711ulaw, "framingMs", 500, 510, 16000, 2},
        {Tx::ctG711alaw, "framingMs", 500, 510, 16000, 2},
        {Tx::ctGsm610, "framingMs", 2420, 2440, 16000, 2},
        {Tx::ctG729a, "framingMs", 4000, 4020, 16000, 2},
        {Tx::ctCvsd, "framingMs", 4000, 4010, 16000, 2},
        {Tx::ctSpxNb2150, "framingMs", 14880, 14900, 16000, 2},
        {Tx::ctSpxNb24600, "framingMs", 1300, 1320, 16000, 2},
        {Tx::ctAmrNb12200, "framingMs", 65530, kUnused, 16000, 2},
        {Tx::ctOpus24000, "framingMs", 120, kUnused, 16000, 2},
        {Tx::ctC23200, "blockCount", 500, 501, 8000, 1},
        {Tx::ctC22400, "blockCount", 667, 668, 8000, 1},
        {Tx::ctC21300, "blockCount", 616, 617, 8000, 1},
        {Tx::ctC2700, "blockCount", 1144, 1145, 8000, 1},
        // 40 ms blocks: beyond 1638 a packet outlasts the 16-bit framing.
        {Tx::ctC2450, "blockCount", 1638, 1639, 8000, 1},
        {Tx::ctMelpe600, "blockCount", 572, 573, 16000, 2},
        {Tx::ctMelpe1200, "blockCount", 364, 365, 16000, 2},
        {Tx::ctMelpe2400, "blockCount", 572, 573, 16000, 2},
    };

    class Codecs
    {
    public:
        explicit Codecs(int rate, int channels)
        {
            ConfigurationObjects::EnginePolicy policy;
            nlohmann::json::parse(ConfigurationObjects::DEFAULT_RTP_MAP_JSON).get_to(policy.rtpMap);
            policy.audio.internalRate = rate;
            policy.audio.internalChannels = channels;
            manager.applyPolicy(policy);
        }
        Tx txAudio(const _LimitRow_t& row, int32_t value) const
        {
            Tx tx;
            tx.encoder = row.codec;
            tx.encoderKey = manager.keyOfCoderCode(row.codec);
            (std::string(row.setting) == "framingMs" ? tx.framingMs : tx.blockCount) = value;
            return tx;
        }
        RtpPayloadManager manager;
    };

    // The encoder as the microphone sets it up for these settings.
    std::unique_ptr<IEncoder> microphoneEncoder(const Codecs& codecs, const Tx& tx)
    {
        std::unique_ptr<IEncoder> encoder = codecs.manager.getEncoderByKey(tx.encoderKey, false);
        encoder->setFramingMs(static_cast<uint16_t>(tx.blockCount >= 1 ? 0 : tx.framingMs));
        encoder->setBlockCount(static_cast<uint16_t>(tx.blockCount));
        return encoder;
    }

    std::vector<int16_t> tone(size_t count)
    {
        std::vector<int16_t> pcm(count);
        for (size_t i = 0; i < count; ++i)
            pcm[i] = static_cast<int16_t>(6000 * std::sin(static_cast<double>(i) * 0.07));
        return pcm;
    }

    // The first packet of enough audio for three, into an area of exactly capacity bytes.
    size_t firstPacket(IEncoder& encoder, size_t capacity, size_t samplesPerPacket)
    {
        const std::vector<int16_t> pcm = tone(3 * samplesPerPacket);
        encoder.feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
        const auto area = std::make_unique<uint8_t[]>(capacity);
        size_t count = 0;
        // A converter's start-up delay may cost the first packet.
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            if (const size_t bytes = encoder.extract(area.get(), capacity, &count))
                return bytes;
        }
        return 0;
    }

    size_t samplesPerPacket(const IEncoder& encoder, const _LimitRow_t& row)
    {
        const double ms = encoder.framesByBlocks() ? encoder.getSmoothingTxMs() : encoder.getFramingMs();
        return static_cast<size_t>(std::ceil(ms * row.rate / 1000.0)) * static_cast<size_t>(row.channels) + 1;
    }
}

TEST(GroupTransmitLimits, EveryCodecAtItsLargestSettingFitsAndOneAboveIsRefused)
{
    const size_t limit = GroupTransmitLimits::maxPayloadBytes();
    ASSERT_EQ(limit, 4004u);
    for (const _LimitRow_t& row : kRows)
    {
        SCOPED_TRACE(std::string(Tx::codecName(row.codec)) + " " + row.setting + " at " + std::to_string(row.rate));
        const Codecs codecs(row.rate, row.channels);
        const Tx largest = codecs.txAudio(row, row.largest);
        EXPECT_EQ(GroupTransmitLimits::refusal(codecs.manager, largest, row.rate, row.channels), "");

        std::unique_ptr<IEncoder> encoder = microphoneEncoder(codecs, largest);
        ASSERT_TRUE(encoder->start());
        const size_t bytes = firstPacket(*encoder, limit, samplesPerPacket(*encoder, row));
        EXPECT_GT(bytes, 0u);
        EXPECT_LE(bytes, limit);
        if (row.codec != Tx::ctOpus24000)
        {
            EXPECT_EQ(bytes, encoder->getMaxPayloadBytes());
        }

        if (row.above == kUnused)
            continue;
        const Tx above = codecs.txAudio(row, row.above);
        const std::string refusal = GroupTransmitLimits::refusal(codecs.manager, above, row.rate, row.channels);
        EXPECT_NE(refusal.find(std::string("txAudio.") + row.setting + " " + std::to_string(row.above)),
                  std::string::npos)
            << refusal;
        const bool tooLong = row.codec == Tx::ctC2450;
        EXPECT_NE(refusal.find(tooLong ? "does not start" : "a packet holds at most 4004 bytes"), std::string::npos)
            << refusal;
        if (tooLong)
            continue;

        // An encoder that gets these settings anyway drops what does not fit, writes nothing past
        // its area (the area is exactly the limit) and says so once.
        TestLogger logs;
        std::unique_ptr<IEncoder> oversized = microphoneEncoder(codecs, above);
        ASSERT_TRUE(oversized->start());
        EXPECT_GT(oversized->getMaxPayloadBytes(), limit);
        EXPECT_EQ(firstPacket(*oversized, limit, samplesPerPacket(*oversized, row)), 0u);
        EXPECT_EQ(oversized->getCachedSamples(), 0u);
        EXPECT_EQ(logs.count("exceeds the 4004-byte area"), 1u);
    }
}

TEST(GroupTransmitLimits, SettingsOutsideSixteenBitsAreRefusedBeforeAnyEncoderSeesThem)
{
    const Codecs codecs(16000, 2);
    const _LimitRow_t g711{Tx::ctG711ulaw, "framingMs", 0, 0, 16000, 2};
    const _LimitRow_t melpe{Tx::ctMelpe2400, "blockCount", 0, 0, 16000, 2};
    EXPECT_EQ(GroupTransmitLimits::refusal(codecs.manager, codecs.txAudio(g711, 65540), 16000, 2),
              "txAudio.framingMs 65540 is not a whole number from 0 to 65535");
    EXPECT_EQ(GroupTransmitLimits::refusal(codecs.manager, codecs.txAudio(melpe, -1), 16000, 2),
              "txAudio.blockCount -1 is not a whole number from 0 to 65535");
    // The bridge path takes framingMs as it stands, though the microphone frames by blocks.
    Tx bridged = codecs.txAudio(g711, 510);
    bridged.blockCount = 2;
    EXPECT_NE(GroupTransmitLimits::refusal(codecs.manager, bridged, 16000, 2).find("on the bridge path"),
              std::string::npos);
}
