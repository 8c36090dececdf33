/*
 * Checks the limit on the user CPU time that one task may spend on a watched queue. The helpers
 * start a queue with a given budget, run one task on it and stop it, while burnCpu() gives that
 * task real CPU time to use. The tests cover how the budget follows from the hang detection time,
 * who sets it, and which tasks count against it. Going over the budget ends the process, so in the
 * passing cases getting to the end is itself the result.
 */
#include "shared/runtime/TaskCpuBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shared/RecordingLogger.h"
#include "shared/runtime/TaskExecutor.h"

namespace
{
    using namespace std::chrono_literals;

    constexpr uint64_t kTestBudgetMs = 50;

    // Spins on the calling thread until it has used `cpu` of its own CPU time; bounded in wall time.
    void burnCpu(std::chrono::milliseconds cpu)
    {
        const uint64_t began = TaskCpuBudget::threadUserCpuNanos();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        volatile uint64_t sink = 0;
        // The count is in milliseconds and the clock in nanoseconds, so 150ms becomes 150000000.
        while (TaskCpuBudget::threadUserCpuNanos() - began < static_cast<uint64_t>(cpu.count()) * 1000000 &&
               std::chrono::steady_clock::now() < deadline)
        {
            sink = sink + 1;
        }
    }

    void runOnWatchedQueue(uint64_t budgetMs, TaskExecutor::Function task)
    {
        TaskExecutor executor;
        executor.setName("watchedQ");
        TaskCpuBudget::watch(executor, budgetMs);
        executor.start();
        executor.submitAndWait("task", std::move(task));
        executor.stop();
    }

    TEST(TaskCpuBudget, BudgetIsAShareOfTheHangDetectionTime)
    {
        const uint64_t atDefault = TaskCpuBudget::shortestBudgetMs();
        EXPECT_EQ(atDefault, TaskCpuBudget::budgetMsFor(2000));
        EXPECT_GE(atDefault, 300u);
        EXPECT_LT(atDefault, 2000u);
        // The budget grows in proportion: 60000 is 30 times the 2000 that gives the default.
        EXPECT_EQ(TaskCpuBudget::budgetMsFor(60000), 30 * atDefault);
        EXPECT_EQ(TaskCpuBudget::budgetMsFor(0), 0u);
    }

    TEST(TaskCpuBudget, StartingAWatchdogWatchesTheQueueUnlessItsOwnerDid)
    {
        RecordingLogger logger;
        ConfigurationObjects::WatchdogSettings settings;
        settings.intervalMs = 20000;
        settings.hangDetectionMs = 5000;
        TaskExecutor watched;
        watched.setName("wdQ");
        watched.startWatchdog(&settings);
        EXPECT_EQ(TaskCpuBudget::budgetMsOf(watched), TaskCpuBudget::budgetMsFor(5000));
        watched.stopWatchdog();

        TaskExecutor owned;
        owned.setName("ownedQ");
        // The owner sets its budget before the watchdog starts, and startWatchdog() must leave it
        // in place.
        TaskCpuBudget::watch(owned, kTestBudgetMs);
        owned.startWatchdog(&settings);
        EXPECT_EQ(TaskCpuBudget::budgetMsOf(owned), kTestBudgetMs);
        owned.stopWatchdog();
    }

    TEST(TaskCpuBudget, ATaskThatWaitsOrSleepsOnAWatchedQueueIsWithinBudget)
    {
        // Well past the budget in elapsed time, hardly any CPU time.
        runOnWatchedQueue(kTestBudgetMs,
                          [] { std::this_thread::sleep_for(4 * std::chrono::milliseconds(kTestBudgetMs)); });
        SUCCEED();
    }

    TEST(TaskCpuBudget, AQueueWithoutABudgetIsNotChecked)
    {
        runOnWatchedQueue(0, [] { burnCpu(3 * std::chrono::milliseconds(kTestBudgetMs)); });
        SUCCEED();
    }

#ifndef NDEBUG
    TEST(TaskCpuBudgetDeathTest, ATaskThatBurnsMoreCpuThanItsBudgetEndsTheProcess)
    {
        // The whole queue lives inside the statement, so its thread starts in the child process.
        EXPECT_DEATH(
            runOnWatchedQueue(kTestBudgetMs, [] { burnCpu(3 * std::chrono::milliseconds(kTestBudgetMs)); }),
            "task 'task' of the watched queue 'watchedQ' used [0-9]+ms of user CPU time, over its budget of 50ms");
    }
#endif
} // namespace
