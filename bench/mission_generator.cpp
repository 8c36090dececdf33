// Mission generation with 10, 100 and 1000 audio groups against the one step every attempt
// needs: deriving a 16384-byte pool from the pass phrase, certificate and key. CPU time of the
// calling thread per mission comes from getrusage.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <string>

#include "BenchFailure.h"
#include "shared/CryptoTestSupport.h"
#include "shared/crypto/Crypto.h"
#include "shared/discovery/MissionGenerator.h"

namespace
{
    // One self-signed identity for every run; never freed, as the benchmark ends with the process.
    const CryptoTest::Issued& identity()
    {
        // The function-local static runs this lambda on the first call only, so repeated runs of
        // both benchmarks share one key and certificate. Crypto is initialized here too, ahead of
        // the key making.
        static const CryptoTest::Issued* made = [] {
            Crypto::initialize(nullptr, nullptr);
            auto* issued = new CryptoTest::Issued;
            CryptoTest::issue(*issued, CryptoTest::makeEcKey(), "/CN=bench", nullptr, false);
            return issued;
        }();
        return *made;
    }

    // Adds user and system time of the calling thread alone; work done on another thread would not
    // show up. For example, 1 s 200000 us of user time and 0 s 300000 us of system time give 1.5.
    double threadCpuSeconds()
    {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    void derivePool(benchmark::State& state)
    {
        // Fetched before the CPU clock is read, so making the identity on the first call stays out
        // of the figure.
        const CryptoTest::Issued& id = identity();
        const std::string poolKey(64, 'A');
        const double cpuStart = threadCpuSeconds();
        for (auto _ : state)
        {
            uint8_t* pool = nullptr;
            const bool ok = Crypto::createRandomBytesFromPassphrase(
                reinterpret_cast<const uint8_t*>(poolKey.data()), poolKey.size(), MissionGenerator::kPoolLength, &pool,
                id.certificatePem.c_str(), id.keyPem.c_str());
            // Takes ownership before the result is checked, so the pool is released with delete[]
            // in each iteration, also when the call reports failure.
            std::unique_ptr<uint8_t[]> owned(pool);
            if (!ok)
            {
                BenchFailure::skip(state, "no pool");
                break;
            }
        }
        // Seconds over the whole loop become milliseconds per iteration: 0.5 s of CPU over 100
        // iterations is 5 ms.
        state.counters["cpu_ms_per_call"] =
            (threadCpuSeconds() - cpuStart) * 1000.0 / static_cast<double>(state.iterations());
    }

    void generateMission(benchmark::State& state)
    {
        const CryptoTest::Issued& id = identity();
        const int groups = static_cast<int>(state.range(0));
        const double cpuStart = threadCpuSeconds();
        for (auto _ : state)
        {
            // A new generator for each mission, so its construction and destruction count towards
            // the figure.
            MissionGenerator generator;
            const std::string mission = generator.generateMission("bench pass phrase", groups, "relay.example", "Bench",
                                                                  id.certificatePem.c_str(), id.keyPem.c_str());
            if (mission.empty())
            {
                BenchFailure::skip(state, "no mission");
                break;
            }
            benchmark::DoNotOptimize(mission.data());
        }
        state.counters["cpu_ms_per_call"] =
            (threadCpuSeconds() - cpuStart) * 1000.0 / static_cast<double>(state.iterations());
    }
}

BENCHMARK(derivePool)->Unit(benchmark::kMillisecond);
// The argument reaches generateMission as state.range(0), the number of groups.
BENCHMARK(generateMission)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
int main(int argc, char** argv) { return BenchFailure::runBenchmarks(argc, argv); }
