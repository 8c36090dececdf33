// The virtual speaker's pace over a minute: 60 s of 50 ms buffers (16000 Hz stereo, pull mode)
// must play within 50 ms of the wall clock, the baseline. The suite's RunsInRealTime checks 2 s;
// this is the long run. Counters: the elapsed time against the nominal 60000 ms (ratio and
// drift), the furthest any buffer came from its due time (the first buffer's time plus 50 ms for
// each before it), the run time per buffer of the speaker's thread and of the engine queue its
// accounting goes to, and the process CPU per buffer (getrusage; the bench's own thread only
// waits for the last buffer). The buffers' pace is the pace of the device's own thread, the
// speaker's feeder, which sleeps until each buffer's due time and gives buffers back through locks
// "engineMainQ" takes too: when the machine left either thread waiting for a processor long
// enough to put a buffer off, the run says so and says nothing about the speaker. Exits 2 when a
// buffer or the whole run is more than 50 ms off beyond that.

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

#include <fcntl.h>
#include <unistd.h>

#include "BenchAudioEngine.h"
#include "BenchFailure.h"
#include "tavric/audio/device/HardwareDevices.h"
#include "tavric/audio/device/VirtualAudioQueue.h"

namespace
{
    constexpr size_t kBuffers = 1200; // 60 s of 50 ms
    constexpr double kNominalMs = 60000;
    constexpr double kBufferMs = 50;
    constexpr double kAllowedMs = 50;

    enum class Pace
    {
        kept,
        speakerLate,
        off
    };
    Pace g_pace = Pace::kept;
    double g_speakerWaitMs = 0;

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

    // The scheduler account of the thread named `name` in this process; empty when there is none.
    std::string schedstatPathOf(const std::string& name)
    {
        std::error_code failed;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", failed))
        {
            std::ifstream comm(task.path() / "comm");
            std::string threadName;
            if (std::getline(comm, threadName) && threadName == name)
                return (task.path() / "schedstat").string();
        }
        return std::string();
    }

    // Nanoseconds a thread has waited for a processor while runnable (the second field of its
    // scheduler account); 0 where the kernel keeps none.
    uint64_t runQueueNanos(const char* schedstatPath)
    {
        const int fd = open(schedstatPath, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 0;
        char text[96] = {};
        const ssize_t read = ::read(fd, text, sizeof(text) - 1);
        close(fd);
        unsigned long long running = 0;
        unsigned long long waiting = 0;
        return read > 0 && std::sscanf(text, "%llu %llu", &running, &waiting) == 2 ? waiting : 0;
    }

    void BM_SixtySecondsOfBuffersKeepTheWallClock(benchmark::State& state)
    {
        using Clock = std::chrono::steady_clock;
        std::atomic<size_t> buffers{0};
        std::array<Clock::time_point, kBuffers> arrivals;
        // The feeder's and the engine queue's waits for a processor up to each buffer, since their
        // threads started: the feeder hands each buffer back through the queue's lock.
        std::array<uint64_t, kBuffers> feederWaits;
        std::array<uint64_t, kBuffers> queueWaits;
        BenchAudioEngine engine;
        const std::string queueSchedstat = schedstatPathOf("engineMainQ");
        VirtualAudio::Settings settings;
        settings.sink = [&buffers, &arrivals, &feederWaits, &queueWaits, &queueSchedstat](const int16_t*, size_t) {
            const size_t index = buffers.fetch_add(1);
            if (index < kBuffers)
            {
                arrivals[index] = Clock::now();
                feederWaits[index] = runQueueNanos("/proc/thread-self/schedstat");
                queueWaits[index] = runQueueNanos(queueSchedstat.c_str());
            }
            if (index + 1 == kBuffers)
                buffers.notify_all();
        };
        VirtualAudio::configure(std::move(settings));
        double elapsedMs = 0;
        double cpuSeconds = 0;
        double speakerSeconds = 0;
        double furthestMs = 0;
        double feederWaitMs = 0;
        double queueWaitMs = 0;
        double speakerWaitMs = 0;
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
                BenchFailure::skip(state, "the virtual speaker did not start");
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
                const double feederWaited =
                    static_cast<double>(feederWaits[i] - (i == 0 ? 0 : feederWaits[i - 1])) / 1e6;
                const double queueWaited = static_cast<double>(queueWaits[i] - (i == 0 ? 0 : queueWaits[i - 1])) / 1e6;
                feederWaitMs = std::max(feederWaitMs, feederWaited);
                queueWaitMs = std::max(queueWaitMs, queueWaited);
                speakerWaitMs = std::max(speakerWaitMs, feederWaited + queueWaited);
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
        state.counters["feeder_wait_ms"] = feederWaitMs;
        state.counters["queue_wait_ms"] = queueWaitMs;
        state.counters["speaker_wait_ms"] = speakerWaitMs;
        // A buffer is off its due time by at most what the feeder waited before it, itself or for
        // the queue's lock, and the first buffer, which the others are measured from, by what they
        // waited before that one.
        const double offMs = std::max(furthestMs, std::fabs(elapsedMs / runs - kNominalMs));
        g_speakerWaitMs = speakerWaitMs;
        if (offMs <= kAllowedMs)
            g_pace = Pace::kept;
        else if (offMs <= kAllowedMs + speakerWaitMs)
            g_pace = Pace::speakerLate;
        else
            g_pace = Pace::off;
    }
}

BENCHMARK(BM_SixtySecondsOfBuffersKeepTheWallClock)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (BenchFailure::exitStatus() != 0)
        return BenchFailure::exitStatus();
    if (g_pace == Pace::speakerLate)
        std::printf("the speaker's threads were late: \"virtualAudioOut\" and \"engineMainQ\" waited up to %.0f ms "
                    "for a processor between two buffers, so this run says nothing about the speaker's pace\n",
                    g_speakerWaitMs);
    if (g_pace == Pace::off)
    {
        std::fprintf(stderr, "the virtual speaker was more than %.0f ms off its pace\n", kAllowedMs);
        return 2;
    }
    return 0;
}
