/*
 * Checks the number parsers, environment helpers, clocks and process calls of Utils. The parsing
 * and environment tests run tables of texts with the expected results, and start from values that
 * a correct call could not leave or return by accident. The environment tests change the real
 * process environment and unset their variables at the end. The clock and scheduling tests compare
 * against the system's own answers.
 */
#include "shared/base/UtilsBasics.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <thread>

namespace
{
    // When ok is false, value is not used; the test expects the untouched output or the default
    // instead.
    struct Int32Case
    {
        const char* text;
        bool ok;
        int value;
    };

    TEST(UtilsBasicsNumbers, ParsesStrictInt32)
    {
        // Leading blanks and a single sign are accepted, while anything after the digits, even a
        // space, is refused. The limits are tried on both sides: 2147483647 parses and 2147483648
        // does not.
        const Int32Case cases[] = {
            {"42", true, 42},
            {" \t42", true, 42},
            {"+7", true, 7},
            {"-2147483648", true, INT_MIN},
            {"2147483647", true, INT_MAX},
            {"2147483648", false, 0},
            {"-2147483649", false, 0},
            {"99999999999", false, 0},
            {"99999999999999999999999", false, 0},
            {"12abc", false, 0},
            {"42 ", false, 0},
            {"", false, 0},
            {"-", false, 0},
            {"+-1", false, 0},
            {"0x10", false, 0},
        };
        for (const Int32Case& c : cases)
        {
            // No case parses to -777, so finding it afterwards means that the output was not
            // written.
            int out = -777;
            EXPECT_EQ(Utils::parseCStrAsInt32(c.text, &out), c.ok) << c.text;
            EXPECT_EQ(out, c.ok ? c.value : -777) << "out written on failure for '" << c.text << "'";
            EXPECT_EQ(Utils::parseCStrAsInt32OrDefault(c.text, -5), c.ok ? c.value : -5) << c.text;
        }
        int out = 0;
        // A null text and a null output are both reported as failure.
        EXPECT_FALSE(Utils::parseCStrAsInt32(nullptr, &out));
        EXPECT_FALSE(Utils::parseCStrAsInt32("1", nullptr));
        EXPECT_EQ(Utils::parseCStrAsInt32OrDefault(nullptr, 9), 9);
    }

    TEST(UtilsBasicsNumbers, ParsesStrictUInt32)
    {
        struct Case
        {
            const char* text;
            bool ok;
            uint32_t value;
        };
        // A minus sign is refused even for "-0", whose value would fit; one past the maximum,
        // 4294967296, fails instead of wrapping to 0.
        const Case cases[] = {
            {"4294967295", true, 4294967295u},
            {"+1", true, 1},
            {"0", true, 0},
            {"4294967296", false, 0},
            {"-1", false, 0},
            {"-0", false, 0},
            {"1.5", false, 0},
        };
        for (const Case& c : cases)
        {
            uint32_t out = 77;
            EXPECT_EQ(Utils::parseCStrAsUInt32(c.text, &out), c.ok) << c.text;
            EXPECT_EQ(out, c.ok ? c.value : 77u) << c.text;
            EXPECT_EQ(Utils::parseCStrAsUInt32OrDefault(c.text, 3), c.ok ? c.value : 3u) << c.text;
        }
        EXPECT_EQ(Utils::parseCStrAsUInt32OrDefault(nullptr, 3), 3u);
    }

