#pragma once

// Leaf helpers every other foundation component needs first: clocks, environment values,
// strict decimal numbers, the process id and thread priority. They hold no state of their own
// (beyond the environment lock), log nothing and never throw.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils
{
    // Monotonic steady clock: durations, deadlines and time-outs.
    uint64_t getTickNanos();
    int64_t getTickMicros();
    int64_t getTickMs();
    // Uptime that stands still while the machine sleeps.
    int64_t getTickAwakeMs();
    // Milliseconds since 1970-01-01 00:00:00 UTC, for stamps that leave the process.
    uint64_t getWallclockMs();

    // True when the variable is set, even to "". The value is copied, cut to size - 1 bytes and
    // terminated, when buffer is not null and size is not 0.
    bool copyEnvVar(const char* name, char* buffer, size_t size);
    // Meant for start-up: 0 on success, -1 on failure.
    int setEnvString(const char* name, const char* value);
    std::string getEnvString(const char* name, const char* defaultValue);
    int getEnvInt(const char* name, int defaultValue);
    // A set variable is true exactly when it starts with T, t, Y, y or 1.
    bool getEnvBool(const char* name, bool defaultValue);

    // Strict decimal: leading white space, one optional sign, at least one digit, nothing after,
    // and the value must fit. `out` is written only on success.
    bool parseCStrAsInt32(const char* text, int* out);
    bool parseCStrAsUInt32(const char* text, uint32_t* out);
    int parseCStrAsInt32OrDefault(const char* text, int defaultValue);
    uint32_t parseCStrAsUInt32OrDefault(const char* text, uint32_t defaultValue);

    int getProcessId();

    // Real-time round-robin scheduling for the calling thread; false (with the reason printed)
    // when the system refuses it.
    bool moveCurrentThreadToHighestPriority();
}
