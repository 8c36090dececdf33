// Log lines waiting for an application's hook slower than the logging: they stop at their bounds,
// one line counts what was dropped where it was dropped, a stop drops what still waits, and the
// application's shutdown does not wait for the hook to work through the engine's lines.

#include "tavric/api/LogHookBacklog.h"
#include "shared/ExecutorTestSupport.h"
#include "shared/base/UtilsBasics.h"
#include "shared/logging/ConsoleOutput.h"
#include "tavric/InterfaceTestSupport.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
    // What a sink got, as "tag|message".
    class Delivered
    {
    public:
        LogHookBacklog::Sink sink()
        {
            return [this](ILogger::Level, const std::string& tag, const std::string& message) {
                std::lock_guard<std::mutex> guard(_lock);
                _lines.push_back(tag + "|" + message);
            };
        }
        std::vector<std::string> lines()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _lines;
        }
        size_t count()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _lines.size();
        }

    private:
        std::mutex _lock;
        std::vector<std::string> _lines;
    };

    std::vector<std::string> numbered(const char* tag, int from, int to)
    {
        std::vector<std::string> lines;
        for (int k = from; k < to; ++k)
            lines.push_back(std::string(tag) + "|line " + std::to_string(k));
        return lines;
    }

    std::string notice(uint64_t dropped) { return "N|" + LogHookBacklog::noticeOf(dropped); }

    class LogHookBacklogTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            queue.setName("apiNotificationQ");
            queue.start();
        }
        void TearDown() override { queue.stop(); }

        void post(LogHookBacklog& backlog, TaskExecutor* to, const char* tag, int from, int to_)
        {
            for (int k = from; k < to_; ++k)
                backlog.post(to, ILogger::info, tag, "line " + std::to_string(k));
        }

        TaskExecutor queue;
        Delivered delivered;
    };
}

// Lines beyond either bound are dropped while the hook is busy; the line that says how many takes
// their place, so the hook sees it after the lines before them and before the next line.
TEST_F(LogHookBacklogTest, LinesBeyondTheBoundsAreDroppedAndCountedWhereTheyWent)
{
    const struct
    {
        const char* name;
        size_t maxLines;
        size_t maxBytes;
        size_t waiting;
    } rows[] = {{"lines", 8, 1 << 20, 8}, {"bytes", 100, 10 * 8, 10}};
    for (const auto& row : rows)
    {
        Delivered got;
        LogHookBacklog backlog(got.sink(), "N", row.maxLines, row.maxBytes);
        Gate gate;
        gate.closeOn(queue);
        // "T" and "line 1x": 8 bytes a line.
        post(backlog, &queue, "T", 10, 40);
        EXPECT_EQ(backlog.counts().waitingLines, row.waiting) << row.name;
        EXPECT_LE(backlog.counts().waitingBytes, row.maxBytes) << row.name;
        EXPECT_EQ(backlog.counts().dropped, 30u - row.waiting) << row.name;

        gate.open();
        ASSERT_TRUE(eventually([&] { return got.count() == row.waiting; })) << row.name;
        backlog.post(&queue, ILogger::info, "T", "after");
        ASSERT_TRUE(eventually([&] { return got.count() == row.waiting + 2; })) << row.name;
        std::vector<std::string> expected = numbered("T", 10, 10 + static_cast<int>(row.waiting));
        expected.push_back(notice(30 - row.waiting));
        expected.push_back("T|after");
        EXPECT_EQ(got.lines(), expected) << row.name;
        EXPECT_EQ(backlog.counts().waitingLines, 0u) << row.name;
        EXPECT_EQ(backlog.counts().waitingBytes, 0u) << row.name;
    }
}

// Lines logged before the queue exists wait within the same bounds and reach the hook first.
TEST_F(LogHookBacklogTest, LinesHeldBackUntilTheQueueExistsComeFirst)
{
    LogHookBacklog backlog(delivered.sink(), "N", 4);
    post(backlog, nullptr, "T", 0, 6);
    EXPECT_EQ(backlog.counts().waitingLines, 4u);
    EXPECT_EQ(backlog.counts().dropped, 2u);
    backlog.replayHeldBack(queue);
    ASSERT_TRUE(eventually([&] { return delivered.count() == 4; }));
    backlog.post(&queue, ILogger::info, "T", "live");
    // A line with the queue at hand takes the held-back ones along first.
    post(backlog, nullptr, "T", 10, 12);
    backlog.post(&queue, ILogger::info, "T", "next");
    ASSERT_TRUE(eventually([&] { return delivered.count() == 9; }));
    std::vector<std::string> expected = numbered("T", 0, 4);
    expected.push_back(notice(2));
    expected.push_back("T|live");
    for (const std::string& line : numbered("T", 10, 12))
        expected.push_back(line);
    expected.push_back("T|next");
    EXPECT_EQ(delivered.lines(), expected);

    post(backlog, nullptr, "T", 20, 22);
    backlog.discardHeldBack();
    EXPECT_EQ(backlog.counts().waitingLines, 0u);
}

// A stop drops the lines the hook has not taken within the grace (none here), and the one line
// that counts them, with those dropped at the bounds before, comes after them.
TEST_F(LogHookBacklogTest, AStopDropsWhatTheHookDidNotTakeInTimeAndCountsItOnce)
{
    LogHookBacklog backlog(delivered.sink(), "N", 4, LogHookBacklog::kMaxWaitingBytes, 0);
    Gate gate;
    gate.closeOn(queue);
    post(backlog, &queue, "T", 0, 6);
    backlog.stop(queue);
    gate.open();
    ASSERT_TRUE(eventually([&] { return delivered.count() == 1 && queue.isIdle(); }));
    post(backlog, &queue, "T", 6, 7);
    ASSERT_TRUE(eventually([&] { return delivered.count() == 2 && queue.isIdle(); }));
    EXPECT_EQ(delivered.lines(), (std::vector<std::string>{notice(6), "T|line 6"}));
    EXPECT_EQ(backlog.counts().waitingLines, 0u);
    EXPECT_EQ(backlog.counts().dropped, 6u);
}

