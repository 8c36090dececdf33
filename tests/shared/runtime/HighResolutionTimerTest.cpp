#include "shared/runtime/HighResolutionTimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/ExecutorTestSupport.h"
#include "shared/base/UtilsBasics.h"
#include "shared/runtime/ApplicationHighResTimerNotification.h"

namespace
{
    using namespace std::chrono_literals;

    // A slow tick costs a drifting timer every interval it outlasted, for good; the grid catches
    // them up back to back. Both show in counts and in lower bounds, which load cannot fake: load
    // only delays a tick, and a grid timer makes up for the delay too.
    TEST(HighResolutionTimer, LateTicksAreCaughtUpWithoutSleepingThenTheGridHolds)
    {
        constexpr uint64_t ms = 1000000;
        constexpr uint64_t intervalNs = 10 * ms;
        constexpr uint64_t slowNs = 300 * ms; // 30 intervals
        constexpr size_t kTicks = 60;
        std::mutex lock;
        std::vector<uint64_t> ticks; // nanoseconds since the first tick
        uint64_t slowEnd = 0;
        uint64_t first = 0;
        HighResolutionTimer timer;
        timer.start(
            [&](const void*, uint64_t interval) {
                EXPECT_EQ(interval, intervalNs);
                const uint64_t now = Utils::getTickNanos();
                std::lock_guard<std::mutex> guard(lock);
                if (ticks.empty())
                {
                    first = now;
                }
                ticks.push_back(now - first);
                if (ticks.size() == 2)
                {
                    std::this_thread::sleep_for(std::chrono::nanoseconds(slowNs));
                    slowEnd = Utils::getTickNanos() - first;
                }
                return ticks.size() < kTicks;
            },
            intervalNs, nullptr);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> guard(lock);
            return ticks.size() == kTicks;
        }));
        timer.stop();

        std::lock_guard<std::mutex> guard(lock);
        for (size_t k = 0; k < ticks.size(); ++k)
        {
            EXPECT_GE(ticks[k] + 2 * ms, k * intervalNs) << "tick " << k << " came early";
        }
        // The ticks that fell due during the slow one follow it without a sleep; a drifting timer
        // would wait a whole interval before each.
        const size_t overdue = slowEnd / intervalNs - 1;
        size_t backToBack = 0;
        for (size_t k = 2; k < 2 + overdue; ++k)
        {
            backToBack += ticks[k + 1] - ticks[k] < intervalNs / 2 ? 1 : 0;
        }
        EXPECT_GE(ticks[2], slowEnd);
        EXPECT_GE(backToBack, overdue / 2) << "of " << overdue << " overdue ticks";
        // So the last tick keeps the grid's time: a drifting timer is at least the slow call's
        // 290 ms late there, and a loaded machine's delays do not add up on the grid.
        const uint64_t last = (kTicks - 1) * intervalNs;
        EXPECT_LT(ticks.back(), last + 200 * ms);
    }

    // A stop wakes the thread out of its sleep: a long interval is not waited out.
    TEST(HighResolutionTimer, StopReturnsAtOnceWhateverTheInterval)
    {
        constexpr uint64_t intervalNs = 15ull * 1000000000;
        std::atomic<int> ticks{0};
        HighResolutionTimer timer;
        timer.start(
            [&](const void*, uint64_t) {
                ++ticks;
                return true;
            },
            intervalNs, nullptr);
        ASSERT_TRUE(eventually([&] { return ticks.load() == 1; }));
        const auto before = std::chrono::steady_clock::now();
        timer.stop();
        // Far below the interval, with all the margin a loaded machine needs.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
        EXPECT_EQ(ticks.load(), 1);
    }

    TEST(HighResolutionTimer, StartOnARunningTimerReplacesItsSchedule)
    {
        HighResolutionTimer timer;
        std::atomic<int> oldTicks{0};
        std::atomic<int> newTicks{0};
        int context = 0;
        std::atomic<const void*> seen{nullptr};
        timer.start(
            [&](const void*, uint64_t) {
                ++oldTicks;
                return true;
            },
            5000000, nullptr);
        ASSERT_TRUE(eventually([&] { return oldTicks.load() >= 2; }));
        timer.start(
            [&](const void* ctx, uint64_t) {
                seen = ctx;
                ++newTicks;
                return true;
            },
            5000000, &context);
        const int oldAtRestart = oldTicks.load();
        ASSERT_TRUE(eventually([&] { return newTicks.load() >= 2; }));
        timer.stop();
        EXPECT_EQ(oldTicks.load(), oldAtRestart);
        EXPECT_EQ(seen.load(), &context);
    }

    std::vector<uint32_t> g_phases;

    TEST(ApplicationHighResTimerNotification, PassesPhasesAndDeletesOnLastRelease)
    {
        auto* adapter = new ApplicationHighResTimerNotification();
        adapter->intervalNs = 10000000;
        adapter->handler = [](uint32_t phase, uint64_t interval, uint64_t tick) {
            EXPECT_EQ(interval, 10000000u);
            EXPECT_EQ(tick, 7u);
            g_phases.push_back(phase);
        };
        IHighResTimerNotification* registrant = adapter;
        registrant->onAddHighResTimerReference();
        registrant->onAddHighResTimerReference();
        registrant->onHighResTimerPreTick(10000000, 7);
        registrant->onHighResTimerTick(10000000, 7);
        registrant->onHighResTimerPostTick(10000000, 7);
        EXPECT_EQ(g_phases, (std::vector<uint32_t>{1, 2, 3}));
        registrant->onReleaseHighResTimerReference();
        registrant->onReleaseHighResTimerReference(); // deletes; LeakSanitizer would report otherwise
    }
}
