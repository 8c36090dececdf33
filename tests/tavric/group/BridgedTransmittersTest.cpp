// Bridged talkers re-sent by a group, on a fake clock at a 60 ms transmit interval.

#include <gtest/gtest.h>

#include <memory>

#include "shared/ExecutorTestSupport.h"
#include "shared/LoggerTestSupport.h"
#include "tavric/GroupTestSupport.h"
#include "tavric/audio/codec/G711Codec.h"
#include "tavric/audio/codec/MelpeCodec.h"
#include "tavric/group/BridgedTransmitters.h"
#include "tavric/group/FakeTransmitHost.h"
#include "tavric/rtp/RtpHeader.h"

namespace
{
    using Mode = ConfigurationObjects::GroupBridgeTargetOutputDetail;
    constexpr size_t kTick = 480; // 60 ms at 8000 Hz

    // A bridge encoder: 8000 Hz mono on both sides.
    std::unique_ptr<IEncoder> started(std::unique_ptr<IEncoder> encoder, uint16_t framingMs)
    {
        // Everything is set before start(). Both sides have the same rate and channel count, so
        // the sample counts in these tests carry over to timestamps unchanged.
        encoder->setFramingMs(framingMs);
        encoder->setInternalFormat(8000, 1);
        encoder->setSamplingRate(8000);
        encoder->setChannels(1);
        encoder->start();
        return encoder;
    }

    std::unique_ptr<IEncoder> g711(uint16_t framingMs = 60)
    {
        return started(std::make_unique<G711Encoder>(G711Base::tMulaw), framingMs);
    }

    // framingMs is read when an encoder is made, so a test may change it after building the
    // fixture but before its first hand-over.
    struct BridgeHost : IBridgedTransmitterHost
    {
        std::unique_ptr<IEncoder> createBridgeEncoder() override { return g711(framingMs); }
        uint8_t remotePriority() const override { return 0; }
        uint16_t framingMs = 60;
    };

    // The order of members matters: bridged points to tx, and both point to the hosts above them,
    // so they are destroyed in the reverse order. Both clocks capture this, so a fixture must stay
    // where it was built.
    struct BridgeFixture
    {
        TransmitTest::FakeHost host;
        TransmitTest::FakeTalkers talkers;
        GroupEventRecorder events;
        BridgeHost bridgeHost;
        uint64_t nowMs = 50000;
        std::unique_ptr<GroupTransmitter> tx;
        std::unique_ptr<BridgedTransmitters> bridged;

        explicit BridgeFixture(Mode::BridgingOpMode_t mode)
        {
            GroupTransmitter::Settings txSettings;
            txSettings.groupId = "{g}";
            tx = std::make_unique<GroupTransmitter>(txSettings, &host, &talkers, &events, [this] { return nowMs; });
            BridgedTransmitters::Settings settings;
            settings.groupId = "{g}";
            settings.mode = mode;
            settings.txAudio.framingMs = 60;
            // These two bursts fix the counts expected below: start flags on the first two packets
            // and three end packets at the close.
            settings.txAudio.initialHeaderBurst = 2;
            settings.txAudio.trailingHeaderBurst = 3;
            settings.internalRate = 8000;
            settings.internalChannels = 1;
            bridged =
                std::make_unique<BridgedTransmitters>(settings, tx.get(), &host, &bridgeHost, [this] { return nowMs; });
        }
        void handIn(uint32_t ssrc, size_t samples)
        {
            const std::vector<int16_t> pcm(samples, 3000);
            bridged->queueToTransmitter(ssrc, {}, pcm);
        }
        // One tick, 60 ms on.
        void tick()
        {
            // Time moves before the tick, so the first tick after a hand-over already sees 60 ms
            // of silence.
            nowMs += 60;
            bridged->onTick();
        }
    };

    uint16_t flagsOf(const std::vector<uint8_t>& datagram)
    {
        const RtpHeader::View view(datagram.data(), datagram.size());
        if (!view.hasExtension())
            return 0;
        // The flags are the first two extension bytes, high byte first: 0 followed by tfEnd reads
        // as tfEnd. A packet without an extension reads as 0.
        return static_cast<uint16_t>(view.extensionData()[0] << 8 | view.extensionData()[1]);
    }
}

