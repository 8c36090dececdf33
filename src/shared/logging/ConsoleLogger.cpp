#include "shared/logging/ConsoleLogger.h"

#include "shared/base/Platform.h"
#include "shared/base/UtilsBasics.h"
#include "shared/logging/LogEscape.h"
#include "shared/runtime/TavricSemaphore.h"

#include <pthread.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

struct ConsoleLogger::LevelStyle
{
    ILogger::Level level;
    const char* letter;
    const char* itemName;
    const char* colour;
    const char* emoji;
};

namespace
{
    constexpr size_t kLineBufferBytes = ConsoleLogger::kMaxLineLength + 2;
    constexpr size_t kThreadNameBytes = 64;

    constexpr ConsoleLogger::LevelStyle kDebugStyle{ILogger::debug, "D", "d", "\x1b[37m", " \xF0\x9F\x92\x99 "};
    constexpr ConsoleLogger::LevelStyle kInfoStyle{ILogger::info, "I", "i", "\x1b[32;1m", " \xF0\x9F\x92\x9A "};
    constexpr ConsoleLogger::LevelStyle kWarningStyle{ILogger::warning, "W", "w", "\x1b[33;1m", " \xF0\x9F\x92\x9B "};
    constexpr ConsoleLogger::LevelStyle kErrorStyle{ILogger::error, "E", "e", "\x1b[31;1m",
                                                    " \xE2\x9D\xA4\xEF\xB8\x8F "};
    constexpr ConsoleLogger::LevelStyle kFatalStyle{ILogger::fatal, "F", "f", "\x1b[37;1;41m", " \xF0\x9F\x92\x94 "};

    // The logger's switches look only for Y or y; an unset or empty variable changes nothing.
    void readYesSwitch(const char* name, std::atomic<bool>& flag)
    {
        char value[1024] = {};
        if (Utils::copyEnvVar(name, value, sizeof(value)) && value[0] != '\0')
        {
            flag.store(value[0] == 'Y' || value[0] == 'y', std::memory_order_relaxed);
        }
    }

    int syslogPriority(ILogger::Level level)
    {
        switch (level)
        {
        case ILogger::debug: return LOG_DEBUG;
        case ILogger::info: return LOG_INFO;
        case ILogger::warning: return LOG_WARNING;
        case ILogger::error: return LOG_ERR;
        default: return LOG_CRIT;
        }
    }
}

#define CONSOLE_LOG_FORMATTED(style)                                                                                   \
    do                                                                                                                 \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        logLine(style, tag, format, args);                                                                             \
        va_end(args);                                                                                                  \
    } while (false)

ConsoleLogger::ConsoleLogger(const char* subsystemName)
    : _subsystemName(subsystemName != nullptr ? subsystemName : ""),
      _lineBuffer(std::make_unique_for_overwrite<char[]>(kLineBufferBytes)),
      _escapeBuffer(std::make_unique_for_overwrite<char[]>(kLineBufferBytes)),
      _output(kErrorStyle.colour, kErrorStyle.emoji)
{
    setMaxLevel(info);
    setSyslogEnabled(false);
    readYesSwitch("TAVRIC_LOG_USE_COLORS", _useColors);
    readYesSwitch("TAVRIC_LOG_USE_EMOJI", _useEmoji);

    char levelText[1024] = {};
    if (Utils::copyEnvVar("TAVRIC_LOG_LEVEL", levelText, sizeof(levelText)) && levelText[0] != '\0')
    {
        // Text that is not a whole number counts as 0, so a typo still leaves fatal lines on.
        const int level = Utils::parseCStrAsInt32OrDefault(levelText, 0);
        if (level >= fatal && level <= debug)
        {
            setMaxLevel(static_cast<Level>(level));
        }
    }
    openSyslog();
}

ConsoleLogger::~ConsoleLogger()
{
    shutdown();
    closeSyslog();
}

