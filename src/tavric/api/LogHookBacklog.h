#pragma once

// The log lines that wait for the application's log hook: on "apiNotificationQ", or held back
// until that queue exists. Bounded, as a hook slower than the logging would otherwise keep every
// line the engine logs: beyond the bounds the newest lines are dropped and counted, and one line
// says how many before the next line the hook gets (at most one such line a second). A stop drops
// the lines still waiting on the queue and says so at once.

#include "shared/base/LogRateLimiter.h"
#include "shared/base/Logger.h"
#include "shared/runtime/TaskExecutor.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class LogHookBacklog
{
public:
    static constexpr size_t kMaxWaitingLines = 4096;
    // Counted as the tag and message texts; a line is at most 32 KiB.
    static constexpr size_t kMaxWaitingBytes = 4 * 1024 * 1024;
    // Spacing of the lines that count dropped lines.
    static constexpr uint64_t kNoticeSpacingMs = 1000;

    // Gets each line on the queue, in logging order.
    using Sink = std::function<void(ILogger::Level level, const std::string& tag, const std::string& message)>;

    struct Counts
    {
        size_t waitingLines = 0;
        size_t waitingBytes = 0;
        uint64_t dropped = 0;
    };

    // The line that counts dropped lines: "<notice>: N lines dropped", at error level.
    static std::string noticeOf(uint64_t dropped);

    LogHookBacklog(Sink sink, const char* noticeTag, size_t maxLines = kMaxWaitingLines,
                   size_t maxBytes = kMaxWaitingBytes);
    LogHookBacklog(const LogHookBacklog&) = delete;
    LogHookBacklog& operator=(const LogHookBacklog&) = delete;

    // Queues the line on `queue` after the lines held back, or holds it back while there is no
    // queue; drops it at the bounds. Any thread.
    void post(TaskExecutor* queue, ILogger::Level level, std::string tag, std::string message);
    // Queues the held-back lines on `queue`, oldest first.
    void replayHeldBack(TaskExecutor& queue);
    // A stop: the lines waiting on `queue` are dropped unrun, and one line queued there says how
    // many lines went unseen since the last such line. Returns how many it dropped.
    size_t dropWaiting(TaskExecutor& queue);
    // The process ends: the held-back lines go.
    void discardHeldBack();

    Counts counts();

private:
    struct Line
    {
        ILogger::Level level;
        std::string tag;
        std::string message;
    };

    // A queued line's share of the bounds, given back however its task ends: run, cancelled by a
    // stop, or destroyed by a queue that stopped first.
    class Place
    {
    public:
        Place(LogHookBacklog* backlog, uint64_t generation, size_t bytes)
            : _backlog(backlog), _generation(generation), _bytes(bytes)
        {}
        Place(Place&& other) noexcept
            : _backlog(std::exchange(other._backlog, nullptr)), _generation(other._generation), _bytes(other._bytes)
        {}
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        Place& operator=(Place&&) = delete;
        ~Place() { giveBack(); }
        // False when a stop dropped the line meanwhile.
        bool giveBack();

    private:
        LogHookBacklog* _backlog;
        uint64_t _generation;
        size_t _bytes;
    };

    static size_t bytesOf(const Line& line) { return line.tag.size() + line.message.size(); }
    // The cancel key of the lines queued in a generation: apart from the small numbers others use.
    static uint64_t cancelKeyOf(uint64_t generation) { return (uint64_t{1} << 63) | generation; }

    // Under _postLock from here on.
    void replayHeldBackInOrder(TaskExecutor& queue);
    void queueLine(TaskExecutor& queue, Line line, uint64_t generation);
    void queueNotice(TaskExecutor& queue, uint64_t dropped);

    bool giveBack(uint64_t generation, size_t bytes);

    const Sink _sink;
    const std::string _noticeTag;
    const size_t _maxLines;
    const size_t _maxBytes;
    // Held across each submission, so lines reach the queue in logging order.
    std::mutex _postLock;
    // Guards what follows. Never held while submitting: a task the queue refuses gives its place
    // back as it is destroyed.
    std::mutex _lock;
    // Queued and held-back lines alike.
    size_t _waitingLines = 0;
    size_t _waitingBytes = 0;
    std::vector<Line> _heldBack;
    size_t _heldBackBytes = 0;
    uint64_t _generation = 1;
    uint64_t _dropped = 0;
    uint64_t _unreported = 0;
    LogRateLimiter _noticeLimiter{kNoticeSpacingMs};
};