// A hook that keeps up takes every line logged before a stop and hears of no loss.
TEST_F(LogHookBacklogTest, AStopLosesNothingOfAHookThatKeepsUp)
{
    LogHookBacklog backlog(delivered.sink(), "N", 8, LogHookBacklog::kMaxWaitingBytes, 60000);
    Gate gate;
    gate.closeOn(queue);
    post(backlog, &queue, "T", 0, 4);
    backlog.stop(queue);
    backlog.stop(queue);
    post(backlog, &queue, "T", 4, 5);
    gate.open();
    ASSERT_TRUE(eventually([&] { return delivered.count() == 5 && queue.isIdle(); }));
    EXPECT_EQ(delivered.lines(), numbered("T", 0, 5));
    EXPECT_EQ(backlog.counts().dropped, 0u);
}

// Behind a hook far slower than the logging, one counting line waits at a time, its count growing
// with every drop, and the stop's grace ends the backlog: the hook works through one count, which
// is the whole truth.
TEST_F(LogHookBacklogTest, ASlowHookWorksThroughOneCountWhoseNumberGrows)
{
    std::atomic<size_t> lines{0};
    std::atomic<size_t> notices{0};
    std::atomic<uint64_t> counted{0};
    LogHookBacklog backlog(
        [&](ILogger::Level level, const std::string&, const std::string& message) {
            unsigned long long dropped = 0;
            if (sscanf(message.c_str(), "Logger failed to submit the i/o task: %llu lines dropped", &dropped) == 1)
            {
                EXPECT_EQ(level, ILogger::warning);
                ++notices;
                counted += dropped;
                return;
            }
            ++lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        "N", 2048, LogHookBacklog::kMaxWaitingBytes, 0);
    // The hook needs two seconds and more for what waits: counting lines a second apart would
    // have queued three by the stop.
    size_t posted = 0;
    const int64_t endMs = Utils::getTickMs() + 2200;
    while (Utils::getTickMs() < endMs && posted < 2000000)
    {
        backlog.post(&queue, ILogger::info, "T", "a line");
        ++posted;
    }
    backlog.stop(queue);
    ASSERT_TRUE(eventually([&] { return queue.isIdle() && backlog.counts().waitingLines == 0; }, 20s));
    EXPECT_LE(notices.load(), 2u) << "a counting line waited behind another";
    EXPECT_EQ(counted.load(), backlog.counts().dropped);
    EXPECT_EQ(lines.load() + counted.load(), posted);
}

// Removing the hook drops what waits for it, counting the lines, and the count of earlier drops
// goes with them.
TEST_F(LogHookBacklogTest, DropAllTakesEveryWaitingLineAndTheCountingLine)
{
    LogHookBacklog backlog(delivered.sink(), "N", 4);
    post(backlog, nullptr, "T", 0, 2);
    Gate gate;
    gate.closeOn(queue);
    post(backlog, &queue, "T", 2, 5);
    EXPECT_EQ(backlog.dropAll(&queue), 4u);
    EXPECT_EQ(backlog.counts().waitingLines, 0u);
    EXPECT_EQ(backlog.counts().waitingBytes, 0u);
    post(backlog, &queue, "T", 5, 6);
    gate.open();
    ASSERT_TRUE(eventually([&] { return delivered.count() == 1 && queue.isIdle(); }));
    EXPECT_EQ(delivered.lines(), numbered("T", 5, 6));
}

namespace
{
    std::atomic<int> g_hookedLines{0};
    std::atomic<int> g_notices{0};

    // As slow as a hook that writes each line to a slow disk.
    void slowHook(int, const char*, const char* message)
    {
        if (std::strncmp(message, ConsoleOutput::kNoticeText, std::strlen(ConsoleOutput::kNoticeText)) == 0)
            ++g_notices;
        ++g_hookedLines;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    class SlowLogHook : public InterfaceFixture
    {
    protected:
        void TearDown() override
        {
            tavricSetLoggingOutputOverride(nullptr);
            InterfaceFixture::TearDown();
        }
    };
}

// The engine logs far faster than the hook takes lines: what waits stays bounded, and the
// shutdown drops it rather than waiting for the hook to work through it.
TEST_F(SlowLogHook, TheShutdownDoesNotWaitForTheHookToCatchUp)
{
    ASSERT_EQ(tavricSetLoggingOutputOverride(&slowHook), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricSetLogLevel(TAVRIC_LOG_LEVEL_DEBUG), TAVRIC_RESULT_OK);
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    constexpr int kLines = 3 * static_cast<int>(LogHookBacklog::kMaxWaitingLines);
    for (int k = 0; k < kLines; ++k)
        ASSERT_EQ(tavricLogMsg(TAVRIC_LOG_LEVEL_DEBUG, "flood", "a line"), TAVRIC_RESULT_OK);

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    // Working through the lines would take the hook a millisecond each: 12 s and more.
    EXPECT_LT(tookMs, 3000);
    EXPECT_LT(g_hookedLines.load(), kLines);
    EXPECT_GE(g_notices.load(), 1) << "the hook heard of the lines it lost";
}
