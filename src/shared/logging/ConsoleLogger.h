#pragma once

// The one ILogger: formats each line on the caller's thread into one preallocated buffer, then
// either hands it to an output hook or queues it on the "logger" executor, whose thread writes it
// to standard output (coloured, with an emoji, or plain) or to a descriptor framed by 0x02/0x03,
// and to the system log when that is on. A caller never writes nor waits for the output: a line
// the full queue refuses is dropped and counted, and the output names the count before the next
// line it writes. What a line's arguments bring (a peer's text above all) is escaped (LogEscape),
// so that every call makes one line of printable text.

#include "shared/base/Logger.h"
#include "shared/logging/ConsoleOutput.h"
#include "shared/runtime/TaskExecutor.h"

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class ConsoleLogger : public ILogger
{
public:
    // Called on the logging thread with the logger's lock held: it must not log, only copy.
    using OutputHook = std::function<void(ILogger::Level level, const char* tag, const char* line)>;

    // Lines hold at most this many characters; longer text is cut.
    static constexpr size_t kMaxLineLength = 32767;
    static constexpr size_t kMaxQueuedLines = 8192;
    // How long shutdown() lets the output take the lines still queued, and the longest any stop
    // (shutdown(), disable()) waits for the "logger" thread, whatever the output is.
    static constexpr int64_t kShutdownWriteMs = 2000;

    // Reads TAVRIC_LOG_USE_COLORS, TAVRIC_LOG_USE_EMOJI and TAVRIC_LOG_LEVEL.
    explicit ConsoleLogger(const char* subsystemName);
    // Drains and stops like shutdown(); then waits for a thread that a stop left to its write.
    ~ConsoleLogger() override;

    bool proceedAtLevel(Level level) override;
    // Writes the lines already queued, those the output takes within kShutdownWriteMs, and stops
    // the executor; the lines the output did not take are counted in one notice, if any. The next
    // line after enable() starts it again, or queues behind what a stop left to the output.
    void disable() override;
    void setFd(int fd) override;

    void d(const char* tag, const char* format, ...) override TAVRIC_PRINTF_FORMAT(3, 4);
    void i(const char* tag, const char* format, ...) override TAVRIC_PRINTF_FORMAT(3, 4);
    void w(const char* tag, const char* format, ...) override TAVRIC_PRINTF_FORMAT(3, 4);
    void e(const char* tag, const char* format, ...) override TAVRIC_PRINTF_FORMAT(3, 4);
    void f(const char* tag, const char* format, ...) override TAVRIC_PRINTF_FORMAT(3, 4);

    void setUseColors(bool on) { _useColors.store(on, std::memory_order_relaxed); }
    void setUseEmoji(bool on) { _useEmoji.store(on, std::memory_order_relaxed); }
    bool isUsingColors() const { return _useColors.load(std::memory_order_relaxed); }
    bool isUsingEmoji() const { return _useEmoji.load(std::memory_order_relaxed); }
    void setOutputOverrideHook(OutputHook hook);

    // Writes the lines already queued (those the output takes within kShutdownWriteMs), then stops
    // for good: later log calls do nothing. The object stays valid, so threads that still hold
    // g_logger may keep calling it while the process unloads.
    void shutdown();

    const std::string& getSubsystemName() const { return _subsystemName; }

    // How each level is written; the table lives in the source.
    struct LevelStyle;

protected:
    // The wall clock of the line prefix; tests replace it.
    virtual timeval currentTime();
    TaskExecutor& executor() { return _executor; }

private:
    void logLine(const LevelStyle& style, const char* tag, const char* format, va_list args);
    // Writes the line prefix at the start of the line buffer and returns its length.
    size_t fillInitial(const char* levelLetter, const char* tag);
    // Formats the message behind the prefix, escaped (LogEscape), and returns its length.
    size_t formatMessage(size_t prefixLength, const char* format, va_list args);
    ConsoleOutput::Decoration decoration(const LevelStyle& style) const;
    // Runs `last` after every queued line and stops the executor once it has run; gives up at
    // deadlineMs and leaves the thread running (false).
    bool stopExecutorBy(int64_t deadlineMs, TaskExecutor::Function last);
    // The end of a stop: the queued lines and the notice of those lost, within kShutdownWriteMs.
    void writeQueuedAndStop(uint64_t refused);
    void doConsoleOutput(const LevelStyle& style, const char* line, size_t length, uint64_t droppedBefore);
    void doSyslogOutput(Level level, const char* line);
    void openSyslog();
    void closeSyslog();

    OutputHook _outputHook;
    std::string _subsystemName;
    std::atomic<bool> _useColors{true};
    std::atomic<bool> _useEmoji{false};
    std::atomic<bool> _shutDown{false};
    // Guards the line buffer, the hook, the start of the executor and the count of refused lines.
    std::mutex _lock;
    // Lines the queue refused since the last one it took, which carries the count to the output.
    uint64_t _refusedLines = 0;
    std::unique_ptr<char[]> _lineBuffer;
    // Where the rest of a message waits while its escaped form is written into the line buffer.
    std::unique_ptr<char[]> _escapeBuffer;
    ConsoleOutput _output;
    bool _syslogOpen = false;
    TaskExecutor _executor;
};
