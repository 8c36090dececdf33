// Sixteen remote G.711 talkers as a group hears them: every 20 ms packet goes through its talker's
// inbound processor (extension, jitter buffer, decoding to the engine format) and the speaker polls
// every processor and mixes them at 16000 Hz stereo. Baseline in the same run: a G.711 decoder
// alone on the same payloads, into the same format. Counters: CPU ratio of the two (getrusage) and
// how many times faster than real time the sixteen talkers run.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "BenchFailure.h"
#include "shared/runtime/TaskExecutor.h"
#include "tavric/audio/codec/G711Codec.h"
#include "tavric/audio/codec/G711Tables.h"
#include "tavric/group/InboundRtpProcessor.h"
#include "tavric/rtp/RtpPacket.h"

namespace
{
    constexpr int kTalkers = 16;
    constexpr int kPacketMs = 20;
    constexpr size_t kPayloadBytes = 160; // 20 ms at 8000 Hz
    constexpr int kPackets = 500;         // 10 s per talker
    // The engine format the group mixes in; 8000 Hz mono shows what the converter costs.
    struct Format
    {
        int rate;
        int channels;
        size_t pollSamples() const { return static_cast<size_t>(rate / 1000 * kPacketMs * channels); }
    };
    constexpr Format kMixFormat{16000, 2};
    constexpr Format kPayloadFormat{8000, 1};
    constexpr uint16_t kPayloadType = 0;   // mu-law
    constexpr int kExtensionInterval = 10; // as a transmitter sends it: packets 1-5, then every 10th
    constexpr int kExtensionBurst = 5;

    std::unique_ptr<G711Decoder> engineFormatDecoder(Format format)
    {
        auto decoder = std::make_unique<G711Decoder>(G711Base::tMulaw);
        decoder->setSamplingRate(format.rate);
        decoder->setChannels(format.channels);
        decoder->setInternalFormat(format.rate, format.channels);
        decoder->setRtpPayloadType(kPayloadType);
        decoder->start();
        return decoder;
    }

    // The group as the processors see it: no rules, no timeline, a decoder per talker.
    class BenchGroup : public IInboundRtpProcessorHost
    {
    public:
        explicit BenchGroup(Format format) : _format(format) {}
        bool shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedTavricRtpHeaderExtension_t*) override
        {
            return false;
        }
        uint16_t translatedRtpPayloadTypeForInbound(uint16_t payloadType) override { return payloadType; }
        std::unique_ptr<IDecoder> getDecoderByPayloadType(uint16_t) override { return engineFormatDecoder(_format); }
        PooledPtr<RtpPacket> allocateRtpPacket() override
        {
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
        void onInboundRtpProcessorDrained(uint32_t) override {}

    private:
        const Format _format;
        std::vector<short> _scratch = std::vector<short>(RtpPacket::kDecodeCapacity);
    };

    struct Datagram
    {
        std::vector<unsigned char> bytes;
        size_t payloadOffset = 0;
    };

    // Each talker a tone of its own, as RTP datagrams in arrival order: tick by tick, talker by talker.
    std::vector<Datagram> makeStreams()
    {
        g711TablesInit();
        std::vector<Datagram> datagrams;
        datagrams.reserve(static_cast<size_t>(kPackets) * kTalkers);
        std::vector<int16_t> pcm(kPayloadBytes);
        unsigned char payload[kPayloadBytes];
        for (int packet = 0; packet < kPackets; ++packet)
        {
            for (int talker = 0; talker < kTalkers; ++talker)
            {
                const double hz = 200.0 + 60.0 * talker;
                for (size_t i = 0; i < pcm.size(); ++i)
                {
                    const double t =
                        static_cast<double>(packet * static_cast<int>(kPayloadBytes) + static_cast<int>(i)) / 8000.0;
                    pcm[i] = static_cast<int16_t>(3000 * std::sin(2 * M_PI * hz * t));
                }
                pcm16_to_ulaw(static_cast<int>(pcm.size()), pcm.data(), payload);

                unsigned char extension[RtpUtils::kTalkerExtensionBufferSize] = {};
                size_t extensionSize = 0;
                if (packet < kExtensionBurst || packet % kExtensionInterval == 0)
                {
                    const std::string name = "talker" + std::to_string(talker);
                    const _TavricAlias_t alias = RtpUtils::makeAlias(name.c_str(), false, 0);
                    extensionSize = RtpUtils::buildTavricHeader(packet == 0 ? RtpUtils::tfStart : 0, 1,
                                                                RtpUtils::xfAlias, extension, &alias, nullptr, 0, 0);
                }
                RtpPacket rtp;
                rtp.buildSkeleton(extensionSize, payload, sizeof(payload));
                rtp.buildHeader(kPayloadType, packet == 0, 0x1000u + static_cast<uint32_t>(talker),
                                static_cast<uint16_t>(packet), static_cast<uint32_t>(packet) * kPayloadBytes,
                                extensionSize != 0 ? extension : nullptr, extensionSize,
                                RtpUtils::kTalkerExtensionProfile);
                Datagram datagram;
                datagram.bytes.assign(rtp.getBuffer(), rtp.getBuffer() + rtp.getSize());
                datagram.payloadOffset = datagram.bytes.size() - kPayloadBytes;
                datagrams.push_back(std::move(datagram));
            }
        }
        return datagrams;
    }

