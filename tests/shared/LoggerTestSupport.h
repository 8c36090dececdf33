#pragma once

// Gives a test the process-wide logger and removes it again. By default lines are captured (and
// nothing is printed) so that a test can look for the lines it expects; Output::console writes
// them to standard output as the service would. Stop every thread that logs before this goes away.

#include "shared/logging/ConsoleLogger.h"

#include <mutex>
#include <string>
#include <vector>

class TestLogger
{
public:
    enum class Output
    {
        capture,
        console
    };

    struct Line
    {
        ILogger::Level level;
        std::string tag;
        std::string text;
    };

    explicit TestLogger(ILogger::Level maxLevel = ILogger::debug, Output output = Output::capture)
        : _logger("tavric.tests")
    {
        _logger.setMaxLevel(maxLevel);
        if (output == Output::capture)
        {
            _logger.setOutputOverrideHook([this](ILogger::Level level, const char* tag, const char* text) {
                std::lock_guard<std::mutex> guard(_linesLock);
                _lines.push_back({level, tag, text});
            });
        }
        g_logger = &_logger;
    }

    ~TestLogger()
    {
        g_logger = nullptr;
        _logger.shutdown();
    }

    TestLogger(const TestLogger&) = delete;
    TestLogger& operator=(const TestLogger&) = delete;

    ConsoleLogger& logger() { return _logger; }

    std::vector<Line> lines() const
    {
        std::lock_guard<std::mutex> guard(_linesLock);
        return _lines;
    }

    // How many captured lines contain the text.
    size_t count(const std::string& text) const
    {
        std::lock_guard<std::mutex> guard(_linesLock);
        size_t found = 0;
        for (const Line& line : _lines)
        {
            found += line.text.find(text) != std::string::npos ? 1 : 0;
        }
        return found;
    }

    bool contains(const std::string& text) const { return count(text) > 0; }

private:
    mutable std::mutex _linesLock;
    std::vector<Line> _lines;
    ConsoleLogger _logger;
};
