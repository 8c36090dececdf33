/*
 * Feeds a log rate limiter made-up clock readings and checks which lines it admits and what suffix
 * reports the refused ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/base/LogRateLimiter.h"

namespace
{

    TEST(LogRateLimiterTest, OneLineASpacingAndTheLineAfterCountsWhatWasHeldBack)
    {
        LogRateLimiter limiter(1000);
        ASSERT_TRUE(limiter.admit(5000));
        EXPECT_STREQ(limiter.suffix(), "");
        EXPECT_FALSE(limiter.admit(5001));
        EXPECT_FALSE(limiter.admit(5500));
        EXPECT_FALSE(limiter.admit(5999));
        // Exactly 1000 after the line at 5000 is enough; the refusals at 5001, 5500 and 5999 make
        // the 3.
        ASSERT_TRUE(limiter.admit(6000));
        EXPECT_STREQ(limiter.suffix(), " (3 more since the last line)");
        EXPECT_FALSE(limiter.admit(6999));
        ASSERT_TRUE(limiter.admit(9000));
        EXPECT_STREQ(limiter.suffix(), " (1 more since the last line)");
        ASSERT_TRUE(limiter.admit(20000));
        EXPECT_STREQ(limiter.suffix(), "");
    }

    TEST(LogRateLimiterTest, TheFirstLineComesWhateverTheClockSays)
    {
        LogRateLimiter limiter;
        // Admitted although no spacing has passed since zero.
        EXPECT_TRUE(limiter.admit(0));
        EXPECT_FALSE(limiter.admit(999));
    }

}
