// The virtual speaker's pace over a minute: 60 s of 50 ms buffers (16000 Hz stereo, pull mode)
// must play within 50 ms of the wall clock, the baseline. The suite's RunsInRealTime checks 2 s;
// this is the long run. Counters: the elapsed time against the nominal 60000 ms (ratio and
// drift), the furthest any buffer came from its due time (the first buffer's time plus 50 ms for
// each before it), and the process CPU per buffer (getrusage). Exits 2 when a buffer or the whole
// run is more than 50 ms off.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "BenchAudioEngine.h"
#include "tavric/audio/device/HardwareDevices.h"
#include "tavric/audio/device/VirtualAudioQueue.h"

namespace
{
    constexpr size_t kBuffers = 1200; // 60 s of 50 ms
    constexpr double kNominalMs = 60000;
    constexpr double kBufferMs = 50;
    constexpr double kAllowedMs = 50;

    bool g_withinBounds = true;

    void BM_SixtySecondsOfBuffersKeepTheWallClock(benchmark::State& state)
    {
        using Clock = std::chrono::steady_clock;
        std::atomic<size_t> buffers{0};
        std::array<Clock::time_point, kBuffers> arrivals;
        VirtualAudio::Settings settings;
        settings.sink = [&buffers, &arrivals](const int16_t*, size_t) {
            const size_t index = buffers.fetch_add(1);
            if (index < kBuffers)
                arrivals[index] = Clock::now();
        };
        VirtualAudio::configure(std::move(settings));
        BenchAudioEngine engine;
        double elapsedMs = 0;
        double cpuSeconds = 0;
        double furthestMs = 0;
        for (auto _ : state)
        {
            auto speaker = makeReferenced<OSXSpeaker>();
            speaker->setEngine(&engine);
            speaker->setInternalFormat(16000, 2);
            speaker->setSamplingRate(16000);
            speaker->setChannels(2);
            speaker->setPullMode(true);
            buffers = 0;
            const double cpu = benchCpuSeconds();
            const auto started = std::chrono::steady_clock::now();
            if (!speaker->startDevice())
            {
                state.SkipWithError("the virtual speaker did not start");
                break;
            }
            while (buffers.load() < kBuffers)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            elapsedMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            cpuSeconds += benchCpuSeconds() - cpu;
            speaker->stopDevice();
            for (size_t i = 0; i < kBuffers; ++i)
            {
                const double offMs = std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[0]).count() -
                                     kBufferMs * static_cast<double>(i);
                furthestMs = std::max(furthestMs, std::fabs(offMs));
            }
        }
        VirtualAudio::configure({});
        const double runs = static_cast<double>(state.iterations());
        state.counters["elapsed_ms"] = elapsedMs / runs;
        state.counters["drift_ms"] = elapsedMs / runs - kNominalMs;
        state.counters["ratio_to_wall_clock"] = elapsedMs / runs / kNominalMs;
        state.counters["furthest_buffer_ms"] = furthestMs;
        state.counters["cpu_us_per_buffer"] = cpuSeconds / (runs * kBuffers) * 1e6;
        g_withinBounds = furthestMs <= kAllowedMs && std::fabs(elapsedMs / runs - kNominalMs) <= kAllowedMs;
    }
}

BENCHMARK(BM_SixtySecondsOfBuffersKeepTheWallClock)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_withinBounds)
    {
        std::fprintf(stderr, "the virtual speaker was more than %.0f ms off its pace\n", kAllowedMs);
        return 2;
    }
    return 0;
}
