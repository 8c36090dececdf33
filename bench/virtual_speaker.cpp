// The virtual speaker's pace over a minute: 60 s of 50 ms buffers (16000 Hz stereo, pull mode)
// must play within 50 ms of the wall clock, the baseline. The suite's RunsInRealTime checks 2 s;
// this is the long run. Counters: the elapsed time against the nominal 60000 ms (ratio and
// drift), and the process CPU per buffer (getrusage).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "BenchAudioEngine.h"
#include "tavric/audio/device/HardwareDevices.h"
#include "tavric/audio/device/VirtualAudioQueue.h"

namespace
{
    constexpr size_t kBuffers = 1200; // 60 s of 50 ms
    constexpr double kNominalMs = 60000;

    void BM_SixtySecondsOfBuffersKeepTheWallClock(benchmark::State& state)
    {
        std::atomic<size_t> buffers{0};
        VirtualAudio::Settings settings;
        settings.sink = [&buffers](const int16_t*, size_t) { ++buffers; };
        VirtualAudio::configure(std::move(settings));
        BenchAudioEngine engine;
        double elapsedMs = 0;
        double cpuSeconds = 0;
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
        }
        VirtualAudio::configure({});
        const double runs = static_cast<double>(state.iterations());
        state.counters["elapsed_ms"] = elapsedMs / runs;
        state.counters["drift_ms"] = elapsedMs / runs - kNominalMs;
        state.counters["ratio_to_wall_clock"] = elapsedMs / runs / kNominalMs;
        state.counters["cpu_us_per_buffer"] = cpuSeconds / (runs * kBuffers) * 1e6;
    }
}

BENCHMARK(BM_SixtySecondsOfBuffersKeepTheWallClock)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
