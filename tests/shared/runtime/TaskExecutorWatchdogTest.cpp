/*
 * These tests drive a TaskExecutor's hang watchdog, its operation stack and its diagnostic dumps,
 * and judge them mostly by the log lines that a RecordingLogger captures. A Gate blocks the
 * executor's lane on demand, so a heartbeat queued by the watchdog goes unanswered and a hang is
 * reported. Shortened timings have to be set before the watchdog starts, and waits poll for a
 * condition because the reports come from another thread. The last two tests need no watchdog and
 * check the operation stack and the dumps by themselves.
 */
#include "shared/runtime/TaskExecutor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "shared/ExecutorTestSupport.h"
#include "shared/RecordingLogger.h"

namespace
{
    using namespace std::chrono_literals;
    using ConfigurationObjects::WatchdogSettings;

    WatchdogSettings settings(int32_t intervalMs, int32_t hangDetectionMs, bool abortOnHang)
    {
        WatchdogSettings s;
        s.intervalMs = intervalMs;
        s.hangDetectionMs = hangDetectionMs;
        s.abortOnHang = abortOnHang;
        return s;
    }

    // Shortened fixed times so a hang shows within a few hundred milliseconds.
    TaskExecutor::WatchdogTimings quickTimings()
    {
        TaskExecutor::WatchdogTimings timings;
        timings.minHangDetectionMs = 100;
        timings.reportPauseMs = 50;
        timings.pollMs = 10;
        return timings;
    }

