/*
 * Replaces the global g_logger while it lives and puts the former one back when destroyed. The
 * five level methods pass their variable arguments through one macro to record(), which formats
 * the text and stores it under the mutex. The readers take the same mutex, so logging from other
 * threads may go on while a test reads.
 */
#pragma once

// Captures log lines (level, tag, formatted text) so tests can count and read them; installs
// itself as the process logger for its lifetime.

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "shared/Logger.h"

// A macro and not a function, because va_start has to run in the variadic method itself. It relies
// on the names tag and format in that method.
#define VA_RECORD(level)                                                                                               \
    do                                                                                                                 \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        record(level, tag, format, args);                                                                              \
        va_end(args);                                                                                                  \
    } while (0)

class RecordingLogger : public ILogger
{
public:
    struct Line
    {
        int level;
        std::string tag;
        std::string text;
    };

    // The old logger is saved in the initializer list, before the body overwrites g_logger. Nested
    // recorders must therefore be destroyed in reverse order of creation.
    RecordingLogger() : previous(g_logger)
    {
        setMaxLevel(ILogger::debug);
        g_logger = this;
    }
    ~RecordingLogger() override { g_logger = previous; }

    // The numbers fall with rising severity, from 4 here to 0 in f(); atLevel(1) returns what e()
    // logged.
    void d(const char* tag, const char* format, ...) override { VA_RECORD(4); }
    void i(const char* tag, const char* format, ...) override { VA_RECORD(3); }
    void w(const char* tag, const char* format, ...) override { VA_RECORD(2); }
    void e(const char* tag, const char* format, ...) override { VA_RECORD(1); }
    void f(const char* tag, const char* format, ...) override { VA_RECORD(0); }

    std::vector<Line> atLevel(int level) const
    {
        std::lock_guard<std::mutex> guard(lock);
        // Matches are copied out, so the caller can read them without holding the lock.
        std::vector<Line> out;
        for (const Line& line : lines)
        {
            if (line.level == level)
                out.push_back(line);
        }
        return out;
    }

    // Searches the formatted text only, not the tag, and case counts.
    bool contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const Line& line : lines)
        {
            if (line.text.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    void reset()
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.clear();
    }

private:
    void record(int level, const char* tag, const char* format, va_list args)
    {
        // Text over 4095 characters is cut to fit the buffer and its terminator. Formatting is
        // done before the lock is taken, which keeps the locked part short.
        char buffer[4096];
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back({level, tag != nullptr ? tag : "", buffer});
    }

    ILogger* previous;
    // Mutable so that the const readers can lock it.
    mutable std::mutex lock;
    std::vector<Line> lines;
};

#undef VA_RECORD
