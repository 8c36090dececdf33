#pragma once

// The log lines that wait for the application's log hook: on "apiNotificationQ", or held back
// until that queue exists. Bounded, as a hook slower than the logging would otherwise keep every
// line the engine logs: beyond the bounds the newest lines are dropped and counted. One line waits
// to say how many, queued before the next line the hook gets (at most one a second); its count
// grows with the drops until the hook takes it, so a slow hook never has more than one to work
// through. A stop gives the hook kStopGraceMs to take the lines logged before it and drops, unseen,
// those it has not taken by then; the counting line then moves behind them. A hook that keeps up
// loses nothing at a stop and hears of no loss.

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
    // How long after a stop the hook may still take the lines logged before it.
    static constexpr int64_t kStopGraceMs = 250;

    // Gets each line on the queue, in logging order.
    using Sink = std::function<void(ILogger::Level level, const std::string& tag, const std::string& message)>;

    struct Counts
    {
        size_t waitingLines = 0;
        size_t waitingBytes = 0;
        uint64_t dropped = 0;
    };

    // The line that counts dropped lines: "<notice>: N lines dropped", at warning level: the
    // process goes on, only the hook's copy of those lines is lost.
    static std::string noticeOf(uint64_t dropped);

    LogHookBacklog(Sink sink, const char* noticeTag, size_t maxLines = kMaxWaitingLines,
                   size_t maxBytes = kMaxWaitingBytes, int64_t stopGraceMs = kStopGraceMs);
    LogHookBacklog(const LogHookBacklog&) = delete;
    LogHookBacklog& operator=(const LogHookBacklog&) = delete;

    // Queues the line on `queue` after the lines held back, or holds it back while there is no
    // queue; drops it at the bounds. Any thread.
    void post(TaskExecutor* queue, ILogger::Level level, std::string tag, std::string message);
    // Queues the held-back lines on `queue`, oldest first.
    void replayHeldBack(TaskExecutor& queue);
    // A stop: the lines waiting on `queue` that the hook has not taken within the grace are
    // dropped unseen, and the line that counts drops waits behind them.
    void stop(TaskExecutor& queue);
    // The hook is gone: every line waiting for it, on `queue` or held back, is dropped, and so is
    // the count of earlier drops. Returns how many lines it dropped.
    size_t dropAll(TaskExecutor* queue);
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

    // A queued line's share of the bounds, given back however its task ends: run, cancelled, or
    // destroyed by a queue that stopped first (then it counts as dropped).
    class Place
    {
    public:
        Place(LogHookBacklog* backlog, size_t bytes) : _backlog(backlog), _bytes(bytes) {}
        Place(Place&& other) noexcept : _backlog(std::exchange(other._backlog, nullptr)), _bytes(other._bytes) {}
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        Place& operator=(Place&&) = delete;
        ~Place() { giveBack(false); }
        void giveBack(bool ran);

    private:
        LogHookBacklog* _backlog;
        size_t _bytes;
    };

    // The task of the one counting line; a later one, or its task's end unrun, frees the slot.
    class NoticeTicket
    {
    public:
        NoticeTicket(LogHookBacklog* backlog, uint64_t ticket) : _backlog(backlog), _ticket(ticket) {}
        NoticeTicket(NoticeTicket&& other) noexcept
            : _backlog(std::exchange(other._backlog, nullptr)), _ticket(other._ticket)
        {}
        NoticeTicket(const NoticeTicket&) = delete;
        NoticeTicket& operator=(const NoticeTicket&) = delete;
        NoticeTicket& operator=(NoticeTicket&&) = delete;
        ~NoticeTicket();
        // The count the line tells; 0 when nothing is to be told, or a later line took its place.
        uint64_t take();

    private:
        LogHookBacklog* _backlog;
        uint64_t _ticket;
    };

    static size_t bytesOf(const Line& line) { return line.tag.size() + line.message.size(); }
    // Every task of the backlog carries it: apart from the small numbers others use.
    static constexpr uint64_t kCancelKey = (uint64_t{1} << 63) | 0x4c4f47;

    // Under _postLock from here on.
    void replayHeldBackInOrder(TaskExecutor& queue);
    void queueLine(TaskExecutor& queue, Line line, uint64_t generation);
    void queueNotice(TaskExecutor& queue);

    // On the queue: false, and the line counted as dropped, when a stop's grace ran out on it.
    bool takenInTime(uint64_t generation);

    const Sink _sink;
    const std::string _noticeTag;
    const size_t _maxLines;
    const size_t _maxBytes;
    const int64_t _stopGraceMs;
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
    // Lines carry the generation they were queued in; a stop ends one.
    uint64_t _generation = 1;
    uint64_t _stoppedThrough = 0;
    int64_t _graceEndsMs = 0;
    uint64_t _dropped = 0;
    // Lines whose tasks ended unrun, for dropAll's count.
    uint64_t _discarded = 0;
    // Dropped lines no counting line has told yet.
    uint64_t _unreported = 0;
    // The ticket of the counting line that waits, 0 when none does.
    uint64_t _waitingNotice = 0;
    uint64_t _lastTicket = 0;
    LogRateLimiter _noticeLimiter{kNoticeSpacingMs};
};
