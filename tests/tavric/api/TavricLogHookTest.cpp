// The application's log hook through the programming interface: what a stop does to the lines
// waiting for it, a hook that never returns, and a hook that is removed or replaced.

#include "shared/logging/ConsoleLogger.h"
#include "shared/logging/ConsoleOutput.h"
#include "tavric/InterfaceTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
    struct HookedLine
    {
        int level;
        std::string tag;
        std::string message;
    };

    std::mutex g_linesLock;
    std::vector<HookedLine> g_lines;

    void recordingHook(int level, const char* tag, const char* message)
    {
        std::lock_guard<std::mutex> guard(g_linesLock);
        g_lines.push_back({level, tag, message});
    }

    std::vector<HookedLine> hookedLines()
    {
        std::lock_guard<std::mutex> guard(g_linesLock);
        return g_lines;
    }

    // The number of dropped lines a counting line names, or -1 for any other line.
    long long droppedNamedBy(const std::string& message)
    {
        unsigned long long count = 0;
        const std::string start = std::string(ConsoleOutput::kNoticeText) + ": ";
        if (message.rfind(start, 0) != 0 ||
            std::sscanf(message.c_str() + start.size(), "%llu lines dropped", &count) != 1)
            return -1;
        return static_cast<long long>(count);
    }

    class TavricLogHook : public InterfaceFixture
    {
    protected:
        void SetUp() override
        {
            InterfaceFixture::SetUp();
            std::lock_guard<std::mutex> guard(g_linesLock);
            g_lines.clear();
        }
        void TearDown() override
        {
            tavricSetLoggingOutputOverride(nullptr);
            InterfaceFixture::TearDown();
            tavricSetLogLevel(TAVRIC_LOG_LEVEL_INFO);
        }
    };
}

// A stop of an application whose hook keeps up loses none of the lines logged before it, and
// no line tells of a loss, let alone as an error.
TEST_F(TavricLogHook, CleanStopsLoseNoLineAndTellOfNoLoss)
{
    ASSERT_EQ(tavricSetLoggingOutputOverride(&recordingHook), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricSetLogLevel(TAVRIC_LOG_LEVEL_DEBUG), TAVRIC_RESULT_OK);
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round)
    {
        ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
        ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
        ASSERT_EQ(tavricStop(), TAVRIC_RESULT_OK);
        ASSERT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    }
    size_t stopping = 0;
    for (const HookedLine& line : hookedLines())
    {
        EXPECT_LT(droppedNamedBy(line.message), 0) << line.message;
        EXPECT_GT(line.level, TAVRIC_LOG_LEVEL_ERROR) << line.message;
        stopping += line.message.find("run state transitioning from rsStarted to rsStopping") != std::string::npos;
    }
    EXPECT_EQ(stopping, static_cast<size_t>(kRounds)) << "the stop's own line reached the hook each time";
}

namespace
{
    std::atomic<bool> g_stopBegan{false};
    std::atomic<int> g_countsAfterStop{0};
    std::atomic<uint64_t> g_counted{0};
    std::atomic<uint64_t> g_floodLinesHooked{0};

    // As slow as a hook that writes each line to a slow disk.
    void laggingFloodHook(int, const char*, const char* message)
    {
        if (const long long dropped = droppedNamedBy(message); dropped >= 0)
        {
            g_counted += static_cast<uint64_t>(dropped);
            g_countsAfterStop += g_stopBegan ? 1 : 0;
            return;
        }
        g_floodLinesHooked += std::strstr(message, "flood line") != nullptr ? 1 : 0;
        std::this_thread::sleep_for(2ms);
    }
}

// Lines dropped while the hook lags are counted by one waiting line whose count grows, not by one
// more line each second for the hook to work through at the stop; the counts add up.
TEST_F(TavricLogHook, ASlowHookHasOneCountOfItsLossesToTakeAtTheStop)
{
    ASSERT_EQ(tavricSetLoggingOutputOverride(&laggingFloodHook), TAVRIC_RESULT_OK);
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    // The hook needs 8 s for the 4096 lines that may wait: four seconds of flood would have queued
    // a counting line each second behind them.
    uint64_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end && sent < 4000000)
    {
        ASSERT_EQ(tavricLogMsg(TAVRIC_LOG_LEVEL_INFO, "flood", "flood line"), TAVRIC_RESULT_OK);
        ++sent;
    }
    g_stopBegan = true;
    ASSERT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    EXPECT_LE(g_countsAfterStop.load(), 2) << "counting lines piled up behind the hook";
    // The interface's own lines share the backlog with the flood.
    EXPECT_GE(g_floodLinesHooked.load() + g_counted.load(), sent);
    EXPECT_LE(g_floodLinesHooked.load() + g_counted.load(), sent + 100);
}

namespace
{
    std::mutex g_hangLock;
    std::condition_variable g_hangChanged;
    bool g_hanging = false;
    bool g_released = false;

