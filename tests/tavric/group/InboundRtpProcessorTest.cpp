/*
 * Feeds hand-built RTP datagrams to an inbound processor and checks the audio, counters and status
 * codes that come back. Datagrams go in through process(), a fake host supplies packets and
 * decoders, and decoded samples leave through pollSourceAudio(). Because the fake decoder stamps
 * each frame with a value taken from its payload, a test can tell from the polled samples which
 * packet is playing. Time stands still unless a test moves the talker's clock, so arrival jitter
 * is fully under the test's control. The watermark test swaps in a decoder that passes PCM through
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "shared/ExecutorTestSupport.h"
#include "shared/LoggerTestSupport.h"
#include "tavric/audio/NoisySpeechClip.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/group/InboundRtpProcessor.h"

namespace
{
    constexpr uint32_t kSsrc = 0x11223344;
    constexpr uint16_t kPayloadType = 0;
    constexpr size_t kRtpFrame = 160; // 20 ms at 8 per ms

    // Every payload decodes to one frame whose samples carry the payload's first byte, so the
    // order of playout shows in the audio; concealment frames carry -1.
    class FrameDecoder : public IDecoder
    {
    public:
        // The multiplier is the number of timestamp units per millisecond, and it is fixed when
        // the decoder is created.
        explicit FrameDecoder(uint16_t unitsPerMs) { setRtpTsMultiplier(unitsPerMs); }
        bool start() override { return true; }
        bool stop() override { return true; }
        // Writes a full frame of 160 samples whatever the payload length, so queue sizes in the
        // tests are whole multiples of kRtpFrame. An empty payload gives zeros.
        int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t) override
        {
            for (size_t i = 0; i < kRtpFrame; ++i)
                pcm[i] = length != 0 ? payload[0] : 0;
            return static_cast<int>(kRtpFrame);
        }
        // Must be true for the gap test, which expects missing packets to be filled with the -1
        // frames of decodePlc().
        bool supportsPlc() const override { return true; }
        int decodePlc(int16_t* pcm, size_t) override
        {
            for (size_t i = 0; i < kRtpFrame; ++i)
                pcm[i] = -1;
            return static_cast<int>(kRtpFrame);
        }
        int getImplementationSamplingRate() const override { return 8000; }
        int getImplementationChannels() const override { return 1; }
    };

    // The public switches are read at each call, so a test can change the host's behaviour between
    // two packets. The remaining callbacks do nothing.
    class FakeGroup : public IInboundRtpProcessorHost
    {
    public:
        bool ignoreAll = false;
        bool decoderAvailable = true;
        bool packetsAvailable = true;
        uint16_t unitsPerMs = 8;
        int drained = 0;

        bool shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t*) override
        {
            return ignoreAll;
        }
        uint16_t translatedRtpPayloadTypeForInbound(uint16_t payloadType) override { return payloadType; }
        std::unique_ptr<IDecoder> getDecoderByPayloadType(uint16_t) override
        {
            if (!decoderAvailable)
                return nullptr;
            return std::make_unique<FrameDecoder>(unitsPerMs);
        }
        // Each packet is pointed at the one scratch buffer the group owns, so the group has to
        // outlive its packets. Returning null plays the part of an exhausted pool, which process()
        // reports as psNoPacket.
        PooledPtr<RtpPacket> allocateRtpPacket() override
        {
            if (!packetsAvailable)
                return nullptr;
            PooledPtr<RtpPacket> packet(new RtpPacket());
            packet->setDecodeScratch(_scratch.data());
            return packet;
        }
        void onRtpHeaderExtensionReceived(const InboundRtpProcessor*, const uint8_t*, size_t) override {}
        ReferencePtr<TimelineEvent> allocateInboundAudioEvent() override { return nullptr; }
        void announceTimelineEvent(TimelineEvent*, bool) override {}
        uint32_t getSysFlags() override { return 0; }
        void getSourceAudioTraits(InboundRtpProcessor*, bool*, int*, int*, int*) override {}
        void onAudioPolled(const InboundRtpProcessor*, const short*, size_t) override {}
        void onAudioServed(const short*, size_t) override {}
        void onInboundRtpProcessorDrained(uint32_t) override { ++drained; }

    private:
        std::vector<short> _scratch = std::vector<short>(RtpPacket::kDecodeCapacity);
    };

    // Tests fill this by position, as in {2, 320, false, 2, true, RtpUtils::tfEnd}, so changing
    // the order of the fields changes what those tests send.
    struct Datagram
    {
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        bool marker = false;
        uint8_t value = 1;
        // With flags set, the talker extension rides along.
        bool withExtension = false;
        // Reaches the datagram only when withExtension is true, as does the subchannel tag.
        uint16_t flags = 0;
        uint16_t subchannelTag = 0;
    };

    // Builds the extension first, because buildSkeleton() needs its size before the payload can be
    // placed and buildHeader() then fills in the rest.
    std::vector<unsigned char> datagramOf(const Datagram& d)
    {
        unsigned char extension[RtpUtils::kTalkerExtensionBufferSize] = {};
        size_t extensionSize = 0;
        if (d.withExtension)
        {
            const _TavricAlias_t alias = RtpUtils::makeAlias("alice", false, 0);
            // The subchannel bit is set only for a nonzero tag; tag 9 gives both bits, tag 0 the
            // alias bit alone.
            const uint8_t xtn = d.subchannelTag != 0 ? RtpUtils::xfAlias | RtpUtils::xfSubTag : RtpUtils::xfAlias;
            extensionSize =
                RtpUtils::buildTavricHeader(d.flags, 3, xtn, extension, &alias, nullptr, d.subchannelTag, 0);
        }
        // FrameDecoder reads only the first byte; the other three are padding.
        const unsigned char payload[4] = {d.value, 0, 0, 0};
        RtpPacket packet;
        packet.buildSkeleton(extensionSize, payload, sizeof(payload));
        packet.buildHeader(kPayloadType, d.marker, kSsrc, d.sequence, d.timestamp,
                           extensionSize != 0 ? extension : nullptr, extensionSize, RtpUtils::kTalkerExtensionProfile);
        // The bytes are copied out because the packet that owns them ends with this function.
        return std::vector<unsigned char>(packet.getBuffer(), packet.getBuffer() + packet.getSize());
    }

    ConfigurationObjects::RtpProfile defaults(ConfigurationObjects::RtpProfile::JitterMode_t mode)
    {
        ConfigurationObjects::RtpProfile profile;
        profile.jitterMinMs = 20;
        profile.mode = mode;
        return profile;
    }

    // One talker under an injected clock.
    struct RtpTalker
    {
        // The clock callback captures this, so a talker must stay where it was built and must not
        // be copied or moved.
        explicit RtpTalker(
            ConfigurationObjects::RtpProfile profile = defaults(ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd))
            : processor(&group, kSsrc, profile, [this] { return nowMs; })
        {}

        // Does not move the clock: successive sends arrive at the same instant unless the test
        // advances nowMs itself.
        int send(const Datagram& d, InboundRtpProcessor::Changes* changes = nullptr)
        {
            InboundRtpProcessor::Changes local;
            const std::vector<unsigned char> bytes = datagramOf(d);
            return processor.process(bytes.data(), bytes.size(), changes != nullptr ? changes : &local);
        }
        // Packets first..first+count-1, 20 ms apart in time and timestamp.
        void sendRun(uint16_t first, int count, uint32_t firstTs = 1000)
        {
            // Values count from 1 whatever the first sequence number is, so sendRun(10, 4) sends
            // packets 10 to 13 with values 1 to 4. The clock ends 20 ms after the last packet,
            // ready for the next run.
            for (int i = 0; i < count; ++i)
            {
                // Both the sequence cast and the 32-bit timestamp sum wrap around, which the wrap
                // test depends on.
                EXPECT_EQ(0, send({static_cast<uint16_t>(first + i), firstTs + static_cast<uint32_t>(i) * 160, false,
                                   static_cast<uint8_t>(i + 1)}));
                nowMs += 20;
            }
        }
        // When not mixing, an empty result means that nothing was served. When mixing, the buffer
        // comes back at full size in either case, so fill shows what was added to.
        std::vector<int16_t> poll(size_t count, bool mix = false, int16_t fill = 0)
        {
            std::vector<int16_t> out(count, fill);
            // A nonzero return keeps all count samples, however many the processor reported.
            out.resize(processor.pollSourceAudio(out.data(), count, mix) == 0 && !mix ? 0 : count);
            return out;
        }

        // Declared before the processor together with the group, because the processor uses both
        // and members are destroyed in reverse order.
        uint64_t nowMs = 100000;
        FakeGroup group;
        InboundRtpProcessor processor;
    };
}

// Limits are counted in samples at 8 per millisecond: 480 is 60 ms, 4800 is 600 ms, 38400 is 4.8 s
// and 80000 is 10 s.
TEST_ON_QUEUE(InboundRtpProcessorTest, DefaultProfileGivesTheDocumentedLimits, "engineMainQ")
{
    RtpTalker talker(defaults(ConfigurationObjects::RtpProfile::jmStandard));
    const InboundRtpProcessor::Limits limits = talker.processor.getLimits();
    EXPECT_EQ(4800u, limits.optimal);
    EXPECT_EQ(4800u, limits.min);
    EXPECT_EQ(38400u, limits.max);
    EXPECT_EQ(480u, limits.release);
    EXPECT_EQ(80000u, limits.hardMax);
}

TEST_ON_QUEUE(InboundRtpProcessorTest, ShortGapsAreConcealedLongOnesAreNot, "engineMainQ")
{
    RtpTalker talker;
    EXPECT_EQ(0, talker.send({10, 1000}));
    // The queue now holds 10, an invented 11 and 12, which makes three frames.
    EXPECT_EQ(0, talker.send({12, 1320})); // one missing
    InboundRtpProcessor::Counters counters = talker.processor.getCounters();
    EXPECT_EQ(1u, counters.pktsLost);
    EXPECT_EQ(3 * kRtpFrame, counters.samplesInQueue);

    // Packets 13 to 23 are neither concealed nor counted as lost, so only the frame of 24 is
    // added.
    EXPECT_EQ(0, talker.send({24, 3240})); // eleven missing: too many to invent
    counters = talker.processor.getCounters();
    EXPECT_EQ(1u, counters.pktsLost);
    EXPECT_EQ(4 * kRtpFrame, counters.samplesInQueue);

    // 25 arrives after 26 and finds its concealment queued; 27 then follows 26 with nothing missing.
    EXPECT_EQ(0, talker.send({26, 3560}));
    // Packet 26 already brought a concealment frame for 25. The real 25 does not replace it, and
    // the loss it was counted as stays counted.
    EXPECT_EQ(InboundRtpProcessor::psDuplicate, talker.send({25, 3400}));
    EXPECT_EQ(0, talker.send({27, 3720}));
    EXPECT_EQ(2u, talker.processor.getCounters().pktsLost);

    // The concealment frame plays between its neighbours.
    const std::vector<int16_t> out = talker.poll(3 * kRtpFrame);
    // An ASSERT, since the checks below would index past the end of a shorter vector.
    ASSERT_EQ(3 * kRtpFrame, out.size());
    // Seven frames were queued: 10, concealed 11, 12, 24, concealed 25, 26 and 27. The poll took
    // the first three.
    EXPECT_EQ(7 * kRtpFrame - 3 * kRtpFrame, talker.processor.getCounters().samplesInQueue);
    EXPECT_EQ(1, out[0]);
    EXPECT_EQ(-1, out[kRtpFrame]);
    EXPECT_EQ(1, out[2 * kRtpFrame]);
}

// A packet that starts a talk spurt replaces what was queued, so the count stays at one frame for
// markers 1 to 4. The fifth marker is treated as ordinary audio and its frame joins the queue.
TEST_ON_QUEUE(InboundRtpProcessorTest, OnlyTheFirstFourMarkersOfARunStartTalkSpurts, "engineMainQ")
{
    RtpTalker talker;
    for (uint16_t seq = 1; seq <= 4; ++seq)
    {
        EXPECT_EQ(0, talker.send({seq, seq * 160u, true}));
        EXPECT_EQ(kRtpFrame, talker.processor.getCounters().samplesInQueue) << "packet " << seq;
    }
    EXPECT_EQ(0, talker.send({5, 5 * 160u, true}));
    EXPECT_EQ(2 * kRtpFrame, talker.processor.getCounters().samplesInQueue);
}

// Relies on the jmReleaseOnTxEnd default of RtpTalker: the end flag releases two frames that would
// otherwise wait for the 480-sample threshold.
TEST_ON_QUEUE(InboundRtpProcessorTest, EndOfTransmissionReleasesAtOnceAndDrainsToTheGroup, "engineMainQ")
{
    RtpTalker talker;
    InboundRtpProcessor::Changes changes;
    EXPECT_EQ(0, talker.send({1, 160, false, 1, true, RtpUtils::tfStart}, &changes));
    EXPECT_TRUE(changes.flagsChanged);
    EXPECT_FALSE(talker.processor.getCounters().released);

    // Cleared so that nothing reported for the first packet can satisfy the checks on the second.
    changes = {};
    EXPECT_EQ(0, talker.send({2, 320, false, 2, true, RtpUtils::tfEnd}, &changes));
    EXPECT_TRUE(changes.rxEnded);
    EXPECT_TRUE(talker.processor.getCounters().released); // 320 samples, below the 480 threshold

    EXPECT_EQ(kRtpFrame, talker.poll(kRtpFrame).size());
    EXPECT_EQ(0, talker.group.drained);
    EXPECT_EQ(kRtpFrame, talker.poll(kRtpFrame).size());
    // The group is told by the poll that takes the last frame, not by a later poll that finds the
    // queue empty.
    EXPECT_EQ(1, talker.group.drained);
}

TEST_ON_QUEUE(InboundRtpProcessorTest, TalkingAgainAfterAnEndReportsEverythingAsNew, "engineMainQ")
{
    RtpTalker talker;
    EXPECT_EQ(0, talker.send({1, 160, false, 1, true, RtpUtils::tfEnd}));
    InboundRtpProcessor::Changes changes;
    // Alias and priority are the same as in packet 1, so the change marks below come from the
    // restart and not from different values.
    EXPECT_EQ(0, talker.send({2, 320, false, 2, true, 0}, &changes));
    EXPECT_TRUE(changes.rxRestarted);
    EXPECT_FALSE(changes.rxEnded);
    EXPECT_TRUE(changes.priorityChanged);
    EXPECT_TRUE(changes.aliasChanged);
    EXPECT_TRUE(changes.txIdChanged);
    EXPECT_FALSE(talker.processor.getTalker().rxEnded);
}

TEST_ON_QUEUE(InboundRtpProcessorTest, BuffersUntilTheThresholdThenPlaysInOrderAndUnderrunsWhenDry, "engineMainQ")
{
    RtpTalker talker(defaults(ConfigurationObjects::RtpProfile::jmStandard));
    // Sent before packet 1 so that playing 1, 2, 3, 4 proves the queue sorts by sequence and not
    // by arrival.
    EXPECT_EQ(0, talker.send({2, 320, false, 2}));
    EXPECT_EQ(0, talker.send({1, 160, false, 1})); // out of order
    EXPECT_FALSE(talker.processor.getCounters().released);
    // A poll while buffering serves nothing and leaves both frames queued; they are played further
    // down.
    EXPECT_TRUE(talker.poll(kRtpFrame).empty()); // still buffering
    // The clock stands still while the timestamps advance 20 ms a packet, so the measured jitter
    // is above zero and lifts the threshold over 480 samples. Release is therefore checked only
    // after the fourth packet.
    EXPECT_EQ(0, talker.send({3, 480, false, 3}));
    EXPECT_EQ(0, talker.send({4, 640, false, 4}));
    // 640 samples passed the threshold (60 ms and the measured jitter): released.
    EXPECT_TRUE(talker.processor.getCounters().released);
    const std::vector<int16_t> first = talker.poll(kRtpFrame);
    ASSERT_EQ(kRtpFrame, first.size());
    EXPECT_EQ(1, first[0]);

    std::vector<int16_t> played = talker.poll(3 * kRtpFrame);
    ASSERT_EQ(3 * kRtpFrame, played.size());
    EXPECT_EQ(2, played[0]);
    EXPECT_EQ(3, played[kRtpFrame]);
    EXPECT_EQ(4, played[2 * kRtpFrame]);

    std::vector<int16_t> out(kRtpFrame, 7);
    // Polling a released but empty queue is an underrun and sends the processor back to buffering.
    // The count of exactly one also shows that the earlier poll, made while still buffering, was
    // not an underrun.
    EXPECT_EQ(0u, talker.processor.pollSourceAudio(out.data(), out.size(), false));
    const InboundRtpProcessor::Counters counters = talker.processor.getCounters();
    EXPECT_EQ(1u, counters.under);
    EXPECT_FALSE(counters.released);
}

TEST_ON_QUEUE(InboundRtpProcessorTest, MixingAddsSilencingZeroesMutingDeliversNothing, "engineMainQ")
{
    RtpTalker talker;
    // Six frames are enough for release, and each of the three polls below needs one still queued.
    talker.sendRun(1, 6);
    std::vector<int16_t> mixed = talker.poll(kRtpFrame, true, 10);
    // The first frame carries 1 and is added to the 10 already in the buffer.
    EXPECT_EQ(11, mixed[0]);

    talker.processor.setSilenced(true);
    // Silencing still serves a frame: the size is full and the fill of 10 is overwritten with
    // zeros.
    std::vector<int16_t> copied = talker.poll(kRtpFrame, false, 10);
    ASSERT_EQ(kRtpFrame, copied.size());
    EXPECT_EQ(0, copied[0]);

    // Silence is lifted first so that the result below can come from muting alone.
    talker.processor.setSilenced(false);
    talker.processor.setRxMuted(true);
    std::vector<int16_t> out(kRtpFrame, 10);
    EXPECT_EQ(0u, talker.processor.pollSourceAudio(out.data(), out.size(), false));
    // Muting differs from silencing in that the caller's buffer is left untouched and the return
    // value is 0.
    EXPECT_EQ(10, out[0]);
}

TEST_ON_QUEUE(InboundRtpProcessorTest, LatePacketsAreRefusedAndRaiseTheBuffer, "engineMainQ")
{
    RtpTalker talker(defaults(ConfigurationObjects::RtpProfile::jmStandard));
    talker.sendRun(10, 4, 16000);
    // Takes exactly the four queued frames, so the queue is emptied without an underrun.
    talker.poll(4 * kRtpFrame);
    EXPECT_EQ(0, talker.send({14, 16640}));
    // Read after packet 14 so that the comparison covers the late packet alone.
    const size_t minBefore = talker.processor.getLimits().min;

    // Packet 9 belongs before 10 to 13, which have played. It is discarded, is also counted as an
    // underrun, and raises the minimum buffer.
    EXPECT_EQ(InboundRtpProcessor::psLate, talker.send({9, 16000 - 160}));
    const InboundRtpProcessor::Counters counters = talker.processor.getCounters();
    EXPECT_EQ(1u, counters.under);
    EXPECT_EQ(1u, counters.pktsDiscarded);
    EXPECT_GT(talker.processor.getLimits().min, minBefore);
}

TEST_ON_QUEUE(InboundRtpProcessorTest, SequenceAndTimestampWrapsStayOneTalkSpurt, "engineMainQ")
{
    RtpTalker talker;
    // This is 2^32 - 320, so the first run is stamped 2^32 - 320, 2^32 - 160 and 0.
    const uint32_t nearWrap = 0xFFFFFFFFu - 2 * 160 + 1;
    talker.sendRun(65533, 3, nearWrap);
    talker.poll(3 * kRtpFrame); // extracts up to 65535 at the last timestamp before the wrap
    // Sequence numbers go on from 65535 to 0, 1 and 2, with timestamps 160, 320 and 480.
    talker.sendRun(0, 3, nearWrap + 3 * 160);
    const InboundRtpProcessor::Counters counters = talker.processor.getCounters();
    EXPECT_EQ(6u, counters.pktsRx);
    EXPECT_EQ(0u, counters.pktsDiscarded);
    EXPECT_EQ(0u, counters.under);
    // Six packets came in and three frames were polled. Had the wrap been taken for a jump
    // backwards or a gap, it would show in the discarded, underrun or lost counts.
    EXPECT_EQ(3 * kRtpFrame, counters.samplesInQueue);
    EXPECT_EQ(0u, counters.pktsLost);
}

TEST_ON_QUEUE(InboundRtpProcessorTest, JitterFollowsThePayloadsOwnClock, "engineMainQ")
{
    // Opus at 60 ms: 2880 timestamp units a packet, 48 a millisecond.
    RtpTalker talker;
    // Set before the first packet because the group hands the value to the decoder when it creates
    // it.
    talker.group.unitsPerMs = 48;
    for (uint16_t seq = 1; seq <= 20; ++seq)
    {
        EXPECT_EQ(0, talker.send({seq, seq * 2880u}));
        talker.nowMs += 60;
    }
    // 2880 units at 48 per millisecond are 60 ms, the same as the clock step, so arrivals match
    // timestamps. Read at 8 per millisecond they would be 360 ms and the jitter would be large.
    EXPECT_LT(talker.processor.getCounters().jitterMs, 1.0);
}

TEST_ON_QUEUE(InboundRtpProcessorTest, RefusalsReturnTheirStatusAndKeepTheQueue, "engineMainQ")
{
    RtpTalker talker;
    EXPECT_EQ(0, talker.send({1, 160}));

    EXPECT_EQ(InboundRtpProcessor::psDuplicate, talker.send({1, 160}));
    // The first packet came without a subchannel tag; this one carries tag 9.
    EXPECT_EQ(InboundRtpProcessor::psSubchannelMismatch, talker.send({2, 320, false, 1, true, 0, 9}));
    const std::vector<unsigned char> headerOnly = datagramOf({2, 320});
    InboundRtpProcessor::Changes changes;
    // Passing only kHeaderSize bytes cuts the payload off an otherwise valid datagram.
    EXPECT_EQ(InboundRtpProcessor::psHeaderOnly,
              talker.processor.process(headerOnly.data(), RtpPacket::kHeaderSize, &changes));
    talker.group.packetsAvailable = false;
    // Sequence 2 can be tried again and again here because none of its refused attempts entered
    // the queue, which still holds the one frame of packet 1.
    EXPECT_EQ(InboundRtpProcessor::psNoPacket, talker.send({2, 320}));
    EXPECT_EQ(kRtpFrame, talker.processor.getCounters().samplesInQueue);

    // A new talker, because the first has already accepted audio and the missing decoder has to be
    // met on a first packet.
    RtpTalker silent;
    silent.group.decoderAvailable = false;
    EXPECT_EQ(InboundRtpProcessor::psNoDecoder, silent.send({1, 160}));

    // An ignored talker stays ignored.
    RtpTalker ignored;
    ignored.group.ignoreAll = true;
    EXPECT_EQ(InboundRtpProcessor::psIgnored, ignored.send({1, 160}));
    ignored.group.ignoreAll = false;
    // The host would now let the talker through, but the processor keeps its first decision.
    EXPECT_EQ(InboundRtpProcessor::psIgnored, ignored.send({2, 320}));
}

TEST_ON_QUEUE(InboundRtpProcessorTest, OverflowTrimsTheOldestAudioBackToTheHardMax, "engineMainQ")
{
    ConfigurationObjects::RtpProfile profile = defaults(ConfigurationObjects::RtpProfile::jmStandard);
    // 100 ms at 8 samples per millisecond.
    profile.jitterMaxMs = 100; // hard max 800 samples
    RtpTalker talker(profile);
    // Six frames are 960 samples, 160 more than the hard maximum.
    talker.sendRun(1, 6);
    const InboundRtpProcessor::Counters counters = talker.processor.getCounters();
    EXPECT_TRUE(counters.released);
    EXPECT_LE(counters.samplesInQueue, 800u);
    // Nothing disappears uncounted: what is no longer queued must appear in trimmed.
    EXPECT_EQ(6 * kRtpFrame, counters.samplesInQueue + counters.trimmed);
    // The newest audio is what is left.
    const std::vector<int16_t> out = talker.poll(kRtpFrame);
    // Value 1 was the oldest frame and is the one that was cut.
    EXPECT_EQ(2, out.front());
}

// canBeRemoved() takes the time as an argument, so the talker's clock never moves here. The calls
// must stay in rising order of time, because the call at 501 ms changes state by releasing the
// buffer.
TEST_ON_QUEUE(InboundRtpProcessorTest, RemovalWaitsForInactivityAndForcesReleaseInMode2, "engineMainQ")
{
    RtpTalker talker;
    talker.processor.setAttached(true);
    EXPECT_EQ(0, talker.send({1, 160}));
    const uint64_t accepted = talker.nowMs;
    EXPECT_FALSE(talker.processor.canBeRemoved(accepted + 500)); // within the 500 ms of inactivity
    // Audio still buffered: the first test releases it rather than dropping it.
    EXPECT_FALSE(talker.processor.canBeRemoved(accepted + 501));
    EXPECT_TRUE(talker.processor.getCounters().released);
    EXPECT_FALSE(talker.processor.canBeRemoved(accepted + 2500));
    // An attached processor is given up after 2500 ms even though nobody polled its frame.
    EXPECT_TRUE(talker.processor.canBeRemoved(accepted + 2501));

    RtpTalker detached;
    EXPECT_EQ(0, detached.send({1, 160}));
    // Without setAttached(true) the processor may go as soon as the 500 ms are over, although its
    // frame is still buffered.
    EXPECT_TRUE(detached.processor.canBeRemoved(detached.nowMs + 501));
}

TEST(InboundRtpProcessorCount, LiveProcessorsAreCounted)
{
    // Compared with a starting value rather than zero, since the counter is global and other
    // processors may be alive.
    const uint32_t before = g_countOfInboundProcessors.load();
    {
        // The inner scope destroys the processor before the last check reads the counter.
        FakeGroup group;
        InboundRtpProcessor processor(&group, kSsrc, ConfigurationObjects::RtpProfile());
        EXPECT_EQ(before + 1, g_countOfInboundProcessors.load());
    }
    EXPECT_EQ(before, g_countOfInboundProcessors.load());
}

namespace
{
    // Payloads that are the PCM itself, so marked audio reaches the processor's decoded packets
    // as it was marked.
    class PcmDecoder : public FrameDecoder
    {
    public:
        PcmDecoder() : FrameDecoder(8) {}
        // The length is in bytes, two per sample, so a 320-byte payload yields 160 samples. memcpy
        // is used because a payload need not be aligned for int16_t.
        int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t) override
        {
            std::memcpy(pcm, payload, length);
            return static_cast<int>(length / 2);
        }
    };

    class PcmGroup : public FakeGroup
    {
    public:
        std::unique_ptr<IDecoder> getDecoderByPayloadType(uint16_t) override { return std::make_unique<PcmDecoder>(); }
    };
}

TEST_ON_QUEUE(InboundRtpProcessorTest, AnExtractorFindsTheIdOfAMarkedTalker, "engineMainQ")
{
    // Created before any packet is processed so that it is in place to catch the extractor's
    // messages, which are the test's only evidence.
    TestLogger logs;
    // Embedder and extractor are built from the same settings, so that the mark is looked for in
    // the way it was written.
    const Watermarking::Config settings{16000, 0.3f, 0.4f, 2000, 100};
    std::vector<int16_t> speech = NoisySpeechClip::samples();
    // Marks the speech in place with id 122, the number the log has to show at the end.
    Watermarking::WatermarkLoopDetector(122, settings).embedWatermark(speech.data(), speech.size());
    PcmGroup group;
    InboundRtpProcessor processor(&group, kSsrc, defaults(ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd), {},
                                  std::make_unique<Watermarking::EnterpriseIdExtractor>(settings));
    uint16_t sequence = 1;
    // Sends whole frames only; a tail shorter than 160 samples is left out. The test never polls,
    // so feeding packets alone must be enough for the id to be found.
    for (size_t at = 0; at + kRtpFrame <= speech.size(); at += kRtpFrame, ++sequence)
    {
        RtpPacket packet;
        packet.buildSkeleton(0, reinterpret_cast<const unsigned char*>(speech.data() + at), kRtpFrame * 2);
        packet.buildHeader(kPayloadType, sequence == 1, kSsrc, sequence, sequence * 160u, nullptr, 0,
                           RtpUtils::kTalkerExtensionProfile);
        InboundRtpProcessor::Changes changes;
        processor.process(packet.getBuffer(), packet.getSize(), &changes);
    }
    EXPECT_TRUE(logs.contains("extracting enterprise ID from watermark"));
    // The text stops before the confidence figure, so its value is not checked.
    EXPECT_TRUE(logs.contains("extracted enterprise ID: 122 with confidence: "));
}

// Outcomes of the playout rules that docs/rtp-and-udp-transport.md ("Jitter buffer") names as
// intended: a copy of the packet just played plays again, a packet six behind restarts the
// buffer, and a timestamp jump without a marker holds the release threshold near 0.7 s until the
// jitter estimate decays.
TEST_ON_QUEUE(InboundRtpProcessorTest, DocumentedOutcomesOfDuplicatesStalePacketsAndTimestampJumps, "engineMainQ")
{
    const ConfigurationObjects::RtpProfile standard = defaults(ConfigurationObjects::RtpProfile::jmStandard);
    {
        RtpTalker talker(standard);
        talker.sendRun(1, 4);
        ASSERT_EQ(1, talker.poll(kRtpFrame).at(0));
        // Packet 1 has just played, yet the copy is accepted and goes ahead of packet 2, which
        // follows it unharmed.
        EXPECT_EQ(0, talker.send({1, 1000, false, 1}));
        EXPECT_EQ(1, talker.poll(kRtpFrame).at(0));
        EXPECT_EQ(2, talker.poll(kRtpFrame).at(0));
    }
    {
        RtpTalker talker(standard);
        talker.sendRun(10, 8);
        talker.poll(4 * kRtpFrame); // 10 to 13 played, 14 to 17 queued
        // Sequence 7 is six behind 13, the last one played, and its timestamp is set back to
        // match. It is accepted and frames 14 to 17 are dropped, leaving only its own. In the
        // late-packet test above, a packet four behind is refused instead.
        EXPECT_EQ(0, talker.send({7, 1000 - 3 * 160, false, 99}));
        EXPECT_EQ(kRtpFrame, talker.processor.getCounters().samplesInQueue);
    }
    {
        RtpTalker talker(standard);
        talker.sendRun(1, 4);
        // In sequence but stamped 80000 units, or 10 s, too far ahead. A sixteenth of 10000 ms is
        // 625 ms, and with the base of 60 ms the threshold becomes 685 ms.
        EXPECT_EQ(0, talker.send({5, 1000 + 4 * 160 + 80000}));
        // 60 ms and 1/16 of the 10 s the timestamps ran ahead of the arrivals.
        EXPECT_NEAR(685.0, static_cast<double>(talker.processor.getLimits().release) / 8, 1.0);
        // send() leaves the clock alone, so it is advanced here to keep the next run evenly
        // spaced.
        talker.nowMs += 20;
        // The run keeps the jumped timestamps, so no further jitter is added. If each packet takes
        // off a sixteenth, 625 ms shrinks to about 34 ms after 45 packets, which puts the
        // threshold near 94 ms.
        talker.sendRun(6, 45, 1000 + 5 * 160 + 80000);
        EXPECT_LT(static_cast<double>(talker.processor.getLimits().release) / 8, 100.0);
    }
}