bool ConsoleLogger::proceedAtLevel(Level level)
{
    return !_shutDown.load(std::memory_order_relaxed) && ILogger::proceedAtLevel(level);
}

void ConsoleLogger::disable()
{
    uint64_t refused = 0;
    {
        // A caller past its level test finds the logger disabled under the lock and queues nothing.
        std::lock_guard<std::mutex> guard(_lock);
        ILogger::disable();
        refused = std::exchange(_refusedLines, 0);
    }
    // The lines a stop wrote last are its most telling: they go out unless the output takes nothing.
    writeQueuedAndStop(refused);
}

void ConsoleLogger::setFd(int fd)
{
    ILogger::setFd(fd);
    _output.forgetDescriptor();
}

void ConsoleLogger::d(const char* tag, const char* format, ...) { CONSOLE_LOG_FORMATTED(kDebugStyle); }

void ConsoleLogger::i(const char* tag, const char* format, ...) { CONSOLE_LOG_FORMATTED(kInfoStyle); }

void ConsoleLogger::w(const char* tag, const char* format, ...) { CONSOLE_LOG_FORMATTED(kWarningStyle); }

void ConsoleLogger::e(const char* tag, const char* format, ...) { CONSOLE_LOG_FORMATTED(kErrorStyle); }

void ConsoleLogger::f(const char* tag, const char* format, ...) { CONSOLE_LOG_FORMATTED(kFatalStyle); }

void ConsoleLogger::setOutputOverrideHook(OutputHook hook)
{
    std::lock_guard<std::mutex> guard(_lock);
    _outputHook = std::move(hook);
}

void ConsoleLogger::shutdown()
{
    uint64_t refused = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_shutDown.exchange(true))
        {
            return;
        }
        refused = std::exchange(_refusedLines, 0);
    }
    writeQueuedAndStop(refused);
}

void ConsoleLogger::writeQueuedAndStop(uint64_t refused)
{
    // An output nobody reads must not hold up the stop: what it has not taken by then is dropped.
    const int64_t deadlineMs = Utils::getTickMs() + kShutdownWriteMs;
    _output.stopWaitingAt(deadlineMs);
    // Nothing can be queued any more; the last item runs once every earlier line is handled.
    if (stopExecutorBy(deadlineMs,
                       [this, refused] { _output.writePendingNotice(fdValue(), decoration(kErrorStyle), refused); }))
    {
        // Lines after a later enable() wait for the output as usual.
        _output.stopWaitingAt(INT64_MAX);
    }
}

bool ConsoleLogger::stopExecutorBy(int64_t deadlineMs, TaskExecutor::Function last)
{
    if (!_executor.isRunning())
    {
        return true;
    }
    // Shared with the item: a stop that gives up no longer waits for it.
    auto handled = std::make_shared<TavricSemaphore>();
    _executor.submit("drain", [last = std::move(last), handled]() mutable {
        last();
        handled->notify();
    });
    const int64_t leftMs = deadlineMs - Utils::getTickMs();
    // A write to a regular file cannot be polled: on a stalled disk it waits as long as the disk
    // does. The thread is left to finish it, or to end with the process; the logger lives on, as
    // the library's loggers do until the process ends.
    if (!handled->waitForMs(static_cast<uint64_t>(std::max<int64_t>(leftMs, 0))))
    {
        return false;
    }
    _executor.stop();
    return true;
}

timeval ConsoleLogger::currentTime()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

