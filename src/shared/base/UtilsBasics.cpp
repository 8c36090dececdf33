/*
 * Wraps the libc calls for clocks, environment variables and thread scheduling, and parses decimal
 * numbers. The environment functions take one shared lock around getenv or setenv and finish with
 * the returned pointer before they release it. Both number parsers hand their target's range to
 * parseStrict, which works in 64 bits, and the OrDefault forms turn its failure into the caller's
 * default. getEnvInt joins the two halves by parsing a variable's text under the lock.
 */
#include "shared/base/UtilsBasics.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace
{
    // glibc's setenv may move the environment under a concurrent getenv; every environment access
    // of this module is serialised here.
    std::mutex& environmentLock()
    {
        // A local static is built on first use, so the lock is ready even when a static
        // constructor elsewhere reads the environment.
        static std::mutex lock;
        return lock;
    }

    int64_t clockNanos(clockid_t clock)
    {
        timespec ts{};
        clock_gettime(clock, &ts);
        // The seconds are widened first so that the multiplication is done in 64 bits even where
        // time_t is narrower.
        return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    }

    // Reads a strict decimal into [minimum, maximum]; see the header for the rules.
    bool parseStrict(const char* text, int64_t minimum, int64_t maximum, int64_t* out)
    {
        // getEnvInt passes getenv's result straight through, so an unset variable arrives here as
        // null and ends in the default.
        if (text == nullptr)
        {
            return false;
        }
        const char* p = text;
        while (std::isspace(static_cast<unsigned char>(*p)))
        {
            ++p;
        }
        bool negative = false;
        if (*p == '+' || *p == '-')
        {
            negative = (*p == '-');
            ++p;
        }
        // An unsigned target refuses the minus sign itself, so even "-0" fails.
        if (negative && minimum >= 0)
        {
            return false;
        }
        if (!std::isdigit(static_cast<unsigned char>(*p)))
        {
            return false;
        }
        // Accumulate the magnitude with a cap just above every target range, so overflow can't happen.
        const int64_t cap = std::max(maximum, -minimum);
        // For int32 the cap is 2147483648, one above the maximum, because the magnitude of the
        // minimum must fit. Both "2147483648" and "-2147483648" leave the loop, and the range
        // check then refuses the first. For uint32 the largest intermediate value is 4294967295 *
        // 10 + 9, well within 64 bits.
        int64_t magnitude = 0;
        for (; std::isdigit(static_cast<unsigned char>(*p)); ++p)
        {
            magnitude = magnitude * 10 + (*p - '0');
            if (magnitude > cap)
            {
                return false;
            }
        }
        // Trailing characters fail, white space included: "12 " is refused although " 12" is
        // accepted.
        if (*p != '\0')
        {
            return false;
        }
        const int64_t value = negative ? -magnitude : magnitude;
        if (value < minimum || value > maximum)
        {
            return false;
        }
        *out = value;
        return true;
    }
}

namespace Utils
{
    uint64_t getTickNanos() { return static_cast<uint64_t>(clockNanos(CLOCK_MONOTONIC)); }

    int64_t getTickMicros() { return static_cast<int64_t>(getTickNanos() / 1000); }

    int64_t getTickMs() { return static_cast<int64_t>(getTickNanos() / 1000000); }

    int64_t getTickAwakeMs()
    {
        // CLOCK_MONOTONIC does not count time spent suspended (CLOCK_BOOTTIME would).
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    // The wall clock can be set forward or back, so the difference between two readings is not a
    // reliable duration.
    uint64_t getWallclockMs() { return static_cast<uint64_t>(clockNanos(CLOCK_REALTIME) / 1000000); }

    bool copyEnvVar(const char* name, char* buffer, size_t size)
    {
        if (name == nullptr)
        {
            return false;
        }
        std::lock_guard<std::mutex> guard(environmentLock());
        const char* value = std::getenv(name);
        if (value == nullptr)
        {
            return false;
        }
        if (buffer != nullptr && size != 0)
        {
            // One byte is kept for the terminator: with size 4, "hello" becomes "hel", and the
            // result is still true.
            const size_t length = std::min(std::strlen(value), size - 1);
            std::memcpy(buffer, value, length);
            buffer[length] = '\0';
        }
        return true;
    }

    int setEnvString(const char* name, const char* value)
    {
        if (name == nullptr)
        {
            return -1;
        }
        std::lock_guard<std::mutex> guard(environmentLock());
        // A null value sets the variable to an empty string and does not remove it. An existing
        // value is overwritten.
        return setenv(name, value != nullptr ? value : "", 1) == 0 ? 0 : -1;
    }

    std::string getEnvString(const char* name, const char* defaultValue)
    {
        if (name != nullptr)
        {
            std::lock_guard<std::mutex> guard(environmentLock());
            if (const char* value = std::getenv(name))
            {
                // The returned string is built before the guard is released, so the copy is
                // complete while the environment is still locked.
                return value;
            }
        }
        return defaultValue != nullptr ? defaultValue : "";
    }

    int getEnvInt(const char* name, int defaultValue)
    {
        if (name == nullptr)
        {
            return defaultValue;
        }
        std::lock_guard<std::mutex> guard(environmentLock());
        // Parsed under the lock because the text belongs to the environment and a later setenv
        // could invalidate it.
        return parseCStrAsInt32OrDefault(std::getenv(name), defaultValue);
    }

    bool getEnvBool(const char* name, bool defaultValue)
    {
        if (name == nullptr)
        {
            return defaultValue;
        }
        std::lock_guard<std::mutex> guard(environmentLock());
        const char* value = std::getenv(name);
        if (value == nullptr)
        {
            return defaultValue;
        }
        // strchr also finds the terminator of its search string, so without the second test a
        // variable set to "" would count as true.
        return std::strchr("TtYy1", value[0]) != nullptr && value[0] != '\0';
    }

    bool parseCStrAsInt32(const char* text, int* out)
    {
        int64_t value = 0;
        if (out == nullptr ||
            !parseStrict(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &value))
        {
            return false;
        }
        *out = static_cast<int>(value);
        return true;
    }

    bool parseCStrAsUInt32(const char* text, uint32_t* out)
    {
        int64_t value = 0;
        if (out == nullptr || !parseStrict(text, 0, std::numeric_limits<uint32_t>::max(), &value))
        {
            return false;
        }
        *out = static_cast<uint32_t>(value);
        return true;
    }

    int parseCStrAsInt32OrDefault(const char* text, int defaultValue)
    {
        int value = 0;
        return parseCStrAsInt32(text, &value) ? value : defaultValue;
    }

    uint32_t parseCStrAsUInt32OrDefault(const char* text, uint32_t defaultValue)
    {
        uint32_t value = 0;
        return parseCStrAsUInt32(text, &value) ? value : defaultValue;
    }

    int getProcessId() { return static_cast<int>(getpid()); }

    bool moveCurrentThreadToHighestPriority()
    {
        // Round-robin rather than SCHED_DEADLINE: a deadline budget would throttle long items.
        sched_param param{};
        param.sched_priority = 10;
        // The call returns its error number and does not report through errno, so strerror is
        // given the result.
        const int result = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
        if (result != 0)
        {
            std::fprintf(stderr, "thread_policy_set: %s\n", std::strerror(result));
            return false;
        }
        return true;
    }
}
