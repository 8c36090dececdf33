// TaskExecutor against a plain mutex and condition variable queue with one consumer thread:
// throughput of a burst, submit-to-run latency, and a token passed round a ring of 14 of each.
// Each iteration measures both in turn, so a load that comes and goes on the machine falls on
// both alike; the counters are medians and the ratios executor/plain of those medians.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "BenchFailure.h"
#include "QueueRing.h"
#include "shared/base/UtilsBasics.h"

namespace
{
    using bench::median;
    using bench::PlainQueue;
    using bench::Ring;
    using bench::StartedExecutor;

    constexpr int kBatch = 10000;
    constexpr int kLatencySamples = 200;
    constexpr int kLapsPerIteration = 20;

    void waitFor(const std::atomic<uint64_t>& counter, uint64_t target)
    {
        while (counter.load(std::memory_order_acquire) < target)
        {
            std::this_thread::yield();
        }
    }

    // Items per second of one burst of kBatch items.
    template <typename Queue>
    double burstRate(Queue& queue)
    {
        std::atomic<uint64_t> done{0};
        const uint64_t began = Utils::getTickNanos();
        for (int i = 0; i < kBatch; ++i)
        {
            queue.submit("item", [&done] { done.fetch_add(1, std::memory_order_release); });
        }
        waitFor(done, kBatch);
        return kBatch * 1e9 / static_cast<double>(Utils::getTickNanos() - began);
    }

    // Nanoseconds from submit to the start of the item, one item at a time.
    template <typename Queue>
    void submitToRun(Queue& queue, std::vector<double>& samples)
    {
        std::atomic<uint64_t> ranAt{0};
        for (int i = 0; i < kLatencySamples; ++i)
        {
            ranAt.store(0, std::memory_order_relaxed);
            const uint64_t submittedAt = Utils::getTickNanos();
            queue.submit("item", [&ranAt] { ranAt.store(Utils::getTickNanos(), std::memory_order_release); });
            while (ranAt.load(std::memory_order_acquire) == 0)
            {
                std::this_thread::yield();
            }
            samples.push_back(static_cast<double>(ranAt.load(std::memory_order_relaxed) - submittedAt));
        }
    }

    void report(benchmark::State& state, const char* unit, double executor, double plain)
    {
        state.counters[std::string("executor_") + unit] = executor;
        state.counters[std::string("plain_") + unit] = plain;
        state.counters["executor/plain"] = plain > 0 ? executor / plain : 0;
    }

    void Throughput(benchmark::State& state)
    {
        StartedExecutor executor;
        PlainQueue plain;
        burstRate(executor); // the lanes grow to the burst once
        std::vector<double> executorRates;
        std::vector<double> plainRates;
        for (auto _ : state)
        {
            executorRates.push_back(burstRate(executor));
            plainRates.push_back(burstRate(plain));
        }
        report(state, "items/s", median(executorRates), median(plainRates));
    }

    void SubmitToRun(benchmark::State& state)
    {
        StartedExecutor executor;
        PlainQueue plain;
        std::vector<double> executorNanos;
        std::vector<double> plainNanos;
        for (auto _ : state)
        {
            submitToRun(executor, executorNanos);
            submitToRun(plain, plainNanos);
        }
        report(state, "ns", median(executorNanos), median(plainNanos));
    }

    void RingLap(benchmark::State& state)
    {
        Ring<StartedExecutor> executors;
        Ring<PlainQueue> plains;
        std::vector<double> executorLaps;
        std::vector<double> plainLaps;
        for (auto _ : state)
        {
            for (double lap : bench::ringLapMicros(executors, kLapsPerIteration))
            {
                executorLaps.push_back(lap);
            }
            for (double lap : bench::ringLapMicros(plains, kLapsPerIteration))
            {
                plainLaps.push_back(lap);
            }
        }
        report(state, "lap_us", median(executorLaps), median(plainLaps));
    }
} // namespace

BENCHMARK(Throughput)->UseRealTime()->MinTime(1.0);
BENCHMARK(SubmitToRun)->UseRealTime()->MinTime(1.0);
BENCHMARK(RingLap)->UseRealTime()->MinTime(1.0);

int main(int argc, char** argv) { return BenchFailure::runBenchmarks(argc, argv); }
