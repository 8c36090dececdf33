// The heap a discovered entry costs, with the group the engine makes of it, at the default caps of
// the discovery tables: Cistech radios (discovery.maxCistechAssets), talk groups of Zelmar device
// documents and channels of Dirorezurur gateways (together discovery.maxDocumentAssets), and
// groups of SAP adverts (discovery.maxSapGroups, from two nodes). Each kind fills a fresh engine
// (libtavric's objects in this process, the service's policy: audio and timelines off, in-memory
// database) through the entry points its receiver or fetch uses, in batches as announcements
// come, then announces a quarter of the cap more, which must find the table full. The baseline is
// the same engine with empty tables. Counters: bytes an entry, the total at the cap, its ratio to
// the baseline's heap, the growth beyond the cap per further announcement, and the resident memory
// the fill added. The heap is glibc's in-use bytes with one arena (set before any thread), or the
// sanitizer allocator's count in a sanitizer build.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <functional>
#include <string>

#include "BenchFailure.h"
#include "DiscoveryBenchEngine.h"
#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "tavric/DiscoveryFill.h"

namespace
{
    constexpr bool kOneArena = true;

    size_t heap() { return DiscoveryFill::heapBytes(kOneArena).value_or(0); }

    struct Kind
    {
        const char* name;
        int (*cap)(const ConfigurationObjects::DiscoveryConfiguration&);
        std::function<void(Engine&, int first, int count)> fill;
    };

    const Kind kKinds[] = {
        {"cistech radios", [](const auto& c) { return c.maxCistechAssets; },
         [](Engine& e, int first, int count) { DiscoveryFill::announceRadios(e, first, count); }},
        {"zelmar talk groups", [](const auto& c) { return c.maxDocumentAssets; },
         [](Engine& e, int first, int count) { DiscoveryFill::forwardZelmarDocuments(e, first, count, 64); }},
        // Ids that take each group's JSON to 4040 of the 4096 bytes an entry takes: the id is the
        // text the engine copies most.
        {"zelmar talk groups of the longest JSON", [](const auto& c) { return c.maxDocumentAssets; },
         [](Engine& e, int first, int count) {
             DiscoveryFill::forwardZelmarDocuments(e, first, count, 64, DiscoveryFill::kLongestIdPadding);
         }},
        {"dirorezurur channels", [](const auto& c) { return c.maxDocumentAssets; },
         [](Engine& e, int first, int count) { DiscoveryFill::forwardDirorezururGateways(e, first, count, 64); }},
        {"sap groups", [](const auto& c) { return c.maxSapGroups; },
         [](Engine& e, int first, int count) {
             DiscoveryFill::advertSapGroups(e, first, count,
                                            ConfigurationObjects::DiscoveryConfiguration().maxSapGroupsPerNode);
         }},
    };

    // The engines' data directory, the program's own: made at the start, removed at the end.
    std::string g_dataDirectory;

    void BM_DiscoveredEntries(benchmark::State& state)
    {
        const Kind& kind = kKinds[state.range(0)];
        const int cap = kind.cap(ConfigurationObjects::DiscoveryConfiguration());
        // Lines of the fill would be heap of the logger's; the few errors stay.
        RecordingLogger quiet;
        quiet.setMaxLevel(ILogger::error);
        for (auto _ : state)
        {
            const size_t empty = heap();
            DiscoveryBench::RunningEngine running(g_dataDirectory);
            const double engineHeap = static_cast<double>(heap() - empty);
            if (!running.started())
            {
                BenchFailure::skip(state, "the engine did not start");
                break;
            }
            // What the first entries of a kind set up once (a pool's first buffers, a limiter's
            // first line) is not an entry's.
            kind.fill(running.engine(), 0, 8);
            const size_t baseline = heap();
            const double residentBefore = DiscoveryBench::residentMiB();
            kind.fill(running.engine(), 8, cap - 8);
            const size_t full = heap();
            const double residentFull = DiscoveryBench::residentMiB();
            kind.fill(running.engine(), cap, cap / 4);
            const size_t beyond = heap();
            const size_t groups = EngineTestAccess::groupCount(running.engine());

            const double perEntry = static_cast<double>(full - baseline) / (cap - 8);
            const double atCap = perEntry * cap;
            state.counters["entries"] = cap;
            state.counters["groups_made"] = static_cast<double>(groups);
            state.counters["bytes_per_entry"] = perEntry;
            state.counters["MiB_at_cap"] = atCap / (1024.0 * 1024.0);
            state.counters["empty_engine_MiB"] = engineHeap / (1024.0 * 1024.0);
            state.counters["at_cap_vs_empty_engine"] = atCap / engineHeap;
            state.counters["bytes_per_announcement_beyond_cap"] =
                (static_cast<double>(beyond) - static_cast<double>(full)) / (cap / 4);
            state.counters["resident_MiB_added"] = residentFull - residentBefore;
            std::printf("%s at the cap of %d: %.0f bytes an entry, %.1f MiB in all (%.2fx the empty engine's %.1f "
                        "MiB), %zu groups made, %+.0f bytes per announcement beyond the cap\n",
                        kind.name, cap, perEntry, atCap / (1024.0 * 1024.0), atCap / engineHeap,
                        engineHeap / (1024.0 * 1024.0), groups,
                        (static_cast<double>(beyond) - static_cast<double>(full)) / (cap / 4));
        }
    }
    BENCHMARK(BM_DiscoveredEntries)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);
}

int main(int argc, char** argv)
{
    // Every thread's allocations in the one arena mallinfo2 counts.
    mallopt(M_ARENA_MAX, 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!DiscoveryFill::heapBytes(kOneArena))
    {
        std::fprintf(stderr, "no count of the heap in this build\n");
        return 1;
    }
    const TestFiles::TempDir dataDirectory("bench-discovery-memory");
    if (!dataDirectory.valid())
    {
        std::fprintf(stderr, "cannot make a data directory below /tmp\n");
        return 1;
    }
    g_dataDirectory = dataDirectory.path();
    {
        // What the first engine of a process sets up for good (crypto, codecs' tables) is no
        // engine's: the baseline is an engine started after it.
        RecordingLogger quiet;
        quiet.setMaxLevel(ILogger::error);
        DiscoveryBench::RunningEngine first(g_dataDirectory);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return BenchFailure::exitStatus();
}
