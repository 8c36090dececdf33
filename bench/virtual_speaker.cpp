// The virtual speaker's pace over a minute: 60 s of 50 ms buffers (16000 Hz stereo, pull mode)
// must play within 50 ms of the wall clock, the baseline. The suite's RunsInRealTime checks 2 s;
// this is the long run. Counters: the elapsed time against the nominal 60000 ms (ratio and
// drift), the furthest any buffer came from its due time (the first buffer's time plus 50 ms for
// each before it), the run time per buffer of the speaker's thread and of the engine queue its
// accounting goes to, and the process CPU per buffer (getrusage; the bench's own thread only
// waits for the last buffer). Exits 2 when a buffer or the
// whole run is more than 50 ms off.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

    // The threads that do the speaker's work: its own and the engine queue of its accounting.
    const std::string kSpeakerThreads[] = {"virtualAudioOut", "engineMainQ"};

    // Nanoseconds this process's speaker threads have run (their scheduler account).
    uint64_t speakerRunNanos()
    {
        uint64_t total = 0;
        std::error_code failed;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", failed))
        {
            std::ifstream comm(task.path() / "comm");
            std::string threadName;
            std::ifstream schedstat(task.path() / "schedstat");
            uint64_t nanos = 0;
            if (std::getline(comm, threadName) &&
                std::find(std::begin(kSpeakerThreads), std::end(kSpeakerThreads), threadName) !=
                    std::end(kSpeakerThreads) &&
                schedstat >> nanos)
                total += nanos;
        }
        return total;
    }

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
            if (index + 1 == kBuffers)
                buffers.notify_all();
        };
        VirtualAudio::configure(std::move(settings));
        BenchAudioEngine engine;
        double elapsedMs = 0;
        double cpuSeconds = 0;
        double speakerSeconds = 0;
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
            const uint64_t speakerNanos = speakerRunNanos();
            const auto started = std::chrono::steady_clock::now();
            if (!speaker->startDevice())
            {
                state.SkipWithError("the virtual speaker did not start");
                break;
            }
            for (size_t seen = buffers.load(); seen < kBuffers; seen = buffers.load())
                buffers.wait(seen);
            elapsedMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            cpuSeconds += benchCpuSeconds() - cpu;
            // Read before the speaker's thread ends with the device.
            speakerSeconds += static_cast<double>(speakerRunNanos() - speakerNanos) / 1e9;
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
        state.counters["cpu_us_per_buffer"] = speakerSeconds / (runs * kBuffers) * 1e6;
        state.counters["process_cpu_us_per_buffer"] = cpuSeconds / (runs * kBuffers) * 1e6;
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
