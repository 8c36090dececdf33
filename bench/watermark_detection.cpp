// The enterprise-identifier extractor at the watermark's defaults on generated audio (at 48000 Hz
// with 300 chips per second, since the default chip rate's code does not fit the history): for each
// kind of audio, 96 identifiers (the first that are not ambiguous) each marked on its own seeds of
// it, 18 s a run, read in calls of 20 ms; and as much unmarked audio of the same kind.
// Counters per kind: runs; wrongRuns, runs in which it named another identifier at least once
// (each such run is also printed, with what it named and when); foundRuns, runs in which it named
// the right one within the 18 s, and foundAfterS, the mean seconds until then; unmarkedNamed, runs
// of unmarked audio in which it named anything; and cpuPerAudioS, the CPU time of extraction per
// second of audio, a ratio to real time.
// Options, before Google Benchmark's own: --seeds=N seeds per identifier for every kind (by default
// each kind's own: 6 on babble at 8000 and 16000 Hz, 576 runs, 2 at 48000 Hz, 192 runs, and 4 on
// the others, 384 runs), --first-seed=S the first of them (1 by default). The benchmark's name ends
// with the two.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "BenchFailure.h"
#include "tavric/audio/SpeechLikeSignal.h"
#include "tavric/audio/dsp/Watermarking.h"

namespace
{
    constexpr size_t kIdentifiers = 96;
    constexpr double kRunSeconds = 18;

    struct _Kind_t
    {
        const char* name;
        SpeechLikeSignal::_Settings_t audio;
        // White noise of this deviation in place of speech.
        double noiseSd;
        // Seeds per identifier.
        int seeds;
        // At 48000 Hz the default 100 chips per second give a code longer than the history.
        uint32_t chipRate = Watermarking::Config{}.chipRate;
    };

    // The first naming of another identifier in a run.
    struct _Wrong_t
    {
        uint16_t named = 0;
        double correlation = 0;
        double after = -1;
    };

    struct _Run_t
    {
        _Wrong_t wrong;
        double foundAfter = -1;
        double cpuSeconds = 0;
    };

    double cpuNow() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

    std::vector<uint16_t> identifiers(const Watermarking::Config& config)
    {
        std::vector<uint16_t> result;
        for (uint16_t identifier = 1; result.size() < kIdentifiers; ++identifier)
        {
            if (!Watermarking::isAmbiguous(identifier, config))
                result.push_back(identifier);
        }
        return result;
    }

    // marked 0: unmarked audio; any name found counts as wrong.
    _Run_t run(const _Kind_t& kind, const Watermarking::Config& config, uint16_t marked, uint32_t seed)
    {
        const auto count = static_cast<size_t>(kRunSeconds * config.sampleRate);
        std::vector<int16_t> pcm = kind.noiseSd > 0 ? SpeechLikeSignal::whiteNoise(count, kind.noiseSd, seed)
                                                    : SpeechLikeSignal::speech(count, kind.audio, seed);
        if (marked != 0)
            Watermarking::WatermarkLoopDetector(marked, config).embedWatermark(pcm.data(), pcm.size());
        Watermarking::EnterpriseIdExtractor extractor(config);
        const size_t call = config.sampleRate / 50;
        _Run_t result;
        const double started = cpuNow();
        for (size_t at = 0; at + call <= pcm.size(); at += call)
        {
            const Watermarking::_ExtractionResult_t found = extractor.extractEnterpriseId(pcm.data() + at, call);
            const double now = static_cast<double>(at + call) / config.sampleRate;
            if ((found.found || found.ambiguous) && found.enterpriseId != marked && result.wrong.after < 0)
                result.wrong = {found.enterpriseId, found.correlation, now};
            if (found.found && found.enterpriseId == marked && result.foundAfter < 0)
                result.foundAfter = now;
        }
        result.cpuSeconds = cpuNow() - started;
        return result;
    }

    void report(const _Kind_t& kind, const _Run_t& reading, uint16_t marked, uint32_t seed)
    {
        if (reading.wrong.after >= 0)
            std::printf("%s: audio seed %u marked with %u: named %u (correlation %.3f) after %.1f s\n", kind.name,
                        static_cast<unsigned>(seed), static_cast<unsigned>(marked),
                        static_cast<unsigned>(reading.wrong.named), reading.wrong.correlation, reading.wrong.after);
    }

