// What device documents cost an engine while they come and once they are in. The engine has the
// service's policy (audio and timelines off, in-memory database) with discovery started
// (Dirorezurur on, which opens no socket); devices are HTTP servers of this process on 127.0.0.1
// whose notices reach the manager through its receivers' entry point.
//
// BM_OneLargeDocument: one document of 43,000 minimal talk groups (1 MB, the one that ended a node
// by holding "engineMainQ" 2.6 s). Counters: the elapsed time until its first 2048 talk groups are
// groups; the most CPU time "engineMainQ" spent in front of a probe queued every 10 ms meanwhile;
// and that queue's CPU time per group made, as a ratio to the baseline: the same engine's queue
// making the same 2048 groups for the application's own createGroup.
//
// BM_DocumentFlood: 8 devices whose every notice raises their version, 20 notices a second for
// 10 s, each version a document of 10,000 talk groups (850 KB). Counters: the resident memory the
// flood added at its most and once the documents are in, each as a ratio to the baseline: the heap
// the entries left in the table hold (glibc's in-use bytes); and the most CPU time in front of a
// probe.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFailure.h"
#include "DiscoveryBenchEngine.h"
#include "shared/ExecutorTestSupport.h"
#include "shared/QueueAnswers.h"
#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "shared/discovery/LocalHttpServer.h"
#include "tavric/DiscoveryFill.h"

namespace
{
    using namespace std::chrono_literals;

    double heapMiB()
    {
        const struct mallinfo2 info = mallinfo2();
        return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
    }

