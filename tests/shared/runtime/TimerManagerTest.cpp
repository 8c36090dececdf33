/*
 * These tests run a TimerManager's own thread against the real clock and check when, in what order
 * and how often callbacks fire. Callbacks run on the timer thread, so results travel back through
 * atomics, semaphores or a mutex. Time limits are loose upward but strict downward, since a loaded
 * machine can delay a timer but nothing may fire it early.
 */
#include "shared/runtime/TimerManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "shared/ExecutorTestSupport.h"

namespace
{
    using namespace std::chrono_literals;

    TEST(TimerManager, FiresNearItsDueTimeAfterQuarterSleeps)
    {
        TimerManager timers;
        timers.start();
        EXPECT_EQ(timers.getCurrentSleepMs(), TimerManager::kIdleSleepMs);

        TavricSemaphore fired;
        std::atomic<int64_t> firedAt{0};
        const int64_t setAt = TimerManager::getNowMs();
        const uint64_t id = timers.setTimer(
            [&](uint64_t, const void*) {
                firedAt = TimerManager::getNowMs();
                fired.notify();
                return true;
            },
            nullptr, 1000, false);
        // The thread sleeps for a quarter of the time left: 1000 ms gives 250. The lower limit of
        // 240 matches 960 ms left, which allows for time passing since the timer was set.
        const uint64_t firstSleep = timers.getCurrentSleepMs();
        EXPECT_GE(firstSleep, 240u);
        EXPECT_LE(firstSleep, 250u);

        ASSERT_TRUE(fired.waitForMs(5000));
        EXPECT_GE(firedAt.load() - setAt, 1000);
        EXPECT_LE(firedAt.load() - setAt, 1300);
        // The callback signals before it returns, so the timer may still be counted for a moment;
        // hence the polling.
        EXPECT_TRUE(eventually([&] { return timers.getTimerCount() == 0; }));
        EXPECT_EQ(timers.getCurrentSleepMs(), TimerManager::kIdleSleepMs);
        timers.cancelTimer(id); // gone already: only wakes the thread
        EXPECT_EQ(timers.getTimerCount(), 0u);
    }

    // Ids decide the order, not due times. A is due after 30 ms and B and C after 5 ms, yet A has
    // the lowest id and runs first. It cancels C, which is already due in the same pass, so the
    // result is "AB".
    TEST(TimerManager, OnePassCallsInIdOrderAndSkipsATimerCancelledEarlierInThePass)
    {
        TimerManager timers;
        timers.start();
        TavricSemaphore entered;
        TavricSemaphore release;
        std::mutex lock;
        std::string order;
        auto record = [&](char label) {
            std::lock_guard<std::mutex> guard(lock);
            order += label;
        };

        // Holds the timer thread so the next three fall due together.
        timers.setTimer(
            [&](uint64_t, const void*) {
                entered.notify();
                release.wait();
                return true;
            },
            nullptr, 1, false);
        // The timer thread must be inside the blocking callback before the others are set, or they
        // could fire in separate passes.
        ASSERT_TRUE(entered.waitForMs(5000));
        // A's callback reads this by reference. It is assigned before the release, so the held
        // thread cannot read it too early.
        uint64_t idC = 0;
        timers.setTimer(
            [&](uint64_t, const void*) {
                record('A');
                timers.cancelTimer(idC);
                return true;
            },
            nullptr, 30, false);
        timers.setTimer(
            [&](uint64_t, const void*) {
                record('B');
                return true;
            },
            nullptr, 5, false);
        idC = timers.setTimer(
            [&](uint64_t, const void*) {
                record('C');
                return true;
            },
            nullptr, 5, false);
        // Longer than the largest delay of 30 ms, so all three are due once the thread is
        // released.
        std::this_thread::sleep_for(60ms);
        release.notify();

        ASSERT_TRUE(eventually([&] { return timers.getTimerCount() == 0; }));
        // Gives a C that was wrongly called time to show up in the string.
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(order, "AB");
    }

    TEST(TimerManager, StartDiscardsEarlierTimersAndRepeatingTimersRunUntilCancelled)
    {
        TimerManager timers;
        std::atomic<int> early{0};
        const uint64_t firstId = timers.setTimer(
            [&](uint64_t, const void*) {
                ++early;
                return true;
            },
            nullptr, 10, false);
        timers.start();
        EXPECT_EQ(timers.getTimerCount(), 0u);

        std::atomic<int> ticks{0};
        const uint64_t id = timers.setTimer(
            [&](uint64_t, const void*) {
                ++ticks;
                return false;
            },
            nullptr, 20, true);
        // Discarding the early timer does not reset the numbering.
        EXPECT_GT(id, firstId);
        ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
        EXPECT_EQ(timers.getTimerCount(), 1u);
        timers.cancelTimer(id);
        // Lets a tick already under way finish before the count is taken. The next 60 ms would
        // hold about three more 20 ms periods if the timer were still alive.
        std::this_thread::sleep_for(30ms);
        const int afterCancel = ticks.load();
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(ticks.load(), afterCancel);
        EXPECT_EQ(early.load(), 0);

        timers.stop();
        timers.start();
        // Ids keep rising across a restart, so an id kept from before it cannot name a newer
        // timer.
        EXPECT_GT(timers.setTimer([](uint64_t, const void*) { return true; }, nullptr, 1000, false), id);
    }
}