TEST_ON_QUEUE(BridgedTransmittersTest, ATalkerStartsAfter1440SamplesThenSendsOnePacketATick, "engineMainQ")
{
    BridgeFixture f(Mode::bomMultistream);
    // 960 samples start the timer but fall short of 1440, so the first tick sends nothing. The
    // next 480 reach the threshold exactly.
    f.handIn(7, 2 * kTick);
    EXPECT_TRUE(f.host.timerOn);
    f.tick();
    EXPECT_TRUE(f.host.sent.empty());
    f.handIn(7, kTick);
    f.tick();
    ASSERT_EQ(1u, f.host.sent.size());
    EXPECT_EQ(RtpUtils::tfStart, flagsOf(f.host.sent[0]));
    // Each round adds 480 samples and sends 480, so the 960 left after the first packet stay as a
    // cushion.
    for (int i = 0; i < 4; ++i)
    {
        f.handIn(7, kTick);
        f.tick();
    }
    ASSERT_EQ(5u, f.host.sent.size());
    const RtpHeader::View first(f.host.sent[0].data(), f.host.sent[0].size());
    const RtpHeader::View last(f.host.sent[4].data(), f.host.sent[4].size());
    EXPECT_EQ(4, last.sequence() - first.sequence());
    EXPECT_EQ(4u * kTick, last.timestamp() - first.timestamp());
    // The second start header rode the second packet; the rest carry none.
    EXPECT_EQ(RtpUtils::tfStart, flagsOf(f.host.sent[1]));
    EXPECT_EQ(0, flagsOf(f.host.sent[2]));
}

TEST_ON_QUEUE(BridgedTransmittersTest, ATalkerThatFallsSilentIsClosedAfter500MsWithAnEndBurst, "engineMainQ")
{
    BridgeFixture f(Mode::bomMultistream);
    f.handIn(7, 3 * kTick);
    const uint64_t lastAudio = f.nowMs;
    size_t audioPackets = 0;
    // Eight ticks, at 60 to 480 ms. The first three send the 1440 samples and the other five send
    // nothing, as 500 ms have not yet passed.
    while (f.nowMs - lastAudio < 480)
    {
        f.tick();
        audioPackets = f.host.sent.size();
    }
    EXPECT_EQ(3u, audioPackets);
    f.tick(); // 540 ms of silence
    // The whole trailing burst of three leaves in the single tick that closes the talker.
    ASSERT_EQ(audioPackets + 3, f.host.sent.size());
    for (size_t i = audioPackets; i < f.host.sent.size(); ++i)
    {
        const RtpHeader::View view(f.host.sent[i].data(), f.host.sent[i].size());
        EXPECT_EQ(view.declaredLength(), f.host.sent[i].size());
        EXPECT_EQ(RtpUtils::tfEnd, flagsOf(f.host.sent[i]));
    }
    // A closed talker stays listed but must not send its end burst again.
    f.tick();
    EXPECT_EQ(audioPackets + 3, f.host.sent.size());

    // Closed, it goes 2000 ms after the last hand-over, and the timer with it.
    f.bridged->removeStaleTransmitters(lastAudio + 1999);
    EXPECT_EQ(1u, f.bridged->entryCount());
    f.bridged->removeStaleTransmitters(lastAudio + 2000);
    EXPECT_EQ(0u, f.bridged->entryCount());
    EXPECT_FALSE(f.host.timerOn);
}

TEST_ON_QUEUE(BridgedTransmittersTest, AnOpenTalkerGoesAfter30SecondsAndTheRingKeepsTheNewest8000, "engineMainQ")
{
    BridgeFixture f(Mode::bomMultistream);
    f.handIn(7, 9000);
    // 9000 samples into a ring of 8000 push 1000 out.
    EXPECT_EQ(8000u, f.bridged->bufferedSamples(7));
    // No tick has run, so the talker was never closed and the 2000 ms limit for closed ones does
    // not apply. Its age counts from the hand-over.
    f.bridged->removeStaleTransmitters(f.nowMs + 29999);
    EXPECT_EQ(1u, f.bridged->entryCount());
    f.bridged->removeStaleTransmitters(f.nowMs + 30000);
    EXPECT_EQ(0u, f.bridged->entryCount());
}

