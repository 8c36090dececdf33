// The application timer on a real engine: its rate over ten seconds, the order of the three
// phases, ticks across a stop and a start, and silence once unregistered.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/ExecutorTestSupport.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/Tavric.h"

namespace
{
    using Clock = std::chrono::steady_clock;

    struct _Call_t
    {
        uint32_t phase;
        uint64_t value;
        Clock::time_point at;
    };

    std::mutex g_ticksLock;
    std::vector<_Call_t> g_calls;

    // Runs on a timer thread while the test thread reads, so each access to g_calls takes the
    // lock. The time is taken under it too, which keeps the entries in time order.
    void onTimer(uint32_t phase, uint64_t value)
    {
        std::lock_guard<std::mutex> guard(g_ticksLock);
        g_calls.push_back({phase, value, Clock::now()});
    }

    // Returns a copy, so the test can walk it while new calls are still being added.
    std::vector<_Call_t> calls()
    {
        std::lock_guard<std::mutex> guard(g_ticksLock);
        return g_calls;
    }

    // Counts phase 2 only, which gives one per firing instead of three.
    size_t ticks()
    {
        std::lock_guard<std::mutex> guard(g_ticksLock);
        return static_cast<size_t>(
            std::count_if(g_calls.begin(), g_calls.end(), [](const _Call_t& c) { return c.phase == 2; }));
    }
}

TEST(TavricTimerTicks, TwentyMillisecondsTickFiftyTimesASecondAcrossStopAndStart)
{
    // Removes any factory set by another test in this process.
    setEngineFactoryForTesting(nullptr);
    nlohmann::json policy = EngineTest::basePolicy();
    policy["networking"]["defaultNic"] = "lo";
    ASSERT_EQ(tavricInitialize(policy.dump().c_str(), "{}", nullptr), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricRegisterForHighResolutionTimerNative(20, onTimer), TAVRIC_RESULT_OK);

    ASSERT_TRUE(eventually([] { return ticks() > 0; }));
    const Clock::time_point first = calls().front().at;
    // The extra 100 ms lets calls from the end of the ten-second window be recorded before the
    // copy is taken.
    std::this_thread::sleep_until(first + std::chrono::milliseconds(10100));
    // The copy may end in the middle of a firing; the loop below leaves out such an incomplete
    // group.
    const std::vector<_Call_t> seen = calls();
    const auto inTenSeconds = std::count_if(seen.begin(), seen.end(), [&](const _Call_t& c) {
        return c.phase == 2 && c.at < first + std::chrono::seconds(10);
    });
    // 20 ms means 50 ticks a second, so 500 are expected and 10 either way are allowed.
    EXPECT_GE(inTenSeconds, 490);
    EXPECT_LE(inTenSeconds, 510);
    // Each firing gives 1, 2, 3 in turn; the pre-tick and post-tick of one firing carry one value.
    for (size_t i = 0; i + 2 < seen.size(); i += 3)
    {
        ASSERT_EQ(seen[i].phase, 1u) << i;
        ASSERT_EQ(seen[i + 1].phase, 2u) << i;
        ASSERT_EQ(seen[i + 2].phase, 3u) << i;
        ASSERT_EQ(seen[i].value, seen[i + 2].value) << i;
    }

    ASSERT_EQ(tavricStop(), TAVRIC_RESULT_OK);
    ASSERT_TRUE(eventually([] { return currentRunState() == rsStopped; }));
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    // The list is not cleared by the stop, so only growth beyond this count shows that ticks
    // resumed.
    const size_t afterRestart = ticks();
    EXPECT_TRUE(eventually([&] { return ticks() >= afterRestart + 5; })) << "ticks resume after a restart";

    ASSERT_EQ(tavricUnregisterFromHighResolutionTimerNative(), TAVRIC_RESULT_OK);
    const size_t atUnregister = calls().size();
    // Ten intervals long, and the size covers all three phases, so a single late call would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls().size(), atUnregister);
    EXPECT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
}