    std::string served(const std::string& body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    std::string location(const LocalHttpServer& server)
    {
        return "http://127.0.0.1:" + std::to_string(server.port()) + "/cfg";
    }

    std::string g_dataDirectory;

    size_t fetchesInProgress(EngineTest::Host& host)
    {
        std::lock_guard<std::recursive_mutex> guard(host.discoveryState().lock);
        return host.discoveryState().fetchesInProgress.size();
    }

    void BM_OneLargeDocument(benchmark::State& state)
    {
        RecordingLogger quiet;
        quiet.setMaxLevel(ILogger::error);
        std::string body = R"({"thingInfo":{"id":"BIG"},"talkGroups":[)";
        for (int i = 0; i < 43000; ++i)
            body += (i > 0 ? "," : "") + std::string(R"({"type":1,"id":")") + std::to_string(i) + R"("})";
        body += "]}";
        LocalHttpServer device(LocalHttpServer::answering({served(body)}));
        for (auto _ : state)
        {
            DiscoveryFill::AssetTally tally;
            DiscoveryBench::RunningEngine running(g_dataDirectory, &tally);
            if (!running.started())
            {
                BenchFailure::skip(state, "the engine did not start");
                break;
            }
            // The baseline: the application makes the same groups itself.
            const double ownStart = running.mainQueueCpuMs();
            for (int i = 0; i < 2048; ++i)
                running.engine().createGroup(
                    (R"({"type":1,"id":"own-)" + std::to_string(i) + R"(","rx":{"address":"239.1.1.1","port":5000}})")
                        .c_str());
            EngineTestAccess::flush(running.engine());
            const double ownCpuPerGroup = (running.mainQueueCpuMs() - ownStart) / 2048.0;
            running.engine().deleteAllGroups();
            EngineTestAccess::flush(running.engine());

            QueueAnswers answers(*running.engine().getMainQueue(), 10ms);
            const double discoveredStart = running.mainQueueCpuMs();
            const auto start = std::chrono::steady_clock::now();
            DiscoveryFill::announceDevice(running.engine(), "BIG", 1, location(device), 600);
            if (!eventually([&] { return tally.discovered() == 2048; }, 120s))
            {
                BenchFailure::skip(state, "the document's talk groups did not all become groups");
                break;
            }
            DiscoveryFill::settle(running.engine());
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double discoveredCpuPerGroup = (running.mainQueueCpuMs() - discoveredStart) / 2048.0;
            answers.stop();
            state.counters["seconds_to_2048_groups"] = seconds;
            state.counters["most_ms_cpu_in_front_of_a_probe"] = static_cast<double>(answers.mostCpuInFront().count());
            state.counters["main_queue_ms_cpu_per_group"] = discoveredCpuPerGroup;
            state.counters["vs_application_createGroup"] = discoveredCpuPerGroup / ownCpuPerGroup;
            std::printf("one document of 43000 talk groups: 2048 groups in %.2f s; engineMainQ at most %lld ms of CPU in "
                        "front of a probe, %.3f ms of CPU a group (%.2fx the application's createGroup, %.3f ms)\n",
                        seconds, static_cast<long long>(answers.mostCpuInFront().count()), discoveredCpuPerGroup,
                        discoveredCpuPerGroup / ownCpuPerGroup, ownCpuPerGroup);
        }
    }
    BENCHMARK(BM_OneLargeDocument)->Iterations(1)->Unit(benchmark::kMillisecond);

    void BM_DocumentFlood(benchmark::State& state)
    {
        RecordingLogger quiet;
        quiet.setMaxLevel(ILogger::error);
        constexpr int kDevices = 8;
        std::vector<std::unique_ptr<LocalHttpServer>> devices;
        for (int d = 0; d < kDevices; ++d)
        {
            std::string body = R"({"thingInfo":{"id":"x"},"talkGroups":[)";
            for (int i = 0; i < 10000; ++i)
                body += (i > 0 ? "," : "") + std::string(R"({"type":1,"id":")") + std::to_string(d) + "-" +
                        std::to_string(i) + R"(","rx":{"address":"239.1.1.1","port":5000}})";
            body += "]}";
            devices.push_back(std::make_unique<LocalHttpServer>(LocalHttpServer::answering({served(body)})));
        }
        for (auto _ : state)
        {
            DiscoveryFill::AssetTally tally;
            DiscoveryBench::RunningEngine running(g_dataDirectory, &tally);
            if (!running.started())
            {
                BenchFailure::skip(state, "the engine did not start");
                break;
            }
            const double residentBefore = DiscoveryBench::residentMiB();
            const double heapBefore = heapMiB();
            QueueAnswers answers(*running.engine().getMainQueue(), 10ms);
            std::atomic<bool> flooding{true};
            std::atomic<double> residentMost{residentBefore};
            std::thread sampler([&] {
                while (flooding.load())
                {
                    residentMost = std::max(residentMost.load(), DiscoveryBench::residentMiB());
                    std::this_thread::sleep_for(20ms);
                }
            });
            for (int n = 0; n < 200; ++n)
            {
                DiscoveryFill::announceDevice(running.engine(), "DEV-" + std::to_string(n % kDevices),
                                              1 + n / kDevices, location(*devices[n % kDevices]), 600);
                std::this_thread::sleep_for(50ms);
            }
            eventually([&] { return fetchesInProgress(running.host()) == 0; }, 120s);
            DiscoveryFill::settle(running.engine());
            flooding = false;
            sampler.join();
            answers.stop();
            const double tableMiB = heapMiB() - heapBefore;
            const double residentAfter = DiscoveryBench::residentMiB() - residentBefore;
            const double residentPeak = residentMost.load() - residentBefore;
            const size_t entries = EngineTestAccess::discoveryManager(running.engine())->getAssetCount();
            state.counters["entries"] = static_cast<double>(entries);
            state.counters["table_heap_MiB"] = tableMiB;
            state.counters["resident_MiB_after"] = residentAfter;
            state.counters["resident_after_vs_table_heap"] = residentAfter / tableMiB;
            state.counters["resident_MiB_at_most"] = residentPeak;
            state.counters["resident_at_most_vs_table_heap"] = residentPeak / tableMiB;
            state.counters["most_ms_cpu_in_front_of_a_probe"] = static_cast<double>(answers.mostCpuInFront().count());
            std::printf("a flood of 200 documents of 10000 talk groups: %zu entries holding %.1f MiB of heap; resident "
                        "memory %.1f MiB more once they are in (%.2fx the entries' heap), %.1f MiB more at its most "
                        "(%.2fx); engineMainQ at most %lld ms of CPU in front of a probe\n",
                        entries, tableMiB, residentAfter, residentAfter / tableMiB, residentPeak, residentPeak / tableMiB,
                        static_cast<long long>(answers.mostCpuInFront().count()));
        }
    }
    BENCHMARK(BM_DocumentFlood)->Iterations(1)->Unit(benchmark::kMillisecond);
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const TestFiles::TempDir dataDirectory("bench-discovery-documents");
    if (!dataDirectory.valid())
    {
        std::fprintf(stderr, "cannot make a data directory below /tmp\n");
        return 1;
    }
    g_dataDirectory = dataDirectory.path();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return BenchFailure::exitStatus();
}
