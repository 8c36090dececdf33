#include "shared/base/CycleClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shared/base/UtilsBasics.h"

namespace
{
    // A span read on the cycle clock and scaled matches the same span on the monotonic clock.
    TEST(CycleClock, ScaledSpanMatchesTheMonotonicClock)
    {
        CycleClock::calibrate();
        const uint64_t nanosBefore = Utils::getTickNanos();
        const uint64_t ticksBefore = CycleClock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const uint64_t ticksAfter = CycleClock::now();
        const uint64_t nanosAfter = Utils::getTickNanos();

        const double measured = static_cast<double>(CycleClock::toNanos(ticksAfter - ticksBefore));
        const double expected = static_cast<double>(nanosAfter - nanosBefore);
        EXPECT_GE(measured, 30e6);
        EXPECT_NEAR(measured / expected, 1.0, 0.02);
    }
} // namespace
