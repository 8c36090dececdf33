// The semaphore protocol core alone: acquire+release pairs per second, and the cost of the
// 10 ms sweep with 1 to 10,000 live semaphores, each with an owner and waiting tokens. Heap
// allocations are counted (allocs/pair, allocs/descriptor).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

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
            state.SkipWithError("owners lapsed during the run");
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
} // namespace

BENCHMARK_MAIN();
