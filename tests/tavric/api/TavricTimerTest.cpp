// The application timer's registration through the interface, on the fake engine: what the engine
// is handed, the one-per-process rule, and which registration a tick may call back.

#include "tavric/InterfaceTestSupport.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <algorithm>

#include <atomic>

namespace
{
    std::atomic<int> g_firstCalls{0};
    std::atomic<int> g_secondCalls{0};
    std::atomic<uint64_t> g_lastValue{0};

    void firstTimer(uint32_t, uint64_t value)
    {
        ++g_firstCalls;
        g_lastValue = value;
    }
    void secondTimer(uint32_t, uint64_t) { ++g_secondCalls; }

    class TavricTimer : public InterfaceFixture
    {
    protected:
        void SetUp() override
        {
            InterfaceFixture::SetUp();
            g_firstCalls = 0;
            g_secondCalls = 0;
        }
        void TearDown() override
        {
            tavricUnregisterFromHighResolutionTimerNative();
            InterfaceFixture::TearDown();
        }

        HighResTimerRegistrantPtr registrant(size_t index)
        {
            std::lock_guard<std::mutex> guard(engine->lock);
            return index < engine->timerRegistrants.size() ? engine->timerRegistrants[index] : nullptr;
        }
    };
}

TEST_F(TavricTimer, GatesComeFirstAndChangeNothing)
{
    EXPECT_EQ(tavricRegisterForHighResolutionTimerNative(20, firstTimer), TAVRIC_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(tavricUnregisterFromHighResolutionTimerNative(), TAVRIC_RESULT_NOT_INITIALIZED);
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    EXPECT_EQ(tavricRegisterForHighResolutionTimerNative(20, firstTimer), TAVRIC_RESULT_NOT_STARTED);
    EXPECT_EQ(tavricUnregisterFromHighResolutionTimerNative(), TAVRIC_RESULT_NOT_STARTED);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    // Nothing was left registered by the refused calls.
    EXPECT_EQ(tavricRegisterForHighResolutionTimerNative(20, firstTimer), TAVRIC_RESULT_OK);
}

TEST_F(TavricTimer, IntervalsReachTheEngineInNanosecondsAndOneRegistrationStands)
{
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricRegisterForHighResolutionTimerNative(20, firstTimer), TAVRIC_RESULT_OK);
    EXPECT_TRUE(engine->waitFor("registerForCoreTimer(20000000)"));
    EXPECT_EQ(tavricRegisterForHighResolutionTimerNative(30, secondTimer), TAVRIC_RESULT_HIGH_RES_TIMER_ALREADY_EXISTS);
    // Interval 0 unregisters the first.
    EXPECT_EQ(tavricRegisterForHighResolutionTimerNative(0, secondTimer), TAVRIC_RESULT_OK);
    EXPECT_TRUE(engine->waitFor("unregisterFromHigResTimer(20000000)"));
    EXPECT_EQ(tavricUnregisterFromHighResolutionTimerNative(), TAVRIC_RESULT_OK) << "none registered is fine";
    // 5000 ms overflows 32 bits in nanoseconds.
    ASSERT_EQ(tavricRegisterForHighResolutionTimerNative(5000, firstTimer), TAVRIC_RESULT_OK);
    EXPECT_TRUE(engine->waitFor("registerForCoreTimer(5000000000)"));
    EXPECT_EQ(tavricRegisterForHighResolutionTimerNative(20, nullptr), TAVRIC_RESULT_OK);
    EXPECT_TRUE(engine->waitFor("unregisterFromHigResTimer(5000000000)"));
}

TEST_F(TavricTimer, OnlyTheCurrentRegistrationIsCalledBack)
{
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricRegisterForHighResolutionTimerNative(20, firstTimer), TAVRIC_RESULT_OK);
    ASSERT_TRUE(engine->waitFor("registerForCoreTimer(20000000)"));
    const HighResTimerRegistrantPtr first = registrant(0);
    ASSERT_TRUE(first);
    first->onHighResTimerPreTick(20000000, 7);
    first->onHighResTimerTick(20000000, 6);
    first->onHighResTimerPostTick(20000000, 7);
    EXPECT_EQ(g_firstCalls.load(), 3);
    EXPECT_EQ(g_lastValue.load(), 7u) << "the core timer's value is passed on";

    // No call once unregister has returned, even before the engine has let the registrant go.
    ASSERT_EQ(tavricUnregisterFromHighResolutionTimerNative(), TAVRIC_RESULT_OK);
    first->onHighResTimerTick(20000000, 8);
    EXPECT_EQ(g_firstCalls.load(), 3);

    ASSERT_EQ(tavricRegisterForHighResolutionTimerNative(20, secondTimer), TAVRIC_RESULT_OK);
    ASSERT_TRUE(waitUntil([&] { return bool(registrant(1)); }));
    // A tick still queued for the first registration never reaches the second's callback.
    first->onHighResTimerTick(20000000, 9);
    EXPECT_EQ(g_secondCalls.load(), 0);
    registrant(1)->onHighResTimerTick(20000000, 1);
    EXPECT_EQ(g_secondCalls.load(), 1);
}

TEST_F(TavricTimer, TheRegistrationIsHandedToEachStartedEngine)
{
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricRegisterForHighResolutionTimerNative(20, firstTimer), TAVRIC_RESULT_OK);
    ASSERT_TRUE(engine->waitFor("registerForCoreTimer(20000000)"));
    ASSERT_EQ(tavricStop(), TAVRIC_RESULT_OK);
    ASSERT_TRUE(waitUntil([] { return currentRunState() == rsStopped; }));
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    // The stop dropped the engine's core timers; the start hands the registration over again.
    auto registrations = [&] {
        const std::vector<std::string> calls = engine->snapshot();
        return std::count(calls.begin(), calls.end(), "registerForCoreTimer(20000000)");
    };
    EXPECT_EQ(registrations(), 2);

    // It outlives the engine: the next one gets it at its start, and it still refuses a second.
    ASSERT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    EXPECT_EQ(registrations(), 3);
    EXPECT_EQ(tavricRegisterForHighResolutionTimerNative(20, secondTimer), TAVRIC_RESULT_HIGH_RES_TIMER_ALREADY_EXISTS);
}
