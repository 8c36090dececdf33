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

    TEST(HighResolutionTimer, LateTickIsCaughtUpWithoutSleepingThenTheGridHolds)
    {
        constexpr uint64_t intervalNs = 20000000;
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
                    std::this_thread::sleep_for(50ms);
                    slowEnd = Utils::getTickNanos() - first;
                }
                return ticks.size() < 8;
            },
            intervalNs, nullptr);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> guard(lock);
            return ticks.size() == 8;
        }));
        timer.stop();

        std::lock_guard<std::mutex> guard(lock);
        constexpr uint64_t ms = 1000000;
        for (size_t k = 0; k < ticks.size(); ++k)
        {
            EXPECT_GE(ticks[k] + 2 * ms, k * intervalNs) << "tick " << k << " came early";
        }
        // Ticks 2 and 3 were already due when the slow one returned: they follow without a sleep,
        // where a drifting timer would wait a whole interval before each.
        EXPECT_GE(ticks[2], slowEnd);
        EXPECT_LT(ticks[3] - ticks[2], intervalNs);
        // Then back on the grid rather than shifted by the slow call.
        EXPECT_LT(ticks[7], std::max<uint64_t>(7 * intervalNs, slowEnd) + 30 * ms);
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
