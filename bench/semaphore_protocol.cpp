// The semaphore protocol core alone: acquire+release pairs per second, the cost of the 10 ms
// sweep with 1 to 10,000 live semaphores, each with an owner and waiting tokens, and the tick in
// which 100 to 100,000 owners lapse at once (its cost per lapsed owner should not grow with their
// number: the run ends with the ratio of 100,000 to 100). That tick is timed on the thread's CPU
// clock and reported as the median of its runs, since a shared machine stalls the odd run by ten
// times (the mean is shown beside it); each size is repeated and the table shows the least of its
// medians, as load only ever adds. The ratio comes from as many ticks of each size of its own, in
// turn. Heap allocations are counted (allocs/pair, allocs/descriptor, allocs/lapse).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "BenchFailure.h"
#include "tavricsem/SemaphoreMessage.h"
#include "tavricsem/SemaphoreProtocol.h"

namespace
{
    std::atomic<uint64_t> g_allocations{0};

    uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
}

// Out of line, with the deletes below, so the compiler never sees malloc() meet delete.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace
{
    class BenchHost : public ISemaphoreProtocolHost
    {
    public:
        uint64_t getNowMs() override { return nowMs; }
        bool isTrackedGroup(const std::string&) override { return true; }
        void sendDescriptor(const std::string&, const std::string& descriptorJson) override
        {
            descriptors++;
            bytes += descriptorJson.size();
        }

        uint64_t nowMs = 1000;
        uint64_t descriptors = 0;
        uint64_t bytes = 0;
    };

    constexpr const char* kNode = "{aaaaaaaa-0000-4000-8000-000000000001}";

    std::string acquire(const std::string& id, const std::string& token, int priority, int refreshMs)
    {
        SemaphoreMessage::Acquire request;
        request.id = id;
        request.token = token;
        request.lifetimeMs = 100000000;
        request.priority = priority;
        request.refreshMs = refreshMs;
        return SemaphoreMessage::acquireMessage(request).dump();
    }

    std::string release(const std::string& id, const std::string& token)
    {
        return SemaphoreMessage::releaseMessage(id, token).dump();
    }

    // Each semaphore: one owner and `waiters` waiting tokens, in the group of the semaphore.
    void populate(SemaphoreProtocol& protocol, int64_t semaphores, int waiters, int refreshMs)
    {
        for (int64_t s = 0; s < semaphores; ++s)
        {
            const std::string id = "SEM-" + std::to_string(s);
            const std::string group = "G" + std::to_string(s % 64);
            for (int t = 0; t <= waiters; ++t)
                protocol.onBlobReceived(group, kNode, 2, acquire(id, "T" + std::to_string(t), 1, refreshMs));
        }
    }

    void BM_AcquireReleasePair(benchmark::State& state)
    {
        BenchHost host;
        SemaphoreProtocol protocol(host, {});
        populate(protocol, state.range(0), 2, 60000);
        const std::string acq = acquire("BENCH", "TOKEN", 1, 3000);
        const std::string rel = release("BENCH", "TOKEN");
        const std::string group = "G1";
        const std::string node = kNode;
        const uint64_t allocationsBefore = allocations();
        for (auto _ : state)
        {
            protocol.onBlobReceived(group, node, 2, acq);
            protocol.onBlobReceived(group, node, 2, rel);
            host.nowMs++;
        }
        state.counters["allocs/pair"] = benchmark::Counter(static_cast<double>(allocations() - allocationsBefore),
                                                           benchmark::Counter::kAvgIterations);
        state.SetItemsProcessed(state.iterations());
        state.counters["pairs/s"] =
            benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    }
    BENCHMARK(BM_AcquireReleasePair)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);

    // The steady state: owners refresh well within their interval, so a tick finds nothing due.
    void BM_SweepTick(benchmark::State& state)
    {
        BenchHost host;
        SemaphoreProtocol protocol(host, {});
        populate(protocol, state.range(0), 2, 60000);
        for (auto _ : state)
        {
            host.nowMs += 10;
            protocol.processSemaphores();
        }
        if (host.nowMs > 60000)
            BenchFailure::skip(state, "owners lapsed during the run");
    }
    BENCHMARK(BM_SweepTick)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(5000);

    // The worst case: every owner lapses in every tick, a waiting token is promoted in its place
    // and a descriptor goes out for each semaphore.
    void BM_SweepEveryOwnerLapses(benchmark::State& state)
    {
        constexpr int kWaiters = 20;
        BenchHost host;
        SemaphoreProtocol protocol(host, {});
        populate(protocol, state.range(0), kWaiters, 10);
        host.descriptors = 0;
        int ticks = 0;
        uint64_t sweepAllocations = 0;
        for (auto _ : state)
        {
            if (++ticks > kWaiters)
            {
                state.PauseTiming();
                const uint64_t sent = host.descriptors;
                protocol.clear();
                populate(protocol, state.range(0), kWaiters, 10);
                host.descriptors = sent;
                ticks = 1;
                state.ResumeTiming();
            }
            host.nowMs += 10;
            const uint64_t before = allocations();
            protocol.processSemaphores();
            sweepAllocations += allocations() - before;
        }
        state.counters["descriptors/tick"] =
            benchmark::Counter(static_cast<double>(host.descriptors), benchmark::Counter::kAvgIterations);
        state.counters["allocs/descriptor"] =
            static_cast<double>(sweepAllocations) / static_cast<double>(std::max<uint64_t>(host.descriptors, 1));
    }
    BENCHMARK(BM_SweepEveryOwnerLapses)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

    constexpr const char* kLapseBenchmark = "BM_SweepManyOwnersLapseInOneTick";
    constexpr int kLapseRepetitions = 5;

    double threadCpuSeconds()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }

    // N semaphores, one owner each, all acquired at one moment with one refresh interval, in the
    // groups of a real deployment (ids as the engine writes them).
    void populateOwners(SemaphoreProtocol& protocol, int64_t semaphores, uint64_t nowMs)
    {
        SemaphoreRequest request;
        request.outcome = SemaphoreRequest::Outcome::ok;
        request.type = SemaphoreMessage::acquire;
        request.token = "T";
        request.maxOwners = 1;
        request.ts = nowMs;
        request.es = nowMs + 100000000;
        request.priority = 1;
        request.refreshMs = 1000;
        char group[40];
        for (int64_t s = 0; s < semaphores; ++s)
        {
            request.id = "SEM-" + std::to_string(s);
            std::snprintf(group, sizeof(group), "{b0000000-0000-4000-8000-0000000000%02d}", static_cast<int>(s % 64));
            protocol.onMessage(group, kNode, request);
        }
    }

    // The lapse sizes go past the table's default limits, which would refuse the owners above them.
    SemaphoreProtocol::Settings lapseSettings(int64_t owners)
    {
        SemaphoreProtocol::Settings settings;
        settings.limits.maxSemaphores = static_cast<size_t>(owners);
        settings.limits.maxTokens = static_cast<size_t>(owners);
        return settings;
    }

    // A fresh table of `owners` owners whose deadlines the next tick finds passed.
    void prepareLapseTick(SemaphoreProtocol& protocol, BenchHost& host, int64_t owners)
    {
        protocol.clear();
        host.nowMs = 1000;
        populateOwners(protocol, owners, host.nowMs);
        host.descriptors = 0;
        host.nowMs += 1000;
    }

    // The tick in which every owner lapses: each is released and each semaphore's descriptor goes
    // out. Only that tick is timed.
    void BM_SweepManyOwnersLapseInOneTick(benchmark::State& state)
    {
        const int64_t owners = state.range(0);
        BenchHost host;
        SemaphoreProtocol protocol(host, lapseSettings(owners));
        std::vector<double> nsPerLapse;
        uint64_t tickAllocations = 0;
        // One tick of this size first, untimed: the lists a sweep keeps grow to it once in a
        // process's life (page faults included), and are reused from then on.
        prepareLapseTick(protocol, host, owners);
        protocol.processSemaphores();
        for (auto _ : state)
        {
            prepareLapseTick(protocol, host, owners);
            const uint64_t allocationsBefore = allocations();
            const double start = threadCpuSeconds();
            protocol.processSemaphores();
            const double elapsed = threadCpuSeconds() - start;
            tickAllocations += allocations() - allocationsBefore;
            state.SetIterationTime(elapsed);
            if (host.descriptors != static_cast<uint64_t>(owners))
            {
                BenchFailure::skip(state, "not every owner lapsed in the tick");
                break;
            }
            nsPerLapse.push_back(elapsed * 1e9 / static_cast<double>(owners));
        }
        if (nsPerLapse.empty())
            return;
        const double lapses = static_cast<double>(nsPerLapse.size()) * static_cast<double>(owners);
        double sum = 0;
        for (double ns : nsPerLapse)
            sum += ns;
        std::nth_element(nsPerLapse.begin(), nsPerLapse.begin() + static_cast<ptrdiff_t>(nsPerLapse.size() / 2),
                         nsPerLapse.end());
        state.counters["ns/lapse"] = nsPerLapse[nsPerLapse.size() / 2];
        state.counters["mean ns/lapse"] = sum / static_cast<double>(nsPerLapse.size());
        state.counters["allocs/lapse"] = static_cast<double>(tickAllocations) / lapses;
    }
    BENCHMARK(BM_SweepManyOwnersLapseInOneTick)
        ->Arg(100)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->UseManualTime()
        ->Repetitions(kLapseRepetitions)
        ->DisplayAggregatesOnly()
        ->ComputeStatistics("min",
                            [](const std::vector<double>& values) {
                                return *std::min_element(values.begin(), values.end());
                            })
        ->Unit(benchmark::kMicrosecond);

    // Prints the table as usual, in colour only on a terminal, and keeps the least cost per owner
    // of each lapse row's repetitions for the summary.
    class LapseRowReporter : public benchmark::ConsoleReporter
    {
    public:
        LapseRowReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

        void ReportRuns(const std::vector<Run>& runs) override
        {
            ConsoleReporter::ReportRuns(runs);
            for (const Run& run : runs)
            {
                const auto counter = run.counters.find("ns/lapse");
                if (run.run_name.function_name == kLapseBenchmark && run.run_type == Run::RT_Aggregate &&
                    run.aggregate_name == "min" && counter != run.counters.end() && !run.error_occurred)
                    nsPerLapse[std::stol(run.run_name.args)] = counter->second.value;
            }
        }

        std::map<long, double> nsPerLapse;
    };

    // One size's lapse ticks for the verdict, on a table of its own that has had its untimed tick.
    class LapseTicks
    {
    public:
        explicit LapseTicks(int64_t owners) : _owners(owners), _protocol(_host, lapseSettings(owners))
        {
            prepareLapseTick(_protocol, _host, _owners);
            _protocol.processSemaphores();
        }

        // The CPU time per lapsed owner of one more tick.
        double nsPerLapse()
        {
            prepareLapseTick(_protocol, _host, _owners);
            const double start = threadCpuSeconds();
            _protocol.processSemaphores();
            return (threadCpuSeconds() - start) * 1e9 / static_cast<double>(_owners);
        }

    private:
        const int64_t _owners;
        BenchHost _host;
        SemaphoreProtocol _protocol;
    };

    // The verdict's ratio, like with like: as many ticks of the small size as of the large, one of
    // each in turn, so load that comes and goes over the run weighs on both alike (the table's rows,
    // one size after the other, each meet a different moment of the machine), and the least of
    // each size is the least of as many tries. Load only ever adds, so each size keeps its least.
    double interleavedLapseGrowth(int64_t baseline, int64_t large)
    {
        constexpr int kTicksOfEachSize = 21;
        LapseTicks small(baseline);
        LapseTicks big(large);
        double leastBaseline = 0;
        double leastLarge = 0;
        for (int tick = 0; tick < kTicksOfEachSize; ++tick)
        {
            const double b = small.nsPerLapse();
            const double l = big.nsPerLapse();
            leastBaseline = tick == 0 ? b : std::min(leastBaseline, b);
            leastLarge = tick == 0 ? l : std::min(leastLarge, l);
        }
        return leastLarge / leastBaseline;
    }
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    LapseRowReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& rows = reporter.nsPerLapse;
    int rc = 0;
    if (rows.count(100) != 0 && rows.count(100000) != 0)
    {
        constexpr double kMostGrowth = 1.5;
        const double growth = interleavedLapseGrowth(100, 100000);
        // The verdict holds on a machine with processors to spare: the load goes beside it.
        double load = 0;
        getloadavg(&load, 1);
        std::printf("lapsed owners, cost per owner: 100,000 against 100: %.2fx (at most %.1f; load %.1f on %ld "
                    "processors)\n",
                    growth, kMostGrowth, load, sysconf(_SC_NPROCESSORS_ONLN));
        if (growth > kMostGrowth)
            rc = 1;
    }
    if (rows.count(10000) != 0)
        std::printf("10,000 owners lapsing in one tick: %.2f ms (a tick is 10 ms)\n", rows.at(10000) * 10000 / 1e6);
    benchmark::Shutdown();
    return BenchFailure::exitStatus() != 0 ? BenchFailure::exitStatus() : rc;
}