    // Never returns from the line that asks it to, until the test lets it.
    void hangingHook(int, const char*, const char* message)
    {
        if (std::strstr(message, "hang here") == nullptr)
            return;
        std::unique_lock<std::mutex> guard(g_hangLock);
        g_hanging = true;
        g_hangChanged.notify_all();
        g_hangChanged.wait(guard, [] { return g_released; });
    }

    void releaseHangingHook()
    {
        std::lock_guard<std::mutex> guard(g_hangLock);
        g_released = true;
        g_hangChanged.notify_all();
    }
}

// A hook that never returns holds the shutdown no longer than the logger's stop bound; the
// interface comes up again beside the thread left to it.
TEST_F(TavricLogHook, AHookThatNeverReturnsHoldsTheShutdownOnlyForTheLoggersStopBound)
{
    ASSERT_EQ(tavricSetLoggingOutputOverride(&hangingHook), TAVRIC_RESULT_OK);
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricLogMsg(TAVRIC_LOG_LEVEL_INFO, "test", "hang here"), TAVRIC_RESULT_OK);
    {
        std::unique_lock<std::mutex> guard(g_hangLock);
        ASSERT_TRUE(g_hangChanged.wait_for(guard, 10s, [] { return g_hanging; }));
    }
    auto shutdown = std::async(std::launch::async, [] {
        const auto began = std::chrono::steady_clock::now();
        const int result = tavricShutdown();
        EXPECT_EQ(result, TAVRIC_RESULT_OK);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    });
    // The bound and what a loaded machine adds to the rest of the stop.
    const bool returned =
        shutdown.wait_for(std::chrono::milliseconds(ConsoleLogger::kShutdownWriteMs) + 8s) == std::future_status::ready;
    if (!returned)
        releaseHangingHook();
    ASSERT_TRUE(returned) << "tavricShutdown waited for the hook";
    EXPECT_GE(shutdown.get().count(), ConsoleLogger::kShutdownWriteMs - 50) << "the hook had its time";

    // Replacing the hook that is still stuck waits for it no longer than a stop would.
    auto replaced = std::async(std::launch::async, [] { return tavricSetLoggingOutputOverride(&recordingHook); });
    const bool replacedInTime =
        replaced.wait_for(std::chrono::milliseconds(ConsoleLogger::kShutdownWriteMs) + 8s) == std::future_status::ready;
    releaseHangingHook();
    ASSERT_TRUE(replacedInTime) << "tavricSetLoggingOutputOverride waited for the stuck hook";
    ASSERT_EQ(replaced.get(), TAVRIC_RESULT_OK);
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricLogMsg(TAVRIC_LOG_LEVEL_INFO, "test", "after"), TAVRIC_RESULT_OK);
    EXPECT_TRUE(waitUntil([] {
        for (const HookedLine& line : hookedLines())
            if (line.message.find("after") != std::string::npos)
                return true;
        return false;
    }));
}

namespace
{
    std::mutex g_stuckLock;
    std::condition_variable g_stuckChanged;
    bool g_stuck = false;
    bool g_unstuck = false;

    // Does not return from the line that asks it to until the test lets it.
    void stuckHook(int, const char*, const char* message)
    {
        if (std::strstr(message, "stick here") == nullptr)
            return;
        std::unique_lock<std::mutex> guard(g_stuckLock);
        g_stuck = true;
        g_stuckChanged.notify_all();
        g_stuckChanged.wait(guard, [] { return g_unstuck; });
    }

    void unstick()
    {
        std::lock_guard<std::mutex> guard(g_stuckLock);
        g_unstuck = true;
        g_stuckChanged.notify_all();
    }
}

