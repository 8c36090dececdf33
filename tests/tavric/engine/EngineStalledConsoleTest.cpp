// "engineMainQ" and its watchdog while the host's standard output is a pipe that nobody reads.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/LoggerTestSupport.h"
#include "shared/base/UtilsBasics.h"
#include "shared/logging/LogPipe.h"
#include "shared/runtime/TavricSemaphore.h"
#include "tavric/EngineTestSupport.h"

namespace
{
    using namespace std::chrono_literals;

    // Standard output turned into a pipe that nothing reads until read() starts the reading, and
    // turned back on restore(). Nothing may print through gtest in between.
    class UnreadStandardOutput
    {
    public:
        UnreadStandardOutput()
        {
            fflush(stdout);
            _saved = dup(STDOUT_FILENO);
            dup2(_pipe.write, STDOUT_FILENO);
        }
        ~UnreadStandardOutput() { restore(); }
        UnreadStandardOutput(const UnreadStandardOutput&) = delete;
        UnreadStandardOutput& operator=(const UnreadStandardOutput&) = delete;

        bool redirected() const { return _saved != -1 && _pipe.write != -1; }

        void read()
        {
            _reader = std::thread([this] { _received = _pipe.readUntil(_stopReading, 60000); });
        }

        // What the pipe received, once the logger is done with it.
        const std::string& restore()
        {
            if (_saved != -1)
            {
                fflush(stdout);
                dup2(_saved, STDOUT_FILENO);
                close(_saved);
                _saved = -1;
            }
            _stopReading = true;
            if (_reader.joinable())
            {
                _reader.join();
            }
            return _received;
        }

    private:
        LogPipe::Pipe _pipe;
        int _saved = -1;
        std::atomic<bool> _stopReading{false};
        std::thread _reader;
        std::string _received;
    };
}

TEST(EngineStalledConsoleTest, MainQueueAnswersAndNothingAbortsWhileNobodyReadsStandardOutput)
{
    constexpr auto kRun = 20s;
    // The bound; an answer is microseconds of work, so it leaves room for a loaded machine.
    // Each call is answered within 100 ms; a loaded machine may hold a few probes past it on their
    // own thread, so the bound holds for 95 in 100 and no answer may wait past 1000 ms (before the
    // fix the queue answered nothing from the second second on).
    constexpr int64_t kAnswerBoundMs = 100;
    constexpr int64_t kLoadedMachineBoundMs = 1000;

    TestLogger logger(ILogger::debug, TestLogger::Output::console);
    nlohmann::json policy = EngineTest::basePolicy();
    policy["internals"]["housekeeperIntervalMs"] = 50;
    policy["internals"]["watchdog"] = {
        {"enabled", true}, {"intervalMs", 4000}, {"hangDetectionMs", 2000}, {"abortOnHang", true}};
    EngineTest::Host host;
    Engine engine{host};
    std::atomic<int> aborts{0};
    EngineTestAccess::setWatchdogAbortHandler(engine, [&] { ++aborts; });
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    engine.start();

    std::vector<int64_t> answersMs;
    bool allAnswered = true;
    std::string console;
    bool redirected = false;
    {
        UnreadStandardOutput output;
        redirected = output.redirected();
        // Lines from a thread of its own, besides the engine's and the probes' own, bounded in count.
        std::atomic<bool> flooding{true};
        std::thread flooder([&] {
            for (int k = 0; flooding && k < 2000000; ++k)
            {
                TAVRIC_LOGI("Flood", "line %d of a console nobody reads, long enough to fill it soon", k);
                if (k % 50 == 0)
                {
                    std::this_thread::sleep_for(2ms);
                }
            }
        });

        const auto end = std::chrono::steady_clock::now() + kRun;
        while (allAnswered && std::chrono::steady_clock::now() < end)
        {
            // Shared, so that an answer later than the wait finds it still there.
            auto answered = std::make_shared<TavricSemaphore>();
            const int64_t began = Utils::getTickMs();
            engine.getMainQueue()->submit("stalledConsoleProbe", [answered] {
                TAVRIC_LOGI("Probe", "answered on the main queue");
                answered->notify();
            });
            allAnswered = answered->waitForMs(10000);
            answersMs.push_back(Utils::getTickMs() - began);
            std::this_thread::sleep_for(10ms);
        }
        flooding = false;
        // Reading frees the output (and, before the fix, everything stuck behind it).
        output.read();
        flooder.join();
        engine.stop();
        engine.performCleanup();
        logger.logger().shutdown();
        console = output.restore();
    }

    ASSERT_TRUE(redirected);
    const size_t probes = answersMs.size();
    ASSERT_GT(probes, 0u);
    EXPECT_TRUE(allAnswered) << "\"engineMainQ\" stopped answering after " << probes << " probes";
    std::sort(answersMs.begin(), answersMs.end());
    const int64_t worstMs = answersMs.back();
    const int64_t percentile95Ms = answersMs[probes * 95 / 100];
    EXPECT_LE(percentile95Ms, kAnswerBoundMs) << "95th percentile over " << probes << " probes";
    EXPECT_LE(worstMs, kLoadedMachineBoundMs) << "worst answer over " << probes << " probes";
    EXPECT_EQ(aborts.load(), 0);
    EXPECT_NE(console.find("Logger failed to submit the i/o task: "), std::string::npos)
        << "the console was never full, or never told of the lines it lost";
    std::printf("answers of \"engineMainQ\": 95th percentile %lld ms, worst %lld ms over %zu probes\n",
                static_cast<long long>(percentile95Ms), static_cast<long long>(worstMs), probes);
}