    TEST(UtilsBasicsEnvironment, ReadsBoolsAndInts)
    {
        constexpr const char* kName = "TAVRIC_TEST_UTILS_BASICS_VALUE";
        // Starts from an unset variable, where each getter gives back its default and a null
        // string default becomes an empty string.
        unsetenv(kName);
        EXPECT_TRUE(Utils::getEnvBool(kName, true));
        EXPECT_FALSE(Utils::getEnvBool(kName, false));
        EXPECT_EQ(Utils::getEnvInt(kName, 8), 8);
        EXPECT_EQ(Utils::getEnvString(kName, "dflt"), "dflt");
        EXPECT_EQ(Utils::getEnvString(kName, nullptr), "");
        EXPECT_FALSE(Utils::copyEnvVar(kName, nullptr, 0));

        struct Case
        {
            const char* value;
            bool asBool;
            int asInt;
        };
        // The two readings follow different rules. " 42" is 42 as a number but false as a bool,
        // and "12abc" is true as a bool but no number, so it gives the default 8. "99999999999"
        // does not fit an int and gives 8 as well.
        const Case cases[] = {
            {"", false, 8},     {"False", false, 8}, {"yes", true, 8},          {"Y", true, 8},
            {"1", true, 1},     {"true", true, 8},   {"0", false, 0},           {"no", false, 8},
            {" 42", false, 42}, {"12abc", true, 8},  {"99999999999", false, 8},
        };
        for (const Case& c : cases)
        {
            ASSERT_EQ(Utils::setEnvString(kName, c.value), 0);
            // The default passed is the opposite of the expected answer, so merely returning it
            // would fail. A variable set to an empty text therefore reads false even when the
            // default is true.
            EXPECT_EQ(Utils::getEnvBool(kName, !c.asBool), c.asBool) << "'" << c.value << "'";
            EXPECT_EQ(Utils::getEnvInt(kName, 8), c.asInt) << "'" << c.value << "'";
            EXPECT_EQ(Utils::getEnvString(kName, "dflt"), c.value);
        }
        unsetenv(kName);
    }

    TEST(UtilsBasicsEnvironment, CopyCutsAndTerminates)
    {
        constexpr const char* kName = "TAVRIC_TEST_UTILS_BASICS_COPY";
        ASSERT_EQ(Utils::setEnvString(kName, "abcdef"), 0);
        // Four bytes hold three characters and the terminator, so "abcdef" is cut to "abc"; the
        // 'x' filling would expose a missing terminator.
        char buffer[4] = {'x', 'x', 'x', 'x'};
        EXPECT_TRUE(Utils::copyEnvVar(kName, buffer, sizeof(buffer)));
        EXPECT_STREQ(buffer, "abc");
        // With no buffer the call only tells whether the variable is set.
        EXPECT_TRUE(Utils::copyEnvVar(kName, nullptr, 0));

        ASSERT_EQ(Utils::setEnvString(kName, ""), 0);
        buffer[0] = 'x';
        EXPECT_TRUE(Utils::copyEnvVar(kName, buffer, sizeof(buffer))) << "set to empty still counts as set";
        EXPECT_STREQ(buffer, "");
        EXPECT_EQ(Utils::setEnvString(nullptr, "v"), -1);
        // An environment name cannot contain '=', since that sign separates it from the value.
        EXPECT_EQ(Utils::setEnvString("BAD=NAME", "v"), -1);
        unsetenv(kName);
    }

    TEST(UtilsBasicsClocks, AgreeInUnitsAndMoveForward)
    {
        // The finest clock is read first: the later readings can then only be equal or higher once
        // the units are matched, which the comparisons below rely on.
        const uint64_t nanos = Utils::getTickNanos();
        const int64_t micros = Utils::getTickMicros();
        const int64_t millis = Utils::getTickMs();
        EXPECT_GE(micros, static_cast<int64_t>(nanos / 1000));
        EXPECT_GE(millis, static_cast<int64_t>(nanos / 1000000));
        EXPECT_LT(millis - static_cast<int64_t>(nanos / 1000000), 1000);

        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GE(Utils::getTickMs() - millis, 20);
        EXPECT_GE(Utils::getTickAwakeMs(), millis);

        const auto systemMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // The two clocks are read at slightly different moments, so they need only agree to within
        // a second.
        EXPECT_LT(std::llabs(static_cast<long long>(Utils::getWallclockMs()) - systemMs), 1000);
    }

    TEST(UtilsBasicsProcess, ReportsProcessIdAndPriorityOutcome)
    {
        EXPECT_EQ(Utils::getProcessId(), static_cast<int>(getpid()));
        // Whether real-time scheduling is allowed depends on the machine; the answer must match it.
        std::thread worker([] {
            // Runs on a thread of its own, so that a raised priority ends with the thread and does
            // not affect later tests.
            const bool moved = Utils::moveCurrentThreadToHighestPriority();
            int policy = -1;
            sched_param param{};
            pthread_getschedparam(pthread_self(), &policy, &param);
            // True must mean round-robin scheduling at priority 10, and false that the thread does
            // not have it; either outcome passes if the report is honest.
            EXPECT_EQ(moved, policy == SCHED_RR && param.sched_priority == 10);
        });
        worker.join();
    }
}
