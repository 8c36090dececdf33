/*
 * Drives the rate limit on slow-task warnings with times passed in by hand, so no test has to
 * sleep. admit() tells whether a line may be written now and gives a suffix that counts the lines
 * held back since the last one. One test steps two names through their own limiters; the other
 * fills the name table and then uses the limiter that further names share.
 */
#include "shared/runtime/SlowTaskWarnings.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
    constexpr uint64_t kSpacing = SlowTaskWarnings::kSpacingMs;

    struct Admission
    {
        const char* name;
        uint64_t atMs;
        bool written;
        const char* suffix;
    };

    TEST(SlowTaskWarnings, EachNameHasItsOwnLimiterWithTheHeldBackCount)
    {
        const Admission admissions[] = {
            {"document", 0, true, ""},
            {"document", 1, false, ""},
            {"document", kSpacing - 1, false, ""},
            {"housekeeping", kSpacing - 1, true, ""},
            {"document", kSpacing, true, " (2 more since the last line)"},
            {"document", kSpacing + 1, false, ""},
            {"document", 3 * kSpacing, true, " (1 more since the last line)"},
            {"housekeeping", 3 * kSpacing, true, ""},
        };
        SlowTaskWarnings warnings;
        for (const Admission& a : admissions)
        {
            SCOPED_TRACE(std::string(a.name) + " at " + std::to_string(a.atMs));
            // The preset text makes an admitted call fail if it leaves the suffix untouched, even
            // where an empty one is expected.
            std::string suffix = "unset";
            EXPECT_EQ(warnings.admit(a.name, a.atMs, &suffix), a.written);
            if (a.written)
            {
                EXPECT_EQ(suffix, a.suffix);
            }
        }
    }

    // The table is bounded: names past it share one limiter, so a stream of new names still gives
    // one line per spacing.
    TEST(SlowTaskWarnings, NamesPastTheTableShareOneLimiter)
    {
        SlowTaskWarnings warnings;
        std::string suffix;
        for (size_t i = 0; i < SlowTaskWarnings::kMaxNames; ++i)
        {
            ASSERT_TRUE(warnings.admit(("name" + std::to_string(i)).c_str(), 0, &suffix));
        }
        EXPECT_TRUE(warnings.admit("late1", 0, &suffix));
        EXPECT_FALSE(warnings.admit("late2", 0, &suffix));
        EXPECT_TRUE(warnings.admit("late3", kSpacing, &suffix));
        EXPECT_EQ(suffix, " (1 more since the last line)");
        // name0 has its own entry, so the line admitted for late3 at the same time does not hold
        // it back.
        EXPECT_TRUE(warnings.admit("name0", kSpacing, &suffix));
    }
}
