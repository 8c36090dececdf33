/*
 * Runs a periodic timer against live callbacks and checks how its ticking ends, which thread name
 * and context a callback sees, and how a start behaves on a running and on a stopped timer.
 */
#include "shared/runtime/PeriodicTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "shared/ExecutorTestSupport.h"
#include "shared/base/Platform.h"

namespace
{
    TEST(PeriodicTimer, TicksOnANamedThreadUntilTheCallbackDeclines)
    {
        PeriodicTimer timer;
        std::atomic<int> calls{0};
        std::string threadName;
        int context = 0;
        const void* seenContext = nullptr;
        timer.start(
            nullptr,
            [&](void* ctx) {
                // Only the first tick writes these plain variables; the test reads them after the
                // timer has reported that it no longer runs.
                if (calls.load() == 0)
                {
                    char name[64];
                    PlatformGetThreadName(name, sizeof(name));
                    threadName = name;
                    seenContext = ctx;
                }
                // Yields 1 < 3, 2 < 3, then 3 < 3, so the third call declines and the count stays
                // at 3.
                return ++calls < 3;
            },
            &context, 5);
        EXPECT_TRUE(eventually([&] { return !timer.isRunning(); }));
        EXPECT_EQ(calls.load(), 3);
        // The start passed a null name, so this is the timer's default.
        EXPECT_EQ(threadName, "periodicTimer");
        EXPECT_EQ(seenContext, &context);
    }

    TEST(PeriodicTimer, SecondStartWhileRunningChangesNothing)
    {
        PeriodicTimer timer;
        std::atomic<int> first{0};
        std::atomic<int> second{0};
        timer.start(
            "mainTimer",
            [&](void*) {
                ++first;
                return true;
            },
            nullptr, 5);
        timer.start(
            "other",
            [&](void*) {
                ++second;
                return true;
            },
            nullptr, 5);
        EXPECT_TRUE(eventually([&] { return first.load() >= 3; }));
        timer.stop();
        EXPECT_FALSE(timer.isRunning());
        // Read after the stop, so any later tick of the first callback would break the final
        // comparison.
        const int stopped = first.load();
        EXPECT_EQ(second.load(), 0);

        // Once stopped, the same timer accepts a new callback.
        timer.start(
            "again",
            [&](void*) {
                ++second;
                return true;
            },
            nullptr, 5);
        EXPECT_TRUE(eventually([&] { return second.load() >= 1; }));
        timer.stop();
        EXPECT_EQ(first.load(), stopped);
    }
}