// Removing a hook that is stuck in its call waits for it no longer than a stop would.
TEST_F(TavricLogHook, RemovingAStuckHookWaitsForItOnlyForTheStopsBound)
{
    ASSERT_EQ(tavricSetLoggingOutputOverride(&stuckHook), TAVRIC_RESULT_OK);
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricLogMsg(TAVRIC_LOG_LEVEL_INFO, "test", "stick here"), TAVRIC_RESULT_OK);
    {
        std::unique_lock<std::mutex> guard(g_stuckLock);
        ASSERT_TRUE(g_stuckChanged.wait_for(guard, 10s, [] { return g_stuck; }));
    }
    auto removed = std::async(std::launch::async, [] { return tavricSetLoggingOutputOverride(nullptr); });
    const bool inTime =
        removed.wait_for(std::chrono::milliseconds(ConsoleLogger::kShutdownWriteMs) + 8s) == std::future_status::ready;
    unstick();
    ASSERT_TRUE(inTime) << "tavricSetLoggingOutputOverride waited for the stuck hook";
    EXPECT_EQ(removed.get(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
}

namespace
{
    std::atomic<int> g_oldCalls{0};
    std::atomic<bool> g_oldInside{false};
    std::atomic<int> g_newCalls{0};

    void oldHook(int, const char*, const char*)
    {
        g_oldInside = true;
        ++g_oldCalls;
        std::this_thread::sleep_for(10ms);
        g_oldInside = false;
    }

    void newHook(int, const char*, const char*) { ++g_newCalls; }
}

// Once the call that removes or replaces a hook has returned, the old hook is neither running nor
// ever called again, however many lines waited for it.
TEST_F(TavricLogHook, AnOldHookIsNeverCalledOnceItsRemovalReturns)
{
    const struct
    {
        const char* name;
        TavricLoggingHook_t next;
    } rows[] = {{"removed", nullptr}, {"replaced", &newHook}};
    for (const auto& row : rows)
    {
        g_oldCalls = 0;
        g_newCalls = 0;
        ASSERT_EQ(tavricSetLoggingOutputOverride(&oldHook), TAVRIC_RESULT_OK);
        ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
        for (int k = 0; k < 200; ++k)
            ASSERT_EQ(tavricLogMsg(TAVRIC_LOG_LEVEL_INFO, "test", "for the old hook"), TAVRIC_RESULT_OK);
        ASSERT_TRUE(waitUntil([] { return g_oldCalls.load() >= 3; })) << row.name;

        ASSERT_EQ(tavricSetLoggingOutputOverride(row.next), TAVRIC_RESULT_OK);
        EXPECT_FALSE(g_oldInside.load()) << row.name << ": the old hook still ran";
        const int callsAtReturn = g_oldCalls.load();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(g_oldCalls.load(), callsAtReturn) << row.name;
        if (row.next != nullptr)
        {
            ASSERT_EQ(tavricLogMsg(TAVRIC_LOG_LEVEL_INFO, "test", "for the new hook"), TAVRIC_RESULT_OK);
            EXPECT_TRUE(waitUntil([] { return g_newCalls.load() > 0; })) << row.name;
        }
        ASSERT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
        tavricSetLoggingOutputOverride(nullptr);
    }
}

namespace
{
    std::atomic<int> g_selfRemovingCalls{0};

    void selfRemovingHook(int, const char*, const char*)
    {
        ++g_selfRemovingCalls;
        tavricSetLoggingOutputOverride(nullptr);
    }

    std::atomic<int> g_hookCalls[3];
    template <int N>
    void countingHookOf(int, const char*, const char*)
    {
        ++g_hookCalls[N];
    }
}

// A hook may remove itself from inside its call: that call cannot wait for itself.
TEST_F(TavricLogHook, AHookMayRemoveItselfFromInside)
{
    ASSERT_EQ(tavricSetLoggingOutputOverride(&selfRemovingHook), TAVRIC_RESULT_OK);
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    for (int k = 0; k < 20; ++k)
        ASSERT_EQ(tavricLogMsg(TAVRIC_LOG_LEVEL_INFO, "test", "a line"), TAVRIC_RESULT_OK);
    ASSERT_TRUE(waitUntil([] { return g_selfRemovingCalls.load() > 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(g_selfRemovingCalls.load(), 1);
}

// Several threads install and remove hooks at once while lines are logged: each change is whole,
// so the last one holds, and once it removes the hook nothing is called.
TEST_F(TavricLogHook, SeveralCallersChangingTheHookAtOnceLeaveTheLastChange)
{
    // While no hook is in place the lines go to the logger's own output.
    auto* const logger = static_cast<ILogger*>(tavricGetLoggerNative());
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(nowhere, 0);
    logger->setFd(nowhere);
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    std::atomic<bool> stop{false};
    std::thread logging([&] {
        while (!stop)
            tavricLogMsg(TAVRIC_LOG_LEVEL_INFO, "test", "a line");
    });
    const TavricLoggingHook_t hooks[] = {&countingHookOf<0>, &countingHookOf<1>, nullptr};
    std::vector<std::thread> changers;
    for (int t = 0; t < 4; ++t)
        changers.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k)
                tavricSetLoggingOutputOverride(hooks[(t + k) % 3]);
        });
    for (std::thread& changer : changers)
        changer.join();

    ASSERT_EQ(tavricSetLoggingOutputOverride(&countingHookOf<2>), TAVRIC_RESULT_OK);
    const int before = g_hookCalls[2].load();
    EXPECT_TRUE(waitUntil([&] { return g_hookCalls[2].load() > before; })) << "the last hook installed gets the lines";
    stop = true;
    logging.join();
    ASSERT_EQ(tavricSetLoggingOutputOverride(nullptr), TAVRIC_RESULT_OK);
    const int atRemoval = g_hookCalls[0].load() + g_hookCalls[1].load() + g_hookCalls[2].load();
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(tavricLogMsg(TAVRIC_LOG_LEVEL_INFO, "test", "after the removal"), TAVRIC_RESULT_OK);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(g_hookCalls[0].load() + g_hookCalls[1].load() + g_hookCalls[2].load(), atRemoval);
    logger->setFd(-1);
    close(nowhere);
}
