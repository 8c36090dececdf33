/*
 * Checks that a stopwatch reads 0 before use, grows while running and keeps its span once stopped.
 */
#include "shared/base/Stopwatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{

    TEST(StopwatchTest, MeasuresWhileRunningAndHoldsTheSpanOnceStopped)
    {
        Utils::Stopwatch stopwatch;
        EXPECT_EQ(stopwatch.getElapsedMs(), 0u);

        stopwatch.start();
        EXPECT_TRUE(stopwatch.running);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Only a lower bound is checked, because sleep_for may wake late.
        EXPECT_GE(stopwatch.getElapsedMs(), 30u);

        stopwatch.stop();
        EXPECT_FALSE(stopwatch.running);
        const uint64_t span = stopwatch.getElapsedMs();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(stopwatch.getElapsedMs(), span);

        const uint64_t stoppedAt = stopwatch.stopNanos;
        // Starting again must clear the old stop time and take a new start time.
        stopwatch.start();
        EXPECT_EQ(stopwatch.stopNanos, 0u);
        EXPECT_GE(stopwatch.startNanos, stoppedAt);
    }

} // namespace