void ConsoleLogger::logLine(const LevelStyle& style, const char* tag, const char* format, va_list args)
{
    if (!proceedAtLevel(style.level) || isLogFiltered(tag, format))
    {
        return;
    }
    std::lock_guard<std::mutex> guard(_lock);
    if (_shutDown.load(std::memory_order_relaxed) || !isEnabled())
    {
        return;
    }
    char* const buffer = _lineBuffer.get();
    const size_t prefixLength = fillInitial(style.letter, tag);
    formatMessage(prefixLength, format != nullptr ? format : "", args);

    if (_outputHook)
    {
        _outputHook(style.level, tag != nullptr ? tag : "", buffer);
        return;
    }

    if (!_executor.isRunning())
    {
        _executor.setName("logger");
        _executor.setMaxQueue(kMaxQueuedLines);
        _executor.start(TaskExecutor::dtpNormal);
    }
    const LevelStyle* queuedStyle = &style;
    const bool queued = _executor.submit(
        style.itemName,
        [this, queuedStyle, line = std::string(buffer), refused = _refusedLines] {
            doConsoleOutput(*queuedStyle, line.data(), line.size(), refused);
            if (syslogEnabledFlag())
            {
                doSyslogOutput(queuedStyle->level, line.c_str());
            }
        },
        TaskExecutor::kBounded);
    // A full queue drops the line: writing it here would hold the caller, often a watched queue,
    // for as long as the output takes nothing.
    _refusedLines = queued ? 0 : _refusedLines + 1;
}

size_t ConsoleLogger::formatMessage(size_t prefixLength, const char* format, va_list args)
{
    char* const message = _lineBuffer.get() + prefixLength;
    const size_t room = kMaxLineLength - prefixLength;
    const int formatted = vsnprintf(message, room + 1, format, args);
    size_t length = formatted < 0 ? 0 : std::min(static_cast<size_t>(formatted), room);
    const size_t unsafe = LogEscape::firstUnsafe(std::string_view(message, length));
    if (unsafe < length)
    {
        // Escapes lengthen the rest, so it is written back from a copy.
        const size_t rest = length - unsafe;
        std::memcpy(_escapeBuffer.get(), message + unsafe, rest);
        length = unsafe + LogEscape::escapeInto(std::string_view(_escapeBuffer.get(), rest), message + unsafe,
                                                room - unsafe);
    }
    message[length] = '\0';
    return length;
}

size_t ConsoleLogger::fillInitial(const char* levelLetter, const char* tag)
{
    timeval now = currentTime();
    // Rounded to the nearest millisecond; 999.5 ms and above belong to the next second.
    long milliseconds = std::lround(static_cast<double>(now.tv_usec) / 1000.0);
    if (milliseconds >= 1000)
    {
        now.tv_sec += 1;
        milliseconds = 0;
    }
    tm local{};
    localtime_r(&now.tv_sec, &local);

    char threadName[kThreadNameBytes];
    PlatformGetThreadName(threadName, sizeof(threadName));
    const std::string tagExtension = getTagExtension();

    const int written =
        snprintf(_lineBuffer.get(), kMaxLineLength + 1,
                 "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/%8p-%16s] %s/%s%s: ", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(milliseconds),
                 Utils::getProcessId(), reinterpret_cast<void*>(pthread_self()), threadName, levelLetter,
                 tag != nullptr ? tag : "", tagExtension.c_str());
    return written < 0 ? 0 : std::min(static_cast<size_t>(written), kMaxLineLength);
}

ConsoleOutput::Decoration ConsoleLogger::decoration(const LevelStyle& style) const
{
    return ConsoleOutput::Decoration{_useColors.load(std::memory_order_relaxed),
                                     _useEmoji.load(std::memory_order_relaxed), style.colour, style.emoji};
}

void ConsoleLogger::doConsoleOutput(const LevelStyle& style, const char* line, size_t length, uint64_t droppedBefore)
{
    _output.writeLine(fdValue(), decoration(style), line, length, droppedBefore);
}

void ConsoleLogger::doSyslogOutput(Level level, const char* line) { syslog(syslogPriority(level), "%s", line); }

void ConsoleLogger::openSyslog()
{
    openlog(program_invocation_short_name, LOG_PID, LOG_DAEMON);
    _syslogOpen = true;
}

void ConsoleLogger::closeSyslog()
{
    if (_syslogOpen)
    {
        closelog();
        _syslogOpen = false;
    }
}
