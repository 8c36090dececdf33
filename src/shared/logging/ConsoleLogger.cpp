#include "shared/logging/ConsoleLogger.h"

#include "shared/base/Platform.h"
#include "shared/base/UtilsBasics.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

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
    constexpr const char* kColourReset = "\x1b[0m";
    // How long a descriptor that refuses more bytes may hold up a frame before the rest is dropped.
    constexpr int kBlockedDescriptorWaitMs = 1000;

    constexpr ConsoleLogger::LevelStyle kDebugStyle{ILogger::debug, "D", "d", "\x1b[37m", " \xF0\x9F\x92\x99 "};
    constexpr ConsoleLogger::LevelStyle kInfoStyle{ILogger::info, "I", "i", "\x1b[32;1m", " \xF0\x9F\x92\x9A "};
    constexpr ConsoleLogger::LevelStyle kWarningStyle{ILogger::warning, "W", "w", "\x1b[33;1m", " \xF0\x9F\x92\x9B "};
    constexpr ConsoleLogger::LevelStyle kErrorStyle{ILogger::error, "E", "e", "\x1b[31;1m",
                                                    " \xE2\x9D\xA4\xEF\xB8\x8F "};
    constexpr ConsoleLogger::LevelStyle kFatalStyle{ILogger::fatal, "F", "f", "\x1b[37;1;41m", " \xF0\x9F\x92\x94 "};

    // Holds stdout's own lock, which every stdio call on it takes too.
    class StdoutLock
    {
    public:
        StdoutLock() { flockfile(stdout); }
        ~StdoutLock() { funlockfile(stdout); }
        StdoutLock(const StdoutLock&) = delete;
        StdoutLock& operator=(const StdoutLock&) = delete;
    };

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
      _lineBuffer(std::make_unique_for_overwrite<char[]>(kLineBufferBytes))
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
    std::lock_guard<std::mutex> guard(_lock);
    ILogger::disable();
    _executor.stop();
}

void ConsoleLogger::setFd(int fd)
{
    std::lock_guard<std::mutex> guard(_outputLock);
    ILogger::setFd(fd);
    // The same number may now name another kind of descriptor.
    _syncCheckedFd = -1;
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
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_shutDown.exchange(true))
        {
            return;
        }
    }
    // Nothing can be queued any more; the trailing item returns once every earlier line is written.
    if (_executor.isRunning())
    {
        _executor.submitAndWait("drain", [] {});
    }
    _executor.stop();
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
    if (_shutDown.load(std::memory_order_relaxed))
    {
        return;
    }
    char* const buffer = _lineBuffer.get();
    const size_t prefixLength = fillInitial(style.letter, tag);
    vsnprintf(buffer + prefixLength, kMaxLineLength + 1 - prefixLength, format != nullptr ? format : "", args);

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
        [this, queuedStyle, line = std::string(buffer)] {
            doConsoleOutput(queuedStyle->colour, queuedStyle->emoji, line.data(), line.size());
            if (syslogEnabledFlag())
            {
                doSyslogOutput(queuedStyle->level, line.c_str());
            }
        },
        TaskExecutor::kBounded);
    if (!queued)
    {
        doConsoleOutput(kErrorStyle.colour, kErrorStyle.emoji, kSubmitFailedText, std::strlen(kSubmitFailedText));
    }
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

void ConsoleLogger::doConsoleOutput(const char* colour, const char* emoji, const char* line, size_t length)
{
    std::lock_guard<std::mutex> guard(_outputLock);
    const int fd = fdValue();
    if (fd != -1)
    {
        writeFrame(fd, line, length);
        return;
    }
    // The host writes to stdout too: holding the stream's own lock keeps its text out of a log line.
    StdoutLock streamLock;
    if (_useColors.load(std::memory_order_relaxed))
    {
        fputs(colour, stdout);
        fwrite(line, 1, length, stdout);
        fputs(kColourReset, stdout);
    }
    else
    {
        if (_useEmoji.load(std::memory_order_relaxed))
        {
            fputs(emoji, stdout);
        }
        fwrite(line, 1, length, stdout);
    }
    fputc('\n', stdout);
    fflush(stdout);
}

void ConsoleLogger::writeFrame(int fd, const char* line, size_t length)
{
    // One frame is written whole or not continued: a reader must never see 0x02 without its 0x03,
    // so interrupted and short writes resume where they stopped.
    static const char kStart = 0x02;
    static const char kEnd = 0x03;
    iovec parts[3] = {
        {const_cast<char*>(&kStart), 1}, {const_cast<char*>(line), length}, {const_cast<char*>(&kEnd), 1}};
    iovec* next = parts;
    int remaining = 3;
    while (remaining > 0)
    {
        const ssize_t written = writev(fd, next, remaining);
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            pollfd waitFor{fd, POLLOUT, 0};
            if (errno == EAGAIN && poll(&waitFor, 1, kBlockedDescriptorWaitMs) > 0)
            {
                continue;
            }
            return;
        }
        size_t advance = static_cast<size_t>(written);
        while (remaining > 0 && advance >= next->iov_len)
        {
            advance -= next->iov_len;
            ++next;
            --remaining;
        }
        if (remaining > 0)
        {
            next->iov_base = static_cast<char*>(next->iov_base) + advance;
            next->iov_len -= advance;
        }
    }
    // Only files have anything to flush; a pipe or socket would answer EINVAL, one syscall per line.
    if (fd != _syncCheckedFd)
    {
        struct stat status
        {};
        _fdIsFile = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
        _syncCheckedFd = fd;
    }
    if (_fdIsFile)
    {
        fsync(fd);
    }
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