    double cpuSeconds()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    // The whole stream through fresh processors on "engineMainQ", the speaker polling and mixing
    // after every tick. Returns the samples the mix received, so nothing is optimised away.
    size_t runThroughProcessors(TaskExecutor& queue, const std::vector<Datagram>& datagrams, Format format)
    {
        size_t mixed = 0;
        queue.submitAndWait("talkers", [&] {
            uint64_t nowMs = 1000;
            BenchGroup group(format);
            ConfigurationObjects::RtpProfile profile;
            profile.jitterMinMs = 20;
            std::vector<std::unique_ptr<InboundRtpProcessor>> talkers;
            for (int talker = 0; talker < kTalkers; ++talker)
            {
                talkers.push_back(std::make_unique<InboundRtpProcessor>(&group, 0x1000u + static_cast<uint32_t>(talker),
                                                                        profile, [&nowMs] { return nowMs; }));
                talkers.back()->setAttached(true);
            }
            std::vector<int16_t> mix(format.pollSamples());
            InboundRtpProcessor::Changes changes;
            for (int packet = 0; packet < kPackets; ++packet)
            {
                for (int talker = 0; talker < kTalkers; ++talker)
                {
                    const Datagram& datagram = datagrams[static_cast<size_t>(packet * kTalkers + talker)];
                    changes = {};
                    talkers[static_cast<size_t>(talker)]->process(datagram.bytes.data(), datagram.bytes.size(),
                                                                  &changes);
                }
                std::fill(mix.begin(), mix.end(), int16_t{0});
                for (size_t i = 0; i < talkers.size(); ++i)
                {
                    InboundRtpProcessor* talker = talkers[i].get();
                    bool muted = false;
                    int left = 100;
                    int right = 100;
                    int gain = 0;
                    talker->getSourceAudioTraits(&muted, &left, &right, &gain);
                    mixed += talker->pollSourceAudio(mix.data(), mix.size(), i != 0);
                }
                benchmark::DoNotOptimize(mix.data());
                nowMs += kPacketMs;
            }
        });
        return mixed;
    }

    size_t runThroughDecoders(TaskExecutor& queue, const std::vector<Datagram>& datagrams)
    {
        size_t decoded = 0;
        queue.submitAndWait("decoders", [&] {
            std::vector<std::unique_ptr<G711Decoder>> decoders;
            for (int talker = 0; talker < kTalkers; ++talker)
                decoders.push_back(engineFormatDecoder(kMixFormat));
            std::vector<int16_t> pcm(RtpPacket::kDecodeCapacity);
            for (int packet = 0; packet < kPackets; ++packet)
            {
                for (int talker = 0; talker < kTalkers; ++talker)
                {
                    const Datagram& datagram = datagrams[static_cast<size_t>(packet * kTalkers + talker)];
                    const int count = decoders[static_cast<size_t>(talker)]->decode(
                        datagram.bytes.data() + datagram.payloadOffset, kPayloadBytes, pcm.data(), pcm.size());
                    decoded += count > 0 ? static_cast<size_t>(count) : 0;
                }
                benchmark::DoNotOptimize(pcm.data());
            }
        });
        return decoded;
    }

    // Both cases alternate within each iteration, so load on the machine touches them alike; the
    // counters sum every iteration.
    void BM_SixteenTalkersAgainstTheDecoderAlone(benchmark::State& state)
    {
        TaskExecutor queue;
        queue.setName("engineMainQ");
        queue.start();
        const std::vector<Datagram> datagrams = makeStreams();
        const double audioSeconds = kPackets * kPacketMs / 1000.0;
        double decoderCpu = 0;
        double talkersCpu = 0;
        double unconvertedCpu = 0;
        size_t mixed = 0;
        size_t decoded = 0;
        for (auto _ : state)
        {
            double start = cpuSeconds();
            decoded += runThroughDecoders(queue, datagrams);
            decoderCpu += cpuSeconds() - start;
            start = cpuSeconds();
            mixed += runThroughProcessors(queue, datagrams, kMixFormat);
            talkersCpu += cpuSeconds() - start;
            start = cpuSeconds();
            runThroughProcessors(queue, datagrams, kPayloadFormat);
            unconvertedCpu += cpuSeconds() - start;
        }
        queue.stop();
        if (mixed == 0 || decoded == 0)
            return BenchFailure::skip(state, "nothing was decoded");
        const double runs = static_cast<double>(state.iterations());
        state.counters["cpuRatioToDecoder"] = talkersCpu / decoderCpu;
        state.counters["realTimeX16"] = runs * audioSeconds / talkersCpu;
        state.counters["cpuMsPerAudioSec16"] = 1000 * talkersCpu / (runs * audioSeconds);
        state.counters["cpuMsPerAudioSecDecoder"] = 1000 * decoderCpu / (runs * audioSeconds);
        // The same talkers mixed at the payloads' own 8000 Hz mono: no rate converter runs.
        state.counters["realTimeX16Unconverted"] = runs * audioSeconds / unconvertedCpu;
        // Shows the mix was fed: the share of the polled samples the talkers filled, summed over
        // the sixteen (near 16 once the buffers have filled).
        state.counters["talkersHeard"] =
            static_cast<double>(mixed) / (runs * kPackets * static_cast<double>(kMixFormat.pollSamples()));
        state.counters["decodedPerPacket"] = static_cast<double>(decoded) / (runs * kPackets * kTalkers);
    }
    BENCHMARK(BM_SixteenTalkersAgainstTheDecoderAlone)->Iterations(5)->Unit(benchmark::kMillisecond);
}

int main(int argc, char** argv) { return BenchFailure::runBenchmarks(argc, argv); }
