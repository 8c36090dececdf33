// One microphone with Opus at 16000 bit/s and the default engine format (16000 Hz stereo)
// feeding 8 subscribers of one key and framing, against 1 subscriber, measured in one run: the
// shared encoder should make 8 cost little more than 1. Counters: CPU time per second of audio
// (getrusage) and how many times faster than real time the chain runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "BenchAudioEngine.h"
#include "BenchFailure.h"
#include "tavric/audio/AudioInput.h"

namespace
{
    constexpr int kOpus16000 = 25;
    constexpr size_t kBlockSamples = 1600; // 50 ms at 16000 Hz stereo
    constexpr int kBlocks = 200;           // 10 s of audio

    class Transmitter : public IAudioCapturedNotification
    {
    public:
        explicit Transmitter(uint32_t key) : _key(key) {}
        bool onAudioCapturePreEncode(const int16_t*, size_t, AudioUtils::Vad::VadResult_t) override { return true; }
        void onEncodedAudioCaptured(const uint8_t*, size_t size, size_t, AudioUtils::Vad::VadResult_t) override
        {
            bytes += size;
        }
        uint32_t onAudioCaptureQueryEncoderKey() override { return _key; }
        uint32_t onAudioCaptureQueryEncoderFramingSize() override { return 60; }
        int onAudioCaptureQueryEncoderBlockCount() override { return 0; }
        bool onAudioCaptureQueryEncoderAllowDtx() override { return false; }
        void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override {}
        size_t bytes = 0;

    private:
        uint32_t _key;
    };

    class Microphone : public AudioInput
    {};

    struct _Capture_t
    {
        double cpuSeconds = 0;
        double wallSeconds = 0;
        size_t bytesPerSubscriber = 0;
    };

    // kBlocks blocks through a microphone with that many subscribers.
    _Capture_t capture(BenchAudioEngine& engine, int subscribers)
    {
        auto microphone = makeReferenced<Microphone>();
        microphone->setEngine(&engine);
        std::vector<std::unique_ptr<Transmitter>> targets;
        engine.getAudioQueue()->submitAndWait("subscribe", [&] {
            for (int i = 0; i < subscribers; ++i)
            {
                targets.push_back(std::make_unique<Transmitter>(engine.keyOf(kOpus16000)));
                bool added = false;
                bool failed = false;
                microphone->registerNotificationTarget(targets.back().get(), &added, &failed);
            }
        });
        std::vector<int16_t> block(kBlockSamples);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<int16_t>((i * 7919) % 4001 - 2000);
        const double cpu = benchCpuSeconds();
        const auto wall = std::chrono::steady_clock::now();
        for (int b = 0; b < kBlocks; ++b)
        {
            microphone->notifyTargets(block.data(), block.size());
            if (b % 8 == 7)
                engine.getAudioQueue()->submitAndWait("drain", [] {});
        }
        engine.getAudioQueue()->submitAndWait("drain", [] {});
        _Capture_t result;
        result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        result.cpuSeconds = benchCpuSeconds() - cpu;
        engine.getAudioQueue()->submitAndWait("unsubscribe", [&] { microphone->unregisterAllNotificationTargets(); });
        result.bytesPerSubscriber = targets.front()->bytes;
        for (const auto& target : targets)
            result.bytesPerSubscriber = std::min(result.bytesPerSubscriber, target->bytes);
        return result;
    }

    // Both cases alternate within each iteration, so load on the machine touches them alike; the
    // counters sum every iteration.
    void BM_SharedEncoderEightSubscribers(benchmark::State& state)
    {
        BenchAudioEngine engine;
        const double audioSeconds = kBlocks * 0.05;
        _Capture_t one;
        _Capture_t eight;
        for (auto _ : state)
        {
            const _Capture_t a = capture(engine, 1);
            const _Capture_t b = capture(engine, 8);
            one.cpuSeconds += a.cpuSeconds;
            eight.cpuSeconds += b.cpuSeconds;
            eight.wallSeconds += b.wallSeconds;
            eight.bytesPerSubscriber += b.bytesPerSubscriber;
        }
        if (eight.bytesPerSubscriber == 0)
            return BenchFailure::skip(state, "the encoder made nothing");
        const double runs = static_cast<double>(state.iterations());
        state.counters["cpuRatio8to1"] = eight.cpuSeconds / one.cpuSeconds;
        state.counters["realTimeX8"] = runs * audioSeconds / eight.wallSeconds;
        state.counters["cpuMsPerAudioSec1"] = 1000 * one.cpuSeconds / (runs * audioSeconds);
        state.counters["cpuMsPerAudioSec8"] = 1000 * eight.cpuSeconds / (runs * audioSeconds);
        // Each subscriber's payload rate, which shows the encoder ran: near 16 for Opus 16000.
        state.counters["kbitPerSubscriber8"] =
            8.0 * static_cast<double>(eight.bytesPerSubscriber) / (runs * audioSeconds * 1000);
    }
    BENCHMARK(BM_SharedEncoderEightSubscribers)->Iterations(5)->Unit(benchmark::kMillisecond);
}

int main(int argc, char** argv) { return BenchFailure::runBenchmarks(argc, argv); }
