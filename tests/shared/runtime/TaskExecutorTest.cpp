/*
 * Exercises TaskExecutor, a named queue whose single dispatcher thread runs items from a normal
 * and a low lane, and the TavricSemaphore event. Many tests hold the dispatcher on a Gate, queue
 * items behind it, open the gate and then flush, so that the outcome rests on the queue's rules
 * and not on timing. Others cover refusal, cancelling, delays, statistics, slow-task warnings,
 * exceptions and stopping. Values written by tasks are atomic or are read after a wait that orders
 * them behind the task.
 */
#include "shared/runtime/TaskExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/ExecutorTestSupport.h"
#include "shared/RecordingLogger.h"

namespace
{
    using namespace std::chrono_literals;

    class TaskExecutorTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            executor.setName("testQ");
            executor.start();
        }
        // Waits behind the normal items already queued, so their effects are visible afterwards.
        // Low items may still be waiting when it returns, and it fails on a stopped executor.
        void flush()
        {
            ASSERT_TRUE(executor.submitAndWait("flush", [] {}));
        }
        // The second wait queues in the low lane, behind the low items submitted earlier, so both
        // lanes have run when it returns.
        void flushBothLanes()
        {
            flush();
            ASSERT_TRUE(executor.submitAndWait(
                "flush", [] {}, TaskExecutor::kLowPriority));
        }

        TaskExecutor executor;
    };

    // One run-order case: each item appends its label, so the expected string is the order of
    // execution.
    struct OrderCase
    {
        const char* title;
        std::vector<std::pair<char, int>> submissions; // label, flags
        std::string expected;
    };

    std::vector<std::pair<char, int>> repeat(char label, int flags, int count)
    {
        return std::vector<std::pair<char, int>>(count, {label, flags});
    }

    // Joins the groups in argument order, which is the order in which they are submitted.
    std::vector<std::pair<char, int>> concat(std::initializer_list<std::vector<std::pair<char, int>>> parts)
    {
        std::vector<std::pair<char, int>> all;
        for (const auto& part : parts)
        {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    TEST_F(TaskExecutorTest, RunOrderOfLanesAndFrontSubmission)
    {
        // In the first case 60 normal and 2 low items wait. After 50 normal items one low item
        // gets its turn, then the remaining 10 normal items run, and the last low item follows
        // once the normal lane is empty.
        const OrderCase cases[] = {
            {"50 normal per low item", concat({repeat('n', 0, 60), repeat('l', TaskExecutor::kLowPriority, 2)}),
             std::string(50, 'n').append("l").append(10, 'n').append("l")},
            {"front of the normal lane", {{'a', 0}, {'b', 0}, {'f', TaskExecutor::kFront}}, "fab"},
            {"front of the low lane",
             {{'a', TaskExecutor::kLowPriority}, {'f', TaskExecutor::kLowPriority | TaskExecutor::kFront}},
             "fa"},
            {"normal first while both lanes wait",
             concat({repeat('l', TaskExecutor::kLowPriority, 2), repeat('n', 0, 1)}), "nll"},
        };
        for (const OrderCase& c : cases)
        {
            SCOPED_TRACE(c.title);
            std::string order; // touched only on the dispatcher
            Gate gate;
            // A low gate leaves the countdown fresh, as if the items were queued before a wake-up.
            gate.closeOn(executor, TaskExecutor::kLowPriority);
            for (const auto& [label, flags] : c.submissions)
            {
                // The label is copied by an init capture, because C++17 does not let a lambda
                // capture a structured binding directly. The string is captured by reference and
                // outlives the items, since both lanes are flushed below.
                ASSERT_TRUE(executor.submit(
                    "item", [&order, label = label] { order += label; }, flags));
            }
            // By now the whole case is queued, so the order cannot depend on how fast this thread
            // submits.
            gate.open();
            flushBothLanes();
            EXPECT_EQ(order, c.expected);
        }
    }

    enum class Call
    {
        submit,
        submitAndWait
    };

    // One case of the queue limit: prefill items wait behind the gate when the probe is submitted
    // through the chosen call. The accepted flag is the expected return value and also tells
    // whether the probe runs.
    struct BoundCase
    {
        const char* title;
        size_t maxQueue;
        int prefill;
        int flags;
        Call call;
        bool accepted;
    };

    // submitAndWait() needs two places, one for the task and one for the trailing item that
    // signals its caller. With a limit of 4, a prefill of 2 leaves room for both, while a prefill
    // of 3 is refused although one place is free. A limit of 0 means no limit, and without
    // kBounded the limit is not applied.
    TEST_F(TaskExecutorTest, BoundedSubmissionRefusedAtLimitAndCounted)
    {
        constexpr int low = TaskExecutor::kLowPriority;
        constexpr int bounded = TaskExecutor::kBounded;
        const BoundCase cases[] = {
            {"submit below the limit", 4, 3, bounded, Call::submit, true},
            {"submit at the limit", 4, 4, bounded, Call::submit, false},
            {"unbounded submit at the limit", 4, 4, 0, Call::submit, true},
            {"low lane at the limit", 4, 4, bounded | low, Call::submit, false},
            {"no limit", 0, 600, bounded, Call::submit, true},
            {"submitAndWait one below the limit", 4, 3, bounded, Call::submitAndWait, false},
            {"submitAndWait two below the limit", 4, 2, bounded, Call::submitAndWait, true},
        };
        for (const BoundCase& c : cases)
        {
            SCOPED_TRACE(c.title);
            // A restart sets the counters back to zero, so the failure count read at the end
            // belongs to this case alone.
            executor.restart();
            executor.setMaxQueue(c.maxQueue);
            Gate gate;
            gate.closeOn(executor);
            for (int i = 0; i < c.prefill; ++i)
            {
                // The mask keeps the lane flag and drops kBounded, so the prefill goes into the
                // probe's lane and is not refused itself.
                ASSERT_TRUE(executor.submit(
                    "prefill", [] {}, c.flags & low));
            }
            std::atomic<bool> ran{false};
            std::future<bool> result;
            if (c.call == Call::submit)
            {
                // The immediate result is wrapped in a future so that both kinds of call can be
                // checked by the same code below.
                std::promise<bool> submitted;
                submitted.set_value(executor.submit(
                    "probe", [&ran] { ran = true; }, c.flags));
                result = submitted.get_future();
            }
            else
            {
                // An accepted submitAndWait() blocks until the gate opens, so it needs a thread of
                // its own.
                result = std::async(std::launch::async, [&] {
                    return executor.submitAndWait(
                        "probe", [&ran] { ran = true; }, c.flags);
                });
                if (c.accepted)
                {
                    // Both items must be in the queue before the gate opens; otherwise the limit
                    // would be tested against a queue that is already draining.
                    ASSERT_TRUE(eventually([&] { return executor.getQueuedCount() == size_t(c.prefill) + 2; }));
                }
                else
                {
                    // The refusal has to arrive while the gate is still closed, which shows that a
                    // refused caller does not wait for the queue.
                    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
                }
            }
            gate.open();
            EXPECT_EQ(result.get(), c.accepted);
            // Waiting for the normal lane is enough here, since the one low-lane probe is refused
            // and has nothing to run.
            flush();
            EXPECT_EQ(ran.load(), c.accepted);
            const TaskExecutor::Statistics stats = executor.getStatistics();
            const uint64_t failures =
                (c.flags & low) ? stats.lowPriorityQueueFailures : stats.normalPriorityQueueFailures;
            // A refused submitAndWait() counts as one failure, although it would have taken two
            // places.
            EXPECT_EQ(failures, c.accepted ? 0u : 1u);
        }
    }

    TEST_F(TaskExecutorTest, SubmitWhileStoppedFailsAndCountsItsLane)
    {
        executor.stop();
        EXPECT_FALSE(executor.submit("n", [] {}));
        EXPECT_FALSE(executor.submit(
            "l", [] {}, TaskExecutor::kLowPriority));
        EXPECT_FALSE(executor.submitAndWait(
            "l", [] {}, TaskExecutor::kLowPriority));
        // The refused delayed submission is not counted in either lane: the normal count below
        // stays at 1, from the first submit().
        EXPECT_FALSE(executor.submitDelayed("d", 0, [] {}));
        const TaskExecutor::Statistics stats = executor.getStatistics();
        EXPECT_EQ(stats.normalPriorityQueueFailures, 1u);
        // One failure comes from submit() and one from submitAndWait(), both with the low flag.
        EXPECT_EQ(stats.lowPriorityQueueFailures, 2u);
    }

    TEST_F(TaskExecutorTest, NotAcceptingDropsEverySubmissionAsSuccess)
    {
        std::atomic<int> ran{0};
        executor.setAcceptingTasks(false);
        EXPECT_TRUE(executor.submit("dropped", [&] { ++ran; }));
        // This returns at once with true although nothing ran, so true does not prove that a task
        // was executed.
        EXPECT_TRUE(executor.submitAndWait("dropped", [&] { ++ran; }));
        EXPECT_TRUE(executor.submitDelayed("dropped", 0, [&] { ++ran; }));
        EXPECT_TRUE(executor.isIdle());
        executor.setAcceptingTasks(true);
        // Gives a delayed item that was wrongly kept the time to come due; the flush then runs
        // whatever reached the queue.
        std::this_thread::sleep_for(20ms);
        flush();
        EXPECT_EQ(ran.load(), 0);
        EXPECT_EQ(executor.getStatistics().normalPriorityQueueFailures, 0u);
    }

    TEST_F(TaskExecutorTest, IsIdleOnlyWithNothingRunningOrQueued)
    {
        EXPECT_TRUE(executor.isIdle());
        Gate gate;
        gate.closeOn(executor);
        EXPECT_FALSE(executor.isIdle());
        gate.open();
        flush();
        // The waiter is released from inside the trailing item, so the dispatcher may still be
        // finishing that item when flush() returns.
        EXPECT_TRUE(eventually([&] { return executor.isIdle(); }));
    }

    // The ways in which a queued item can be discarded while a caller waits for it.
    enum class Release
    {
        stop,
        reset,
        cancel
    };

    std::string releaseName(const ::testing::TestParamInfo<Release>& info)
    {
        // Indexed by the enum's value, so the names must stay in the order of Release and a new
        // value needs an entry here.
        const char* names[] = {"stop", "reset", "cancelLambda"};
        return names[static_cast<int>(info.param)];
    }

    class TaskExecutorReleaseTest : public TaskExecutorTest, public ::testing::WithParamInterface<Release>
    {};

    // Each way of discarding must wake the blocked caller without running its task. The caller
    // still gets true, because its submission had been accepted.
    TEST_P(TaskExecutorReleaseTest, BlockedSubmitAndWaitIsReleasedWithoutRunning)
    {
        constexpr uint64_t key = 0x5157;
        std::atomic<bool> ran{false};
        Gate gate;
        gate.closeOn(executor);
        auto waiter = std::async(std::launch::async, [&] {
            return executor.submitAndWait(
                "waited", [&] { ran = true; }, 0, key);
        });
        // Waits for the task and its trailing signal to be queued. Discarding any earlier could
        // miss them, and the caller would then be queued afterwards.
        ASSERT_TRUE(eventually([&] { return executor.getQueuedCount() == 2; }));

        switch (GetParam())
        {
        case Release::stop:
        {
            // stop() waits for the running gate, then discards the queue.
            auto stopping = std::async(std::launch::async, [&] { executor.stop(); });
            // The gate may open only once the executor counts as stopped; otherwise the dispatcher
            // could go on to run the waiting task.
            ASSERT_TRUE(eventually([&] { return !executor.isRunning(); }));
            gate.open();
            stopping.get();
            break;
        }
        case Release::reset: executor.reset(); break;
        case Release::cancel: executor.cancelLambda(key); break;
        }
        // For reset and cancel the gate is still closed here, so the release cannot depend on the
        // dispatcher becoming free.
        ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(waiter.get());
        gate.open();
        // After a stop there is no dispatcher to flush and the submission would be refused. In the
        // other cases the flush gives a task that was wrongly kept the chance to run and be
        // noticed.
        if (executor.isRunning())
        {
            flush();
        }
        EXPECT_FALSE(ran.load());
    }

    INSTANTIATE_TEST_SUITE_P(TaskExecutorRelease, TaskExecutorReleaseTest,
                             ::testing::Values(Release::stop, Release::reset, Release::cancel), releaseName);

    TEST_F(TaskExecutorTest, CancelLambdaRemovesOnlyItsKey)
    {
        std::string order;
        Gate gate;
        gate.closeOn(executor);
        executor.submit(
            "a", [&] { order += 'a'; }, 0, 1);
        executor.submit(
            "b", [&] { order += 'b'; }, TaskExecutor::kLowPriority, 2);
        executor.submit(
            "c", [&] { order += 'c'; }, 0, 2);
        executor.submit(
            "d", [&] { order += 'd'; }, 0, 0);
        // Key 2 was given to one item in each lane, and one call removes both. The items with key
        // 1 and with key 0 stay in their order.
        executor.cancelLambda(2);
        gate.open();
        flush();
        EXPECT_EQ(order, "ad");
    }

    // The token's use count shows whether a copy of the task is still alive: it returns to 1 once
    // the last captured copy is gone.
    TEST_F(TaskExecutorTest, CapturesAreReleasedOnceAnItemHasRunOrBeenDiscarded)
    {
        auto token = std::make_shared<int>(0);
        executor.submit("held", [token] {});
        flush();
        EXPECT_EQ(token.use_count(), 1);

        Gate gate;
        gate.closeOn(executor);
        executor.submit(
            "discarded", [token] {}, 0, 9);
        executor.cancelLambda(9);
        // The gate is still closed, so the capture was released by the cancelling call itself and
        // not later by the dispatcher.
        EXPECT_EQ(token.use_count(), 1);
        gate.open();
        flush();
    }

    // A captured unique_ptr makes the lambda move-only, so this would not compile if a submission
    // path needed to copy its task. The values 1, 10 and 100 add up to 111, which makes a task
    // that is missing or runs twice visible in the sum.
    TEST_F(TaskExecutorTest, TasksOwnMoveOnlyPayloadsThroughEveryKindOfSubmission)
    {
        std::atomic<int> sum{0};
        auto payload = [](int value) { return std::make_unique<int>(value); };
        executor.submit("plain", [p = payload(1), &sum] { sum += *p; });
        executor.submitAndWait("waited", [p = payload(10), &sum] { sum += *p; });
        ASSERT_TRUE(executor.submitDelayed("delayed", 0, [p = payload(100), &sum] { sum += *p; }));
        ASSERT_TRUE(eventually([&] { return sum.load() == 111; }));

        // A discarded task frees its payload with it.
        auto shared = std::make_shared<int>(0);
        Gate gate;
        gate.closeOn(executor);
        executor.submit(
            "cancelled", [p = payload(1000), keep = shared, &sum] { sum += *p; }, 0, 5);
        executor.cancelLambda(5);
        // The shared pointer was captured next to the payload, so its count falling to 1 shows
        // that the whole capture was destroyed.
        EXPECT_EQ(shared.use_count(), 1);
        gate.open();
        flush();
        EXPECT_EQ(sum.load(), 111);
    }

    TEST_F(TaskExecutorTest, DelayedItemsRunAfterTheirDelayAndNeverAfterStop)
    {
        std::atomic<int> ran{0};
        // Taken before the submission, so the measured time covers the whole delay and a value
        // below 30 means that the item ran early.
        const auto submitted = std::chrono::steady_clock::now();
        // Starts at -1 so that the wait below can tell an item that has not run from one that
        // measured 0ms.
        std::atomic<int64_t> elapsedMs{-1};
        ASSERT_TRUE(executor.submitDelayed("soon", 30, [&] {
            elapsedMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - submitted)
                    .count();
        }));
        ASSERT_TRUE(executor.submitDelayed("now", 0, [&] { ++ran; }));
        ASSERT_TRUE(eventually([&] { return ran.load() == 1 && elapsedMs.load() >= 0; }));
        EXPECT_GE(elapsedMs.load(), 30);

        for (int i = 0; i < 20; ++i)
        {
            ASSERT_TRUE(executor.submitDelayed("late", 40, [&] { ++ran; }));
        }
        // The twenty items are due 40ms after their submission, and the sleep of 80ms outlasts
        // that. The count stays at 1, from the item without a delay.
        executor.stop();
        std::this_thread::sleep_for(80ms);
        EXPECT_EQ(ran.load(), 1);
    }

    // One thread submits items with delays of 0, 1 and 2ms in turn while this one restarts the
    // executor over and over, so submissions meet it in every phase of stopping and starting.
    TEST_F(TaskExecutorTest, SubmitDelayedRacingStopStaysClean)
    {
        std::atomic<bool> done{false};
        std::atomic<int> ran{0};
        std::thread submitter([&] {
            for (int i = 0; i < 20000 && !done.load(); ++i)
            {
                executor.submitDelayed("race", i % 3, [&] { ++ran; });
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + 1500ms;
        for (int i = 0; i < 100 && std::chrono::steady_clock::now() < deadline; ++i)
        {
            executor.restart();
        }
        // Stopping before the flag is set lets the submitter go on against a stopped executor for
        // a moment.
        executor.stop();
        done = true;
        submitter.join();
        const int afterStop = ran.load();
        // Longer than the longest delay of 2ms, so an item that survived the stop would have come
        // due and changed the count.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(ran.load(), afterStop);
    }

    // A submission while the dispatcher drains wakes nobody, so a burst behind a running item
    // costs no wake-up, and no later wake-up finds the lanes empty.
    TEST_F(TaskExecutorTest, SubmissionsWhileItRunsDoNotWakeTheDispatcher)
    {
        flush();
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        std::promise<void> started;
        std::atomic<int> ran{0};
        executor.submit("blocker", [opened, &started] {
            started.set_value();
            opened.wait();
        });
        // Once the blocker is running, its own wake-up is already behind and does not enter the
        // difference measured below.
        started.get_future().wait();
        const uint64_t wakeUpsBefore = executor.getStatistics().wakeUps;
        for (int i = 0; i < 100; ++i)
        {
            executor.submit("burst", [&ran] { ++ran; });
        }
        gate.set_value();
        flush();
        const TaskExecutor::Statistics stats = executor.getStatistics();
        EXPECT_EQ(ran.load(), 100);
        EXPECT_EQ(stats.spuriousWakeups, 0u);
        // At most the flush's own wake-up, when the burst had drained before it was queued.
        EXPECT_LE(stats.wakeUps - wakeUpsBefore, 1u);
    }

    TEST_F(TaskExecutorTest, StatisticsStartFromZeroAfterRestart)
    {
        for (int i = 0; i < 5; ++i)
        {
            executor.submit("work", [] { std::this_thread::sleep_for(1ms); });
        }
        flush();
        TaskExecutor::Statistics stats = executor.getStatistics();
        EXPECT_EQ(stats.opsExecuted, 7u); // five items, the flush and its trailing signal
        EXPECT_GT(stats.wakeUps, 0u);
        // Each work item sleeps for at least 1ms, which is 1000000ns, so the longest execution
        // cannot be shorter.
        EXPECT_GE(stats.maxExecNanos, 1000000u);
        EXPECT_LE(stats.minExecNanos, stats.avgExecNanos);
        EXPECT_LE(stats.avgExecNanos, stats.maxExecNanos);

        executor.restart();
        stats = executor.getStatistics();
        const uint64_t values[] = {stats.lowPriorityQueueDepth,
                                   stats.lowPriorityQueueMaxDepth,
                                   stats.normalPriorityQueueDepth,
                                   stats.normalPriorityQueueMaxDepth,
                                   stats.wakeUps,
                                   stats.spuriousWakeups,
                                   stats.lowPriorityQueueFailures,
                                   stats.normalPriorityQueueFailures,
                                   stats.opsExecuted,
                                   stats.minExecNanos,
                                   stats.maxExecNanos,
                                   stats.avgExecNanos};
        for (uint64_t value : values)
        {
            EXPECT_EQ(value, 0u);
        }
    }

    TEST_F(TaskExecutorTest, OpsBucketsCountTheirItems)
    {
        executor.allocateOpsBuckets(2);
        for (int i = 0; i < 3; ++i)
        {
            // The last argument is the bucket index, after the flags and the key.
            executor.submit(
                "counted", [] {}, 0, 0, 1);
        }
        // With two buckets the valid indexes are 0 and 1. An item with index 7 is still accepted
        // and is counted in neither.
        executor.submit(
            "out of range", [] {}, 0, 0, 7);
        flush();
        // The flush items name no bucket, and they are not counted in bucket 0 by default.
        EXPECT_EQ(executor.getOpsBucketCount(0), 0u);
        EXPECT_EQ(executor.getOpsBucketCount(1), 3u);
    }

    // One slow-warning case: an item that sleeps for 7ms runs under the given threshold, and zero
    // or a negative threshold turns the warning off.
    struct SlowCase
    {
        const char* title;
        const char* name;
        int32_t thresholdMs;
        bool warned;
    };

    TEST_F(TaskExecutorTest, SlowItemsAreWarnedAboutWithTheirName)
    {
        const SlowCase cases[] = {
            {"named item", "slowItem", 5, true},
            {"null name", nullptr, 5, true},
            {"threshold off", "slowItem", 0, false},
            {"negative threshold is off", "slowItem", -3, false},
            {"faster than the threshold", "slowItem", 60000, false},
        };
        for (const SlowCase& c : cases)
        {
            SCOPED_TRACE(c.title);
            RecordingLogger logger;
            executor.setSlowExecutionThresholdMs(c.thresholdMs);
            executor.submit(c.name, [] { std::this_thread::sleep_for(7ms); });
            flush();
            // Only our item's line: under load the flush items may be slow too.
            const std::string prefix = "W/TE: execution of '" + std::string(c.name ? c.name : "?") + "' for ";
            const std::vector<std::string> warnings = logger.linesStartingWith(prefix);
            if (!c.warned)
            {
                EXPECT_TRUE(warnings.empty());
                continue;
            }
            ASSERT_EQ(warnings.size(), 1u);
            unsigned long long elapsedMs = 0;
            unsigned long long overMs = 0;
            char end = 0;
            // The result must be exactly 2: the final conversion would raise it to 3 if text
            // followed the second number, so this also checks that the line ends there.
            ASSERT_EQ(std::sscanf(warnings[0].c_str() + prefix.size(),
                                  "%llums exceeded slow execution threshold of 5ms by %llums%c", &elapsedMs, &overMs,
                                  &end),
                      2)
                << warnings[0];
            EXPECT_GE(elapsedMs, 7u);
            // The second number is the time beyond the threshold: an item that took 7ms is
            // reported as 2ms over.
            EXPECT_EQ(elapsedMs - 5, overMs);
        }
    }

    // A peer that makes one kind of task slow again and again (large documents) gets one line for
    // it, not one per task, and a slow task of another name still gets its own.
    TEST_F(TaskExecutorTest, RepeatedSlowTasksOfOneNameWriteOneLine)
    {
        RecordingLogger logger;
        executor.setSlowExecutionThresholdMs(5);
        for (int i = 0; i < 4; ++i)
        {
            executor.submit("peerDocument", [] { std::this_thread::sleep_for(7ms); });
        }
        executor.submit("housekeeping", [] { std::this_thread::sleep_for(7ms); });
        flush();
        // Four tasks of this name ran well within one spacing, so the first wrote the line and the
        // other three were held back.
        EXPECT_EQ(logger.linesStartingWith("W/TE: execution of 'peerDocument' for ").size(), 1u);
        EXPECT_EQ(logger.linesStartingWith("W/TE: execution of 'housekeeping' for ").size(), 1u);
    }

    TEST_F(TaskExecutorTest, ATaskThatThrowsIsLoggedByNameAndTheQueueGoesOn)
    {
        RecordingLogger logger;
        executor.submit("throwsStd", [] { throw std::runtime_error("no thread for you"); });
        executor.submit("throwsInt", [] { throw 42; });
        // The waiter is released by its own trailing item, whatever the task did.
        EXPECT_TRUE(executor.submitAndWait("throwsAndIsWaitedFor", [] { throw std::bad_alloc(); }));
        bool ranAfter = false;
        // Running this item shows that the dispatcher thread survived all three exceptions. The
        // wait also makes it sound to read the plain bool afterwards.
        ASSERT_TRUE(executor.submitAndWait("after", [&] { ranAfter = true; }));
        EXPECT_TRUE(ranAfter);
        EXPECT_EQ((std::vector<std::string>{
                      "E/TE: task 'throwsStd' of 'testQ' threw: no thread for you",
                      "E/TE: task 'throwsInt' of 'testQ' threw something that is not a std::exception",
                      "E/TE: task 'throwsAndIsWaitedFor' of 'testQ' threw: std::bad_alloc",
                  }),
                  logger.linesStartingWith("E/TE:"));
    }

    TEST_F(TaskExecutorTest, DelayedItemKeepsItsOwnCopyOfTheName)
    {
        RecordingLogger logger;
        executor.setSlowExecutionThresholdMs(1);
        {
            std::string name = "temporaryName";
            ASSERT_TRUE(executor.submitDelayed(name.c_str(), 5, [] { std::this_thread::sleep_for(3ms); }));
            // Overwrites the name while the item is still pending, and the scope then ends the
            // string's life. A kept pointer would no longer give the expected name in the warning.
            name.assign(64, 'x');
        }
        ASSERT_TRUE(
            eventually([&] { return !logger.linesStartingWith("W/TE: execution of 'temporaryName'").empty(); }));
    }

    TEST(TaskExecutorQueueCheck, PassesOnTheQueueAndEndsTheProcessElsewhere)
    {
#ifdef NDEBUG
        GTEST_SKIP() << "the check is compiled out";
#else
        TaskExecutor executor;
        executor.setName("ownerQ");
        executor.start();
        std::atomic<bool> checked{false};
        executor.submitAndWait("owned", [&] {
            // The macro takes a pointer as well as the executor itself.
            TAVRIC_DCHECK_ON_QUEUE(&executor);
            TAVRIC_DCHECK_ON_QUEUE(executor);
            checked = TaskExecutor::current() == &executor;
        });
        EXPECT_TRUE(checked.load());
        EXPECT_EQ(TaskExecutor::current(), nullptr);
        executor.stop();
        // The executor is already stopped, and the failure still gives its name. The test's own
        // thread belongs to no queue and is shown as none.
        EXPECT_DEATH(TAVRIC_DCHECK_ON_QUEUE(&executor), "must run on the queue 'ownerQ' but runs on '\\(none\\)'");
#endif
    }

    // A dispatcher that waited for an item on its own queue would block the only thread able to
    // run it. The inner call is refused and logged instead, and the outer task completes.
    TEST_F(TaskExecutorTest, SubmitAndWaitOnItsOwnDispatcherIsRefused)
    {
        RecordingLogger logger;
        // Starts as true so that the false below must come from the inner call.
        std::atomic<bool> result{true};
        executor.submitAndWait("outer", [&] { result = executor.submitAndWait("inner", [] {}); });
        EXPECT_FALSE(result.load());
        EXPECT_EQ(logger.linesStartingWith("E/TE: submitAndWait of 'inner' refused").size(), 1u);
    }

    // Notifications do not add up: two before the first wait leave one signal, which that wait
    // uses, and the next wait runs into its timeout.
    TEST(TavricSemaphore, IsAnAutoResetEvent)
    {
        TavricSemaphore semaphore;
        semaphore.notify();
        semaphore.notify();
        EXPECT_TRUE(semaphore.waitForMs(0));
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(semaphore.waitForMs(30));
        EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);

        std::thread notifier([&] {
            std::this_thread::sleep_for(10ms);
            semaphore.notify();
        });
        semaphore.wait();
        notifier.join();
        semaphore.notify();
        // Drops the pending signal, so the wait that follows times out.
        semaphore.reset();
        EXPECT_FALSE(semaphore.waitForMs(1));
    }

    // The waiter frees the event the moment it is released, as submitAndWait's caller does with
    // its completion signal; the notifier must not touch the object after waking it.
    TEST(TavricSemaphore, WaiterMayDestroyItAsSoonAsItIsReleased)
    {
        // The order of waking and freeing depends on thread timing, so many rounds are needed to
        // meet the narrow cases.
        for (int round = 0; round < 500; ++round)
        {
            auto semaphore = std::make_unique<TavricSemaphore>();
            TavricSemaphore* raw = semaphore.get();
            std::thread notifier([raw] { raw->notify(); });
            semaphore->wait();
            // This is the unique_ptr's reset, which frees the semaphore while the notifier may not
            // yet have returned from notify().
            semaphore.reset();
            notifier.join();
        }
    }

    // Each notification must release exactly one of the three waiters. They are spaced because two
    // in quick succession could merge into one signal and leave a waiter blocked.
    TEST(TavricSemaphore, EachSpacedNotifyReleasesOneOfSeveralWaiters)
    {
        TavricSemaphore semaphore;
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i)
        {
            waiters.emplace_back([&] {
                semaphore.wait();
                ++released;
            });
        }
        for (int expected = 1; expected <= 3; ++expected)
        {
            semaphore.notify();
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (released.load() < expected && std::chrono::steady_clock::now() < until)
            {
                std::this_thread::sleep_for(1ms);
            }
            // Gives a second waiter that was wrongly released time to raise the count before the
            // exact comparison.
            std::this_thread::sleep_for(5ms);
            EXPECT_EQ(released.load(), expected);
        }
        for (std::thread& waiter : waiters)
        {
            waiter.join();
        }
    }
}