    void sweep(benchmark::State& state, const _Kind_t& kind)
    {
        Watermarking::Config config;
        config.sampleRate = static_cast<uint32_t>(kind.audio.rate);
        config.chipRate = kind.chipRate;
        const auto firstSeed = static_cast<uint32_t>(state.range(0));
        const auto seeds = static_cast<uint32_t>(state.range(1));
        const std::vector<uint16_t> marks = identifiers(config);
        for (auto _ : state)
        {
            double runs = 0, wrongRuns = 0, foundRuns = 0, foundAfter = 0, unmarkedNamed = 0, cpu = 0;
            for (uint32_t seed = firstSeed; seed < firstSeed + seeds; ++seed)
            {
                for (const uint16_t identifier : marks)
                {
                    const _Run_t marked = run(kind, config, identifier, seed * 1000 + identifier);
                    const _Run_t unmarked = run(kind, config, 0, seed * 1000 + identifier + 500);
                    report(kind, marked, identifier, seed * 1000 + identifier);
                    report(kind, unmarked, 0, seed * 1000 + identifier + 500);
                    runs += 1;
                    wrongRuns += marked.wrong.after >= 0 ? 1 : 0;
                    foundRuns += marked.foundAfter >= 0 ? 1 : 0;
                    foundAfter += marked.foundAfter >= 0 ? marked.foundAfter : 0;
                    unmarkedNamed += unmarked.wrong.after >= 0 ? 1 : 0;
                    cpu += marked.cpuSeconds + unmarked.cpuSeconds;
                }
            }
            state.counters["runs"] = runs;
            state.counters["wrongRuns"] = wrongRuns;
            state.counters["foundRuns"] = foundRuns;
            state.counters["foundAfterS"] = foundRuns > 0 ? foundAfter / foundRuns : 0;
            state.counters["unmarkedNamed"] = unmarkedNamed;
            state.counters["cpuPerAudioS"] = cpu / (2 * runs * kRunSeconds);
        }
    }

    const _Kind_t kKinds[] = {
        {"babble_8000Hz_floor100", {8000, 3, 100}, 0, 6},
        {"babble_16000Hz_floor100", {16000, 3, 100}, 0, 6},
        {"babble_48000Hz_floor100_300chips", {48000, 3, 100}, 0, 2, 300},
        {"syllables_8000Hz_digitalSilence", {8000, 1, 0}, 0, 4},
        {"syllables_16000Hz_digitalSilence", {16000, 1, 0}, 0, 4},
        {"syllables_8000Hz_floor30", {8000, 1, 30}, 0, 4},
        {"whiteNoise_8000Hz_sd3000", {8000, 1, 0}, 3000, 4},
    };

    // Takes "--name=value" out of the arguments; fallback when absent.
    long takeOption(int& argc, char** argv, const char* name, long fallback)
    {
        const size_t length = std::strlen(name);
        for (int i = 1; i < argc; ++i)
        {
            if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            {
                const long value = std::strtol(argv[i] + length + 1, nullptr, 10);
                for (int j = i; j + 1 < argc; ++j)
                    argv[j] = argv[j + 1];
                --argc;
                return value;
            }
        }
        return fallback;
    }
}

int main(int argc, char** argv)
{
    const long seeds = takeOption(argc, argv, "--seeds", 0);
    const long firstSeed = takeOption(argc, argv, "--first-seed", 1);
    if (seeds < 0 || seeds > 4000 || firstSeed < 1 || firstSeed > 4000)
    {
        std::fprintf(stderr, "--seeds takes 1 to 4000, --first-seed 1 to 4000\n");
        return 1;
    }
    for (const _Kind_t& kind : kKinds)
    {
        benchmark::RegisterBenchmark((std::string("Watermark/") + kind.name).c_str(),
                                     [&kind](benchmark::State& state) { sweep(state, kind); })
            ->Args({firstSeed, seeds > 0 ? seeds : kind.seeds})
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return BenchFailure::exitStatus();
}
