// One remote talker's stream as the network and the speaker drive it: datagrams of any shape,
// polls of any size, time moving on and removal checks, in any order. The processor's books must
// balance: a poll never delivers more than asked, and the samples it counts as queued are there.

#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/group/InboundRtpProcessor.h"

namespace
{
    // Decodes to as many samples as the payload's first byte says (0 to 630) and conceals with 160.
    class SizedDecoder : public IDecoder
    {
    public:
        bool start() override { return true; }
        bool stop() override { return true; }
        // A payload starting with 80 gives 80 % 64 = 16, so 160 samples, or 20 ms at the 8000 Hz
        // reported below. An empty payload must give 0, because both payload[0] and i % length
        // need at least one byte.
        int decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override
        {
            const size_t count = length != 0 ? (payload[0] % 64u) * 10u : 0;
            for (size_t i = 0; i < count && i < capacity; ++i)
                pcm[i] = static_cast<int16_t>(payload[i % length]);
            return static_cast<int>(count < capacity ? count : capacity);
        }
        bool supportsPlc() const override { return true; }
        // Conceals with silence, and with fewer than 160 samples when the buffer is smaller, so
        // the returned count always matches what was written.
        int decodePlc(int16_t* pcm, size_t capacity) override
        {
            const size_t count = capacity < 160 ? capacity : 160;
            for (size_t i = 0; i < count; ++i)
                pcm[i] = 0;
            return static_cast<int>(count);
        }
        int getImplementationSamplingRate() const override { return 8000; }
        int getImplementationChannels() const override { return 1; }
    };

    // Answers the processor's callbacks with fixed values, so its behaviour depends only on the
    // input bytes and the simulated clock. No extension causes a packet to be ignored and payload
    // types pass unchanged, which lets 127 reach the decoder lookup as 127.
    class Host : public IInboundRtpProcessorHost
    {
    public:
        bool shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t*) override
        {
            return false;
        }
        uint16_t translatedRtpPayloadTypeForInbound(uint16_t payloadType) override { return payloadType; }
        std::unique_ptr<IDecoder> getDecoderByPayloadType(uint16_t payloadType) override
        {
            // One payload type has no decoder, as an unknown codec would.
            return payloadType == 127 ? nullptr : std::make_unique<SizedDecoder>();
        }
        PooledPtr<RtpPacket> allocateRtpPacket() override
        {
            PooledPtr<RtpPacket> packet(new RtpPacket());
            // Every packet borrows the same scratch buffer, which the host owns, so the host must
            // outlive the packets and two packets must not decode at once.
            packet->setDecodeScratch(_scratch.data());
            return packet;
        }
        void onRtpHeaderExtensionReceived(const InboundRtpProcessor*, const uint8_t*, size_t) override {}
        ReferencePtr<TimelineEvent> allocateInboundAudioEvent() override { return nullptr; }
        void announceTimelineEvent(TimelineEvent*, bool) override {}
        uint32_t getSysFlags() override { return 1; }
        void getSourceAudioTraits(InboundRtpProcessor*, bool*, int*, int*, int*) override {}
        void onAudioPolled(const InboundRtpProcessor*, const short*, size_t) override {}
        void onAudioServed(const short*, size_t) override {}
        void onInboundRtpProcessorDrained(uint32_t) override {}

    private:
        std::vector<short> _scratch = std::vector<short>(RtpPacket::kDecodeCapacity);
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    // The input bytes are only lent for the duration of this call, so the queued work has to
    // finish before the function returns.
    Fuzz::onEngineQueue([data, size] {
        Fuzz::InputReader input(data, size);
        ConfigurationObjects::RtpProfile profile;
        profile.mode = static_cast<ConfigurationObjects::RtpProfile::JitterMode_t>(input.byte() % 3);
        // Ranges from 50 to 2600 (50 + 255 * 10), so the maximum stays above the fixed minimum of
        // 20.
        profile.jitterMaxMs = 50 + input.byte() * 10;
        profile.jitterMinMs = 20;
        // The processor's clock reads this variable by reference. It and the host are declared
        // before the processor so that they are destroyed after it.
        uint64_t now = 1000;
        Host host;
        InboundRtpProcessor processor(&host, 7, profile, [&now] { return now; });
        processor.setAttached(true);
        std::vector<int16_t> out;
        for (int step = 0; step < 256 && input.restSize() != 0; ++step)
        {
            switch (input.byte() % 4)
            {
            case 0:
            {
                // At most 1499 bytes, and zero is possible. The datagram is copied from the
                // reader's current position, so the loop after the copy has to step over the same
                // bytes before the next operation is read.
                const size_t length = input.take(input.u16() % 1500);
                // An exact-size copy, so reading past the datagram is caught.
                const std::vector<uint8_t> datagram(input.rest(), input.rest() + length);
                for (size_t i = 0; i < length; ++i)
                    input.byte();
                InboundRtpProcessor::Changes changes;
                processor.process(datagram.data(), datagram.size(), &changes);
                break;
            }
            case 1:
            {
                // From 0 to 4095 samples, so empty polls and sizes that are no multiple of a
                // decoded frame both occur.
                const size_t wanted = input.u16() % 4096;
                out.assign(wanted, 0);
                const size_t delivered = processor.pollSourceAudio(out.data(), wanted, (input.byte() & 1) != 0);
                FUZZ_CHECK(delivered <= wanted);
                break;
            }
            // Time only moves forward, by at most 65535 a step, and may stand still.
            case 2: now += input.u16(); break;
            // The answer is ignored, so the processor goes on receiving and being polled even
            // after it reports that it could be removed.
            default: processor.canBeRemoved(now); break;
            }
            const InboundRtpProcessor::Counters counters = processor.getCounters();
            // A deliberately loose ceiling of 24,576,000: 256 decodes of at most 630 samples come
            // to 161,280. It is there to catch runaway counts, such as an unsigned one that
            // wrapped below zero.
            FUZZ_CHECK(counters.samplesInQueue <= 256u * 1500u * 64u);
        }
    });
    return 0;
}
