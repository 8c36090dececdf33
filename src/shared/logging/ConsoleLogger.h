#pragma once

// The one ILogger: formats each line on the caller's thread into one preallocated buffer, then
// either hands it to an output hook or queues it on the "logger" executor, whose thread writes it
// to standard output (coloured, with an emoji, or plain) or to a descriptor framed by 0x02/0x03,
// and to the system log when that is on.

#include "shared/base/Logger.h"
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
    static constexpr const char* kSubmitFailedText = "Logger failed to submit the i/o task";

    // Reads TAVRIC_LOG_USE_COLORS, TAVRIC_LOG_USE_EMOJI and TAVRIC_LOG_LEVEL.
    explicit ConsoleLogger(const char* subsystemName);
    // Drains and stops like shutdown().
    ~ConsoleLogger() override;

    bool proceedAtLevel(Level level) override;
    // Stops the executor: queued lines are dropped; the next line after enable() starts it again.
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

    // Writes every line already queued, then stops for good: later log calls do nothing. The object
    // stays valid, so threads that still hold g_logger may keep calling it while the process unloads.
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
    void doConsoleOutput(const char* colour, const char* emoji, const char* line, size_t length);
    void doSyslogOutput(Level level, const char* line);
    void writeFrame(int fd, const char* line, size_t length);
    void openSyslog();
    void closeSyslog();

    OutputHook _outputHook;
    std::string _subsystemName;
    std::atomic<bool> _useColors{true};
    std::atomic<bool> _useEmoji{false};
    std::atomic<bool> _shutDown{false};
    // Guards the line buffer, the hook and the start of the executor.
    std::mutex _lock;
    // One frame or line at a time reaches the output, from the logger thread or a caller's fallback.
    std::mutex _outputLock;
    // Whether the descriptor last written is a file worth fsync; under _outputLock.
    int _syncCheckedFd = -1;
    bool _fdIsFile = false;
    std::unique_ptr<char[]> _lineBuffer;
    bool _syslogOpen = false;
    TaskExecutor _executor;
};
