#pragma once

// The process-wide logger interface. Code logs through the TAVRIC_LOG macros below, which guard
// every call: g_logger may be null (before load-time creation, after shutdown in tests), and
// nothing is formatted for a level that is off:
//
//   TAVRIC_LOGD(TAG, "{%p} joined %s", this, name);

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#define TAVRIC_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))

class ILogger
{
public:
    // A lower value is more severe.
    enum Level : int32_t
    {
        fatal = 0,
        error = 1,
        warning = 2,
        info = 3,
        debug = 4
    };

    ILogger() = default;
    ILogger(const ILogger&) = delete;
    ILogger& operator=(const ILogger&) = delete;
    virtual ~ILogger() = default;

    virtual bool proceedAtLevel(Level level) { return isEnabled() && getMaxLevel() >= level; }

    // No range check: the programming interface refuses values above debug before it calls.
    virtual void setMaxLevel(Level level) { _maxLevel.store(level, std::memory_order_relaxed); }
    virtual Level getMaxLevel() { return _maxLevel.load(std::memory_order_relaxed); }

    virtual void setSyslogEnabled(bool on) { _syslogEnabled.store(on, std::memory_order_relaxed); }
    virtual bool isSyslogEnabled() { return _syslogEnabled.load(std::memory_order_relaxed); }

    virtual void enable() { _enabled.store(true, std::memory_order_relaxed); }
    virtual void disable() { _enabled.store(false, std::memory_order_relaxed); }
    virtual bool isEnabled() { return _enabled.load(std::memory_order_relaxed); }

    // -1 writes to standard output.
    virtual void setFd(int fd) { _fd.store(fd, std::memory_order_relaxed); }
    virtual int getFd() { return _fd.load(std::memory_order_relaxed); }

    // One line each, at debug, info, warning, error and fatal level; the tag is a short component name.
    virtual void d(const char* tag, const char* format, ...) TAVRIC_PRINTF_FORMAT(3, 4) = 0;
    virtual void i(const char* tag, const char* format, ...) TAVRIC_PRINTF_FORMAT(3, 4) = 0;
    virtual void w(const char* tag, const char* format, ...) TAVRIC_PRINTF_FORMAT(3, 4) = 0;
    virtual void e(const char* tag, const char* format, ...) TAVRIC_PRINTF_FORMAT(3, 4) = 0;
    virtual void f(const char* tag, const char* format, ...) TAVRIC_PRINTF_FORMAT(3, 4) = 0;

    // Points of interest for profilers; this platform has none, so they cost nothing.
    virtual void signpostEvent(const void* /*object*/, const char* /*name*/, const char* /*format*/, ...)
        TAVRIC_PRINTF_FORMAT(4, 5)
    {}

    // Text written right after the tag of every line; null or "" removes it.
    void setTagExtension(const char* text);
    std::string getTagExtension() const;

    // True when the filter is active and one filter string occurs in the tag or the format.
    bool isLogFiltered(const char* tag, const char* format);

protected:
    // Plain reads for an output thread, which must not make virtual calls while the logger may be
    // in its destructor.
    bool syslogEnabledFlag() const { return _syslogEnabled.load(std::memory_order_relaxed); }
    int fdValue() const { return _fd.load(std::memory_order_relaxed); }

private:
    std::atomic<Level> _maxLevel{debug};
    std::atomic<bool> _syslogEnabled{false};
    mutable std::mutex _tagExtensionLock;
    std::string _tagExtension;
    std::atomic<bool> _enabled{true};
    std::atomic<int> _fd{-1};

    // Nothing in this system fills the filter list; the test stays cheap while it is inactive.
    std::atomic<bool> _filterActive{false};
    std::mutex _filterLock;
    std::vector<std::string> _filters;
};

// The process-wide logger: null until created. Atomic, as any thread reads it while the library
// or a test puts another in its place.
extern std::atomic<ILogger*> g_logger;

// The one way to log: guarded as above, nothing formatted for a level that is off, the format
// checked by the compiler. TAVRIC_LOG_AT takes a level chosen at run time.
#define TAVRIC_LOG_WITH(level, method, tag, ...)                                                                       \
    do                                                                                                                 \
    {                                                                                                                  \
        ILogger* const tavricLogger_ = g_logger.load(std::memory_order_acquire);                                       \
        if (tavricLogger_ != nullptr && tavricLogger_->proceedAtLevel(level))                                          \
        {                                                                                                              \
            tavricLogger_->method(tag, __VA_ARGS__);                                                                   \
        }                                                                                                              \
    } while (false)
// True when a line at `level` would be written: guards work done only to build a log line.
inline bool logLevelOn(ILogger::Level level)
{
    ILogger* const logger = g_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->proceedAtLevel(level);
}

#define TAVRIC_LOGD(tag, ...) TAVRIC_LOG_WITH(ILogger::debug, d, tag, __VA_ARGS__)
#define TAVRIC_LOGI(tag, ...) TAVRIC_LOG_WITH(ILogger::info, i, tag, __VA_ARGS__)
#define TAVRIC_LOGW(tag, ...) TAVRIC_LOG_WITH(ILogger::warning, w, tag, __VA_ARGS__)
#define TAVRIC_LOGE(tag, ...) TAVRIC_LOG_WITH(ILogger::error, e, tag, __VA_ARGS__)
#define TAVRIC_LOGF(tag, ...) TAVRIC_LOG_WITH(ILogger::fatal, f, tag, __VA_ARGS__)

#define TAVRIC_LOG_AT(level, tag, ...)                                                                                 \
    do                                                                                                                 \
    {                                                                                                                  \
        ILogger* const tavricLogger_ = g_logger.load(std::memory_order_acquire);                                       \
        const ILogger::Level tavricLevel_ = (level);                                                                   \
        if (tavricLogger_ != nullptr && tavricLogger_->proceedAtLevel(tavricLevel_))                                   \
        {                                                                                                              \
            switch (tavricLevel_)                                                                                      \
            {                                                                                                          \
            case ILogger::fatal: tavricLogger_->f(tag, __VA_ARGS__); break;                                            \
            case ILogger::error: tavricLogger_->e(tag, __VA_ARGS__); break;                                            \
            case ILogger::warning: tavricLogger_->w(tag, __VA_ARGS__); break;                                          \
            case ILogger::info: tavricLogger_->i(tag, __VA_ARGS__); break;                                             \
            default: tavricLogger_->d(tag, __VA_ARGS__); break;                                                        \
            }                                                                                                          \
        }                                                                                                              \
    } while (false)
