/*
 * Formats each log call into one line and keeps it in memory under a mutex, so tests can read back
 * what was logged. The level methods differ only in the letter they hand to record(), which builds
 * the line, echoes it if asked and appends it. Construction saves the logger found in g_logger and
 * destruction puts it back, so nested recorders must end in reverse order of creation.
 */
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "shared/base/Logger.h"

// A logger for tests: keeps each line as "<letter>/<tag>: <message>" and stands in g_logger
// while it lives. Echoed lines also go to standard error, where death tests look for them.
class RecordingLogger : public ILogger
{
public:
    explicit RecordingLogger(bool echo = false) : _previous(g_logger), _echo(echo) { g_logger = this; }
    ~RecordingLogger() override { g_logger = _previous; }

    void d(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        record("D", tag, format, args);
        va_end(args);
    }
    void i(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        record("I", tag, format, args);
        va_end(args);
    }
    void w(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        record("W", tag, format, args);
        va_end(args);
    }
    void e(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        record("E", tag, format, args);
        va_end(args);
    }
    void f(const char* tag, const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        record("F", tag, format, args);
        va_end(args);
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _lines.clear();
    }

    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _lines;
    }

    // Lines that start with the prefix, e.g. "W/TE: ".
    std::vector<std::string> linesStartingWith(const std::string& prefix)
    {
        std::vector<std::string> found;
        // lines() returns a copy, so the lock is not held during the scan and other threads can go
        // on logging.
        for (const std::string& line : lines())
        {
            if (line.compare(0, prefix.size(), prefix) == 0)
            {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    void record(const char* letter, const char* tag, const char* format, va_list args)
        __attribute__((format(printf, 4, 0)))
    {
        // A longer message is cut to 4095 characters plus the terminator; the letter and tag are
        // added afterwards and do not count.
        char text[4096];
        std::vsnprintf(text, sizeof(text), format, args);
        // Letter "W", tag "TE" and text "x=3" give "W/TE: x=3"; a null tag gives "W/: x=3".
        std::string line = std::string(letter) + "/" + (tag ? tag : "") + ": " + text;
        if (_echo)
        {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        // Formatting and echoing use only locals, so the lock covers just the append.
        std::lock_guard<std::mutex> guard(_lock);
        _lines.push_back(std::move(line));
    }

    ILogger* _previous;
    bool _echo;
    std::mutex _lock;
    std::vector<std::string> _lines;
};