    // Declaration order matters here: the logger is destroyed last, so it outlives the executor
    // that logs to it. TearDown has already opened the gate and stopped the executor before any
    // member goes away.
    class TaskExecutorWatchdogTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            executor.setName("wdQ");
            executor.start();
        }
        void TearDown() override
        {
            // The gate opens first so that an item still blocked in it can return; otherwise
            // stop() would face a lane that is stuck.
            gate.open();
            executor.stop();
        }
        // Counts only the heading line of each report. The stack lines and dashes below a heading
        // begin differently, so one report adds one.
        size_t hangReports() { return logger.linesStartingWith("F/TE: watchdog('wdQ') detected hang").size(); }

        RecordingLogger logger;
        TaskExecutor executor;
        Gate gate;
    };

    // One pair of requested settings, and the tail of the warning expected after "configured
    // poorly, ".
    struct CorrectionCase
    {
        int32_t intervalMs;
        int32_t hangDetectionMs;
        const char* warning; // null: silent
    };

    TEST_F(TaskExecutorWatchdogTest, PoorSettingsAreCorrectedWithAWarning)
    {
        // The silent pair has an interval above twice its detection time. 1000/500 has its
        // detection raised to 2000 and its interval to double that. 4000/2000 is exactly double
        // and still warns, although the values come out unchanged. In the last case doubling
        // INT32_MAX would overflow, so the interval stops at 2147483647.
        const CorrectionCase cases[] = {
            {1000, 500, "changing to interval of 4000ms with detection of 2000ms"},
            {5000, 2000, nullptr},
            {4000, 2000, "changing to interval of 4000ms with detection of 2000ms"},
            {5, INT32_MAX, "changing to interval of 2147483647ms with detection of 2147483647ms"},
        };
        for (const CorrectionCase& c : cases)
        {
            SCOPED_TRACE(c.intervalMs);
            // The logger is shared by all cases, so earlier warnings are counted here and cut off
            // below. The second case starts with before = 1, drops that line and must be left with
            // nothing.
            const size_t before = logger.linesStartingWith("W/TE: ").size();
            const WatchdogSettings s = settings(c.intervalMs, c.hangDetectionMs, true);
            executor.startWatchdog(&s);
            EXPECT_TRUE(executor.isWatchdogEnabled());
            executor.stopWatchdog();
            EXPECT_FALSE(executor.isWatchdogEnabled());
            std::vector<std::string> warnings = logger.linesStartingWith("W/TE: ");
            warnings.erase(warnings.begin(), warnings.begin() + before);
            if (c.warning == nullptr)
            {
                EXPECT_TRUE(warnings.empty());
                continue;
            }
            // Must be an ASSERT: with no warning logged, warnings[0] below would read past the
            // end.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], std::string("W/TE: watchdog('wdQ') configured poorly, ") + c.warning);
        }
    }

    TEST_F(TaskExecutorWatchdogTest, HangWithoutAbortIsReportedEachIntervalAndHeartbeatsRunFirst)
    {
        executor.setWatchdogTimings(quickTimings());
        const WatchdogSettings s = settings(250, 100, false);
        // Two operations are pushed, yet the report expected below says ops=1, so that figure is
        // not the size of this stack. The stack itself is printed latest first.
        executor.pushOperation("first.cpp:10");
        executor.pushOperation("second.cpp:20");
        // The gate has to hold the lane before the next submit; otherwise queuedBehind would
        // simply run and not be there for the dump.
        gate.closeOn(executor, 0, "stuckItem");
        executor.submit("queuedBehind", [] {});
        executor.startWatchdog(&s);

        // Waiting for a second report shows that a lasting hang is reported again, not just once.
        ASSERT_TRUE(eventually([&] { return hangReports() >= 2; }));
        const std::vector<std::string> fatal = logger.linesStartingWith("F/TE: ");
        // One report is four lines here: heading, two operations, dashes. Later reports follow in
        // the same list, so only the first four are compared.
        ASSERT_GE(fatal.size(), 4u);
        EXPECT_EQ(fatal[0], "F/TE: watchdog('wdQ') detected hang - depth=1, ops=1, activeOpName='stuckItem'!");
        EXPECT_EQ(fatal[1], "F/TE:  --->:second.cpp:20");
        EXPECT_EQ(fatal[2], "F/TE:  --->:first.cpp:10");
        EXPECT_EQ(fatal[3], "F/TE: " + std::string(63, '-'));

        // Each pass queued one heartbeat in front of the stuck lane.
        executor.stopWatchdog();
        // Marks where the dump begins, so that the hang reports already logged are left out of the
        // search.
        const size_t before = logger.lines().size();
        executor.dumpQueue();
        const std::vector<std::string> all = logger.lines();
        const std::vector<std::string> lines(all.begin() + before, all.end());
        const auto normal = std::find(lines.begin(), lines.end(), "I/TE: Normal Priority Queue");
        const auto low = std::find(lines.begin(), lines.end(), "I/TE: Low Priority Queue");
        // If the normal heading is missing, normal equals end() and this fails before normal + 1
        // steps beyond the vector.
        ASSERT_LT(normal, low);
        std::vector<std::string> queued(normal + 1, low);
        // Two reported passes mean at least two heartbeats, plus queuedBehind itself.
        ASSERT_GE(queued.size(), 3u);
        EXPECT_EQ(queued.back(), "I/TE:     queuedBehind");
        // Checks every entry but the last, which is queuedBehind. Writing i + 1 < size() avoids
        // subtracting from an unsigned size.
        for (size_t i = 0; i + 1 < queued.size(); ++i)
        {
            EXPECT_EQ(queued[i], "I/TE:     watchdogThread");
        }
    }

    TEST_F(TaskExecutorWatchdogTest, HangWithAbortCallsTheAbortAfterTheReport)
    {
        std::atomic<int> aborts{0};
        std::atomic<size_t> reportsAtAbort{0};
        executor.setWatchdogTimings(quickTimings());
        // The handler takes the place of ending the process, which lets the test go on after a
        // hang. It stores the report count before raising aborts, so a test thread that sees
        // aborts >= 1 also sees a stored count.
        executor.setWatchdogAbortHandler([&] {
            reportsAtAbort = hangReports();
            ++aborts;
        });
        const WatchdogSettings s = settings(250, 100, true);
        gate.closeOn(executor, 0, "stuckItem");
        executor.startWatchdog(&s);

        ASSERT_TRUE(eventually([&] { return aborts.load() >= 1; }));
        EXPECT_EQ(reportsAtAbort.load(), 1u);
        // Nothing was pushed in this test, so the report prints its placeholder instead of a
        // stack.
        EXPECT_FALSE(logger.linesStartingWith("F/TE:     No operations on the stack").empty());
        // The handler refers to locals of this body, and TearDown runs only after they are gone,
        // so the watchdog has to stop here.
        executor.stopWatchdog();
    }

    TEST_F(TaskExecutorWatchdogTest, DisabledWatchdogWarnsEachIntervalAndResumesWhenEnabled)
    {
        executor.setWatchdogTimings(quickTimings());
        const WatchdogSettings s = settings(150, 100, false);
        gate.closeOn(executor);
        executor.startWatchdog(&s);
        executor.enableWatchdog(false);
        ASSERT_TRUE(eventually(
            [&] { return logger.linesStartingWith("W/TE: watchdog('wdQ') is currently disabled").size() >= 2; }));
        // The lane was stuck all along, so only the disabled state kept the hang from being
        // reported.
        EXPECT_EQ(hangReports(), 0u);

        // Enabling alone is enough: the running watchdog picks up the same blocked lane without
        // another startWatchdog.
        executor.enableWatchdog(true);
        EXPECT_TRUE(eventually([&] { return hangReports() >= 1; }));
    }

    TEST_F(TaskExecutorWatchdogTest, StopReturnsPromptlyWhileWaitingOrWhileAHeartbeatIsOutstanding)
    {
        executor.startWatchdog(nullptr); // defaults: a 5000 ms interval wait
        auto began = std::chrono::steady_clock::now();
        executor.stopWatchdog();
        // The bound is far below the 5000 ms interval, so stopping must interrupt the wait rather
        // than sit it out.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 150ms);

        executor.setWatchdogTimings(quickTimings());
        // 801 is just above twice 400, and the 400 ms detection time leaves room to stop while the
        // heartbeat is still unanswered.
        const WatchdogSettings s = settings(801, 400, false);
        gate.closeOn(executor);
        executor.startWatchdog(&s);
        // The gate's item is running, not queued, so a count of one is the heartbeat alone.
        ASSERT_TRUE(eventually([&] { return executor.getQueuedCount() == 1; })); // the heartbeat
        began = std::chrono::steady_clock::now();
        executor.stopWatchdog();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 150ms);
        // A heartbeat cut short by the stop must not be taken for a hang.
        EXPECT_EQ(hangReports(), 0u);
    }

    // No abort handler is set, so the hang must end the child with SIGABRT. The echoing logger
    // puts the report where the death test can match it. If nothing aborts, the statement ends
    // after its 30 second sleep and the expectation fails.
    TEST(TaskExecutorWatchdogDeath, HungQueueIsReportedAndEndsTheProcess)
    {
        // This style runs the statement in a freshly started process instead of a bare fork, which
        // matters because the code under test starts threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                RecordingLogger echo(true);
                TaskExecutor executor;
                executor.setName("hungQ");
                executor.start();
                executor.setWatchdogTimings(quickTimings());
                const WatchdogSettings s = settings(250, 100, true);
                executor.submit("stuckItem", [] { std::this_thread::sleep_for(60s); });
                executor.startWatchdog(&s);
                std::this_thread::sleep_for(30s);
            },
            ::testing::KilledBySignal(SIGABRT),
            "watchdog\\('hungQ'\\) detected hang - depth=1, ops=1, activeOpName='stuckItem'!");
    }

    TEST(TaskExecutorOperations, StackListsTheLatestFirstAndScopesPopThemselves)
    {
        TaskExecutor executor;
        executor.pushOperation("a");
        executor.pushOperation("b");
        EXPECT_EQ(executor.getOperations(), (std::deque<const char*>{"b", "a"}));
        executor.popOperation();
        executor.popOperation();
        // One pop more than was pushed: popping an empty stack must do nothing.
        executor.popOperation();
        EXPECT_TRUE(executor.getOperations().empty());

        executor.setName("opsQ");
        executor.start();
        // The flag is static and so shared by every executor in the process; it is switched off
        // again below to leave other tests unaffected.
        TaskExecutor::_trackOperations = true;
        std::string inside;
        executor.submitAndWait("tracked", [&] {
            TAVRIC_TE_OPERATION_SCOPE();
            inside = executor.getOperations().at(0);
        });
        TaskExecutor::_trackOperations = false;
        EXPECT_NE(inside.find("TaskExecutorWatchdogTest.cpp:"), std::string::npos) << inside;
        // Nothing popped the scope's entry by hand, so leaving the lambda must have done it.
        EXPECT_TRUE(executor.getOperations().empty());
    }

    TEST(TaskExecutorDiagnostics, QueueDumpCountsAndActiveName)
    {
        RecordingLogger logger;
        TaskExecutor executor;
        executor.setName("diagQ");
        executor.start();
        executor.setCountFunctions(true);
        executor.submit("beta", [] {});
        executor.submit("beta", [] {});
        // The waiting submit also queues a trailing item that releases the caller. That is why the
        // counts below list alpha.submitAndWait beside alpha.
        executor.submitAndWait("alpha", [] {});
        // The trailing item is still the running one for a moment after it releases the waiter.
        ASSERT_TRUE(eventually([&] { return executor.isIdle(); }));
        EXPECT_EQ(executor.getNameOfActiveLambda(), "");

        executor.dumpQueue();
        executor.dumpFunctionCounts();
        const std::string dashes = "I/TE: " + std::string(63, '-');
        const std::vector<std::string> expected = {
            dashes,
            "I/TE: Dumping Queue: diagQ",
            dashes,
            "I/TE: Active Lambda: (none)",
            "I/TE: Normal Priority Queue",
            "I/TE: Low Priority Queue",
            dashes,
            dashes,
            "I/TE: Dumping Function Counts: diagQ",
            dashes,
            "I/TE:                                alpha: 1",
            "I/TE:                  alpha.submitAndWait: 1",
            "I/TE:                                 beta: 2",
            dashes,
        };
        // Compares the whole log, so any extra line logged since the start would fail the test
        // too.
        EXPECT_EQ(logger.lines(), expected);

        Gate gate;
        gate.closeOn(executor, 0, "held");
        EXPECT_EQ(executor.getNameOfActiveLambda(), "held");
        gate.open();
        // Waits until the lane has moved past the held item. The gate is destroyed before the
        // executor, so that item must no longer be using it.
        executor.submitAndWait("after", [] {});
    }
}
