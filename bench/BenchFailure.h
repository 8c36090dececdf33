#pragma once

// Google Benchmark prints a benchmark skipped with an error and still exits 0, so a run whose
// set-up failed, and which therefore measured nothing, would pass for a good one. Benchmarks
// give up through skip(), and their main returns exitStatus(): 1 after any of them gave up.

#include <benchmark/benchmark.h>

#include <atomic>

namespace BenchFailure
{
    constexpr int kFailedExitStatus = 1;

    inline std::atomic<bool>& anyFailed()
    {
        static std::atomic<bool> failed{false};
        return failed;
    }

    inline void skip(benchmark::State& state, const char* why)
    {
        anyFailed().store(true);
        state.SkipWithError(why);
    }

    inline int exitStatus() { return anyFailed().load() ? kFailedExitStatus : 0; }

    // The whole of BENCHMARK_MAIN(), with the exit status above.
    inline int runBenchmarks(int argc, char** argv)
    {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return exitStatus();
    }
}