TEST_ON_QUEUE(BridgedTransmittersTest, RawModeRefusesEveryHandOver, "engineMainQ")
{
    TestLogger logs;
    BridgeFixture f(Mode::bomRaw);
    f.handIn(7, kTick);
    // The refusal comes before any entry is made, so nothing is left to clean up.
    EXPECT_EQ(0u, f.bridged->entryCount());
    EXPECT_TRUE(logs.contains("queueToTransmitter '{g}': not allowed if in bomRaw mode"));
}

TEST_ON_QUEUE(BridgedTransmittersTest, MixedStreamSendsTwoTalkersAsOneStream, "engineMainQ")
{
    BridgeFixture f(Mode::bomMixedStream);
    // The mix has one encoder of its own, handed over before any audio arrives.
    f.bridged->setMixingEncoder(g711(), {});
    f.handIn(7, 3 * kTick);
    f.handIn(8, 3 * kTick);
    // Both talkers hold the 1440 samples a start needs, so both are in the mix from the first
    // tick.
    f.tick();
    f.tick();
    ASSERT_EQ(2u, f.host.sent.size());
    const RtpHeader::View first(f.host.sent[0].data(), f.host.sent[0].size());
    const RtpHeader::View second(f.host.sent[1].data(), f.host.sent[1].size());
    EXPECT_EQ(first.ssrc(), second.ssrc());
    EXPECT_EQ(kTick, second.timestamp() - first.timestamp());
    // Two ticks took 480 samples each from this talker's 1440. The mix draws on every talker, yet
    // sends one packet a tick instead of two.
    EXPECT_EQ(kTick, f.bridged->bufferedSamples(7));
}

// A MELPe block at 2400 bit/s holds 22.5 ms: each packet of one block moves the stream on by 180
// ticks of the 8 kHz clock, not by the 176 that dividing the 180 samples by 8 first would give.
TEST_ON_QUEUE(BridgedTransmittersTest, AMixedStreamOfMelpeStepsByTheAudioOfEachBlock, "engineMainQ")
{
    BridgeFixture f(Mode::bomMixedStream);
    f.bridged->setMixingEncoder(started(std::make_unique<MelpeEncoder>(2400), 0), {});
    f.handIn(7, 3 * kTick);
    f.tick();
    f.tick();
    ASSERT_EQ(2u, f.host.sent.size());
    const RtpHeader::View first(f.host.sent[0].data(), f.host.sent[0].size());
    const RtpHeader::View second(f.host.sent[1].data(), f.host.sent[1].size());
    // In whole numbers 180 / 8 is 22, and 22 * 8 is 176; the four ticks lost would add up with
    // every block.
    EXPECT_EQ(180u, second.timestamp() - first.timestamp());
}

// 600 ms of G.711 is 4800 bytes, more than the area the bridge encodes into: the packet is dropped,
// nothing is written past the area, and the talker's headers, its end among them, still go out.
TEST_ON_QUEUE(BridgedTransmittersTest, APacketLargerThanTheEncodeAreaIsDroppedNotWrittenPastIt, "engineMainQ")
{
    TestLogger logs;
    BridgeFixture f(Mode::bomMultistream);
    // Set before the hand-over, so the talker's encoder is made with 600 ms framing.
    f.bridgeHost.framingMs = 600;
    // Laid out as flagsOf() reads it, with the flag in the second byte.
    const std::vector<uint8_t> end = {0, static_cast<uint8_t>(RtpUtils::tfEnd), 0, 0};
    // At one byte a sample, 4800 samples become a single 4800-byte packet, 704 over the area.
    const std::vector<int16_t> pcm(4800, 3000);
    f.bridged->queueToTransmitter(7, end, pcm);
    // Twelve ticks cover 720 ms, longer than the 600 ms handed in, which leaves time for the end
    // to go out.
    for (int i = 0; i < 12; ++i)
        f.tick();
    EXPECT_EQ(logs.count("a 4800-byte packet exceeds the 4096-byte area"), 1u);
    ASSERT_FALSE(f.host.sent.empty());
    // Dropping the audio must not leave a datagram whose headers promise more or less than it
    // carries.
    for (const std::vector<uint8_t>& datagram : f.host.sent)
        EXPECT_EQ(RtpHeader::View(datagram.data(), datagram.size()).declaredLength(), datagram.size());
    EXPECT_EQ(flagsOf(f.host.sent.back()), RtpUtils::tfEnd);
}
