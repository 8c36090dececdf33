// TaskExecutor against a plain mutex and condition variable queue with one consumer thread:
// throughput of a burst (and the CPU time each item of it costs the submitting thread and the
// queue's own), submit-to-run latency, and a token passed round a ring of 14 of each.
// Each iteration measures both in turn, so a load that comes and goes on the machine falls on
// both alike; the counters are medians and the ratios executor/plain of those medians.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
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

    struct Burst
    {
        double itemsPerSecond;
        // CPU time per item of the submitting thread and of the queue's own, each on its thread's
        // clock, so that a loaded machine's waits for a processor do not count.
        double cpuNanosPerItem;
    };

    // One burst of kBatch items.
    template <typename Queue>
    Burst burst(Queue& queue)
    {
        std::atomic<uint64_t> done{0};
        uint64_t runnerBegan = 0;
        uint64_t runnerEnded = 0;
        const uint64_t began = Utils::getTickNanos();
        const uint64_t submitterBegan = bench::threadCpuNanos();
        queue.submit("item", [&done, &runnerBegan] {
            runnerBegan = bench::threadCpuNanos();
            done.fetch_add(1, std::memory_order_release);
        });
        for (int i = 2; i < kBatch; ++i)
        {
            queue.submit("item", [&done] { done.fetch_add(1, std::memory_order_release); });
        }
        queue.submit("item", [&done, &runnerEnded] {
            runnerEnded = bench::threadCpuNanos();
            done.fetch_add(1, std::memory_order_release);
        });
        const uint64_t submitterCpu = bench::threadCpuNanos() - submitterBegan;
        waitFor(done, kBatch);
        const double elapsed = static_cast<double>(Utils::getTickNanos() - began);
        // Both ends are read on the queue's thread, after the items between them.
        const uint64_t runnerCpu = runnerEnded - runnerBegan;
        return {kBatch * 1e9 / elapsed, static_cast<double>(submitterCpu + runnerCpu) / kBatch};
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

    // The medians of the bursts one pair of queues ran.
    struct PairMedians
    {
        double executorRate;
        double plainRate;
        double executorCpu;
        double plainCpu;
    };

    void Throughput(benchmark::State& state)
    {
        // A queue's thread that the scheduler wakes onto the submitter's CPU tends to stay there,
        // and then runs a burst at a fifth of the rate (both queues alike); one pair of queues kept
        // for a whole run gave ratios from 0.3 to 1.7 between runs of one build on a loaded
        // machine. So each pair of fresh queues runs a few bursts, each grown to the burst once
        // untimed, and each queue is judged by the best of its pairs' medians: the rate where the
        // scheduler put it well, as load only ever takes from it.
        constexpr int kBurstsPerPair = 16;
        std::unique_ptr<StartedExecutor> executor;
        std::unique_ptr<PlainQueue> plain;
        std::vector<PairMedians> pairs;
        std::vector<double> executorRates;
        std::vector<double> plainRates;
        std::vector<double> executorCpu;
        std::vector<double> plainCpu;
        const auto closePair = [&] {
            if (!executorRates.empty())
            {
                pairs.push_back({median(executorRates), median(plainRates), median(executorCpu), median(plainCpu)});
            }
            executorRates.clear();
            plainRates.clear();
            executorCpu.clear();
            plainCpu.clear();
        };
        int64_t count = 0;
        for (auto _ : state)
        {
            if (count % kBurstsPerPair == 0)
            {
                state.PauseTiming();
                closePair();
                executor.reset();
                plain.reset();
                executor = std::make_unique<StartedExecutor>();
                plain = std::make_unique<PlainQueue>();
                burst(*executor);
                burst(*plain);
                state.ResumeTiming();
            }
            // Each goes first in turn, so neither always meets the caches the other left.
            const bool executorFirst = count % 2 == 0;
            ++count;
            const Burst first = executorFirst ? burst(*executor) : burst(*plain);
            const Burst second = executorFirst ? burst(*plain) : burst(*executor);
            const Burst& ofExecutor = executorFirst ? first : second;
            const Burst& ofPlain = executorFirst ? second : first;
            executorRates.push_back(ofExecutor.itemsPerSecond);
            plainRates.push_back(ofPlain.itemsPerSecond);
            executorCpu.push_back(ofExecutor.cpuNanosPerItem);
            plainCpu.push_back(ofPlain.cpuNanosPerItem);
        }
        closePair();
        const auto best = [&pairs](double PairMedians::*rate) {
            double top = 0;
            for (const PairMedians& pair : pairs)
            {
                top = std::max(top, pair.*rate);
            }
            return top;
        };
        const auto middle = [&pairs](double PairMedians::*cpu) {
            std::vector<double> values;
            for (const PairMedians& pair : pairs)
            {
                values.push_back(pair.*cpu);
            }
            return median(values);
        };
        report(state, "items/s", best(&PairMedians::executorRate), best(&PairMedians::plainRate));
        state.counters["pairs"] = static_cast<double>(pairs.size());
        state.counters["executor_cpu_ns/item"] = middle(&PairMedians::executorCpu);
        state.counters["plain_cpu_ns/item"] = middle(&PairMedians::plainCpu);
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
