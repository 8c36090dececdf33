// tavricAudioDeviceReadBuffer of 320-sample frames from a running application speaker, against a
// bare submitAndWait of an empty item on an idle TaskExecutor, alternated in one run. A read is
// one hand-off to "engineMainQ" and back, as the baseline is one to its queue: the ratio of their
// rates shows what the interface and the speaker's mix add. Counters: both rates, their ratio
// (goal at least 0.5), the process CPU per read (getrusage), and the rate of a bare submitAndWait
// on "engineMainQ" itself, which sets the read's hand-off apart from the engine queue's wake-ups.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchFailure.h"
#include "configuration/policy/EnginePolicy.h"
#include "shared/CryptoTestSupport.h"
#include "shared/TestFiles.h"
#include "shared/runtime/TaskExecutor.h"
#include "tavric/Tavric.h"
#include "tavric/api/TavricInterfacePrivate.h"
#include "tavric/engine/Engine.h"

namespace
{
    constexpr size_t kFrameSamples = 320;
    constexpr int kBatch = 200;
    constexpr int16_t kInstance = 1;

    int applicationOutput(int16_t, int16_t, TavricAudioDeviceCtlOp_t op, uintptr_t)
    {
        return op == adCreate ? kInstance : 0;
    }

    double cpuSeconds()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    std::string policy(const std::string& dataDirectory)
    {
        CryptoTest::Issued identity;
        CryptoTest::issue(identity, CryptoTest::makeEcKey(), "/CN=bench", nullptr, false);
        nlohmann::json json = nlohmann::json::parse(ConfigurationObjects::EnginePolicy().serialize(-1));
        json["dataDirectory"] = dataDirectory;
        json["security"]["certificate"]["certificate"] = identity.certificatePem;
        json["security"]["certificate"]["key"] = identity.keyPem;
        json["networking"]["defaultNic"] = "lo";
        json["timelines"]["enabled"] = false;
        json["database"]["type"] = 0;
        return json.dump();
    }

    // An application device carries the engine's format, which the policy above leaves at its
    // default.
    std::string outputDescriptor()
    {
        const ConfigurationObjects::EnginePolicyAudio audio = ConfigurationObjects::EnginePolicy().audio;
        return nlohmann::json{{"samplingRate", audio.internalRate},
                              {"channels", audio.internalChannels},
                              {"direction", 2},
                              {"name", "bench out"}}
            .dump();
    }

    // The interface's engine with one started application speaker; the speaker is opened on the
    // engine's queue, as a group would open it. The engine's data directory is the bench's own,
    // removed at the end.
    class Speaker
    {
    public:
        Speaker()
        {
            tavricSetLogLevel(TAVRIC_LOG_LEVEL_ERROR);
            _ready = _dataDirectory.valid() &&
                     tavricInitialize(policy(_dataDirectory.path()).c_str(), "{}", nullptr) == TAVRIC_RESULT_OK &&
                     tavricStart() == TAVRIC_RESULT_OK;
            _device = static_cast<int16_t>(tavricAudioDeviceRegister(outputDescriptor().c_str(), applicationOutput));
            Engine* engine = dynamic_cast<Engine*>(g_pEngine.load());
            _ready = _ready && _device > 0 && engine != nullptr;
            if (_ready)
            {
                engine->getMainQueue()->submitAndWait("openSpeaker", [&] {
                    _speaker = engine->createAudioOutput(_device);
                    _ready = _speaker != nullptr && _speaker->startDevice();
                });
            }
        }
        ~Speaker()
        {
            if (Engine* engine = dynamic_cast<Engine*>(g_pEngine.load()); engine != nullptr && _speaker != nullptr)
                engine->getMainQueue()->submitAndWait("closeSpeaker", [&] { engine->destroyAudioOutput(_speaker); });
            tavricShutdown();
        }
        bool ready() const { return _ready; }
        int16_t device() const { return _device; }

    private:
        TestFiles::TempDir _dataDirectory{"bench-audio-device-read"};
        bool _ready = false;
        int16_t _device = 0;
        AudioOutput* _speaker = nullptr;
    };

    void BM_ReadBufferAgainstSubmitAndWait(benchmark::State& state)
    {
        Speaker speaker;
        if (!speaker.ready())
        {
            BenchFailure::skip(state, "no application speaker");
            return;
        }
        TaskExecutor idle;
        idle.setName("idleBaseline");
        idle.start();
        std::vector<int16_t> frame(kFrameSamples);

        double readSeconds = 0;
        double baselineSeconds = 0;
        double readCpu = 0;
        double mainSeconds = 0;
        TaskExecutor* mainQueue = dynamic_cast<Engine*>(g_pEngine.load())->getMainQueue();
        int64_t reads = 0;
        int64_t baselines = 0;
        int64_t shortReads = 0;
        for (auto _ : state)
        {
            const double cpuBefore = cpuSeconds();
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatch; ++i)
                shortReads += tavricAudioDeviceReadBuffer(speaker.device(), kInstance, frame.data(), frame.size()) !=
                                      static_cast<int>(kFrameSamples)
                                  ? 1
                                  : 0;
            readSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            readCpu += cpuSeconds() - cpuBefore;
            reads += kBatch;

            start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatch; ++i)
                idle.submitAndWait("empty", [] {});
            baselineSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            baselines += kBatch;

            start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatch; ++i)
                mainQueue->submitAndWait("empty", [] {});
            mainSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        idle.stop();
        const double readRate = static_cast<double>(reads) / readSeconds;
        const double baselineRate = static_cast<double>(baselines) / baselineSeconds;
        state.counters["reads_per_s"] = readRate;
        state.counters["submitAndWait_per_s"] = baselineRate;
        state.counters["ratio"] = readRate / baselineRate;
        state.counters["mainQ_per_s"] = static_cast<double>(baselines) / mainSeconds;
        state.counters["cpu_us_per_read"] = readCpu / static_cast<double>(reads) * 1e6;
        state.counters["short_reads"] = static_cast<double>(shortReads);
    }
}

BENCHMARK(BM_ReadBufferAgainstSubmitAndWait)->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char** argv) { return BenchFailure::runBenchmarks(argc, argv); }
