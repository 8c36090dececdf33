/*
 * Carries log lines to the sink as tasks on a queue, within bounds on lines and bytes. post counts
 * a line in under _lock and then submits it with only _postLock held; the task gives the room back
 * through its Place and calls the sink unless a stop's grace has run out on the line. Lines beyond
 * the bounds are counted, and a NoticeTicket task reports the count. Where both locks are needed
 * _postLock is taken first, and _lock is free during a submission, a cancellation and a sink call.
 */
#include "tavric/api/LogHookBacklog.h"

#include "shared/base/UtilsBasics.h"
#include "shared/logging/ConsoleOutput.h"

std::string LogHookBacklog::noticeOf(uint64_t dropped)
{
    return std::string(ConsoleOutput::kNoticeText) + ": " + std::to_string(dropped) + " lines dropped";
}

LogHookBacklog::LogHookBacklog(Sink sink, const char* noticeTag, size_t maxLines, size_t maxBytes,
                               int64_t stopGraceMs)
    : _sink(std::move(sink)),
      _noticeTag(noticeTag != nullptr ? noticeTag : ""),
      _maxLines(maxLines),
      _maxBytes(maxBytes),
      _stopGraceMs(stopGraceMs)
{}

void LogHookBacklog::Place::giveBack(bool ran)
{
    // The exchange makes a second call do nothing: after giveBack(true) in the task, the
    // destructor's giveBack(false) finds null and the room is not returned twice.
    LogHookBacklog* const backlog = std::exchange(_backlog, nullptr);
    if (backlog == nullptr)
    {
        return;
    }
    std::lock_guard<std::mutex> guard(backlog->_lock);
    --backlog->_waitingLines;
    backlog->_waitingBytes -= _bytes;
    if (!ran)
    {
        ++backlog->_dropped;
        ++backlog->_discarded;
    }
}

LogHookBacklog::NoticeTicket::~NoticeTicket()
{
    if (_backlog != nullptr)
    {
        std::lock_guard<std::mutex> guard(_backlog->_lock);
        // A later ticket may hold the slot by now; clearing it then would let a further notice
        // queue up beside that one.
        if (_backlog->_waitingNotice == _ticket)
        {
            _backlog->_waitingNotice = 0;
        }
    }
}

uint64_t LogHookBacklog::NoticeTicket::take()
{
    // Call it at most once, on a ticket that was not moved from: the pointer is gone afterwards.
    LogHookBacklog* const backlog = std::exchange(_backlog, nullptr);
    std::lock_guard<std::mutex> guard(backlog->_lock);
    if (backlog->_waitingNotice != _ticket)
    {
        return 0; // a stop queued a later one behind the lines it may drop
    }
    backlog->_waitingNotice = 0;
    return std::exchange(backlog->_unreported, 0);
}

void LogHookBacklog::post(TaskExecutor* queue, ILogger::Level level, std::string tag, std::string message)
{
    std::lock_guard<std::mutex> order(_postLock);
    Line line{level, std::move(tag), std::move(message)};
    const size_t bytes = bytesOf(line);
    bool notice = false;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // With 4096 lines as the bound, the 4097th waiting line is refused; a line that brings the
        // bytes to exactly _maxBytes still fits.
        if (_waitingLines >= _maxLines || _waitingBytes + bytes > _maxBytes)
        {
            ++_dropped;
            ++_unreported;
            return;
        }
        ++_waitingLines;
        _waitingBytes += bytes;
        if (queue == nullptr)
        {
            _heldBackBytes += bytes;
            _heldBack.push_back(std::move(line));
            return;
        }
        // The limiter is asked last, so its admission is not spent while there is nothing to tell
        // or a notice already waits.
        notice = _unreported > 0 && _waitingNotice == 0 &&
                 _noticeLimiter.admit(static_cast<uint64_t>(Utils::getTickMs()));
        // stop needs _postLock, so it cannot change the generation between this read and the
        // submission below.
        generation = _generation;
    }
    replayHeldBackInOrder(*queue);
    // In the place of the lines it counts: the hook sees it once it has taken the lines before them.
    if (notice)
    {
        queueNotice(*queue);
    }
    queueLine(*queue, std::move(line), generation);
}

void LogHookBacklog::replayHeldBack(TaskExecutor& queue)
{
    std::lock_guard<std::mutex> order(_postLock);
    replayHeldBackInOrder(queue);
}

void LogHookBacklog::replayHeldBackInOrder(TaskExecutor& queue)
{
    std::vector<Line> lines;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_heldBack.empty())
        {
            return;
        }
        lines.swap(_heldBack);
        _heldBackBytes = 0;
        generation = _generation;
    }
    for (Line& line : lines)
    {
        queueLine(queue, std::move(line), generation);
    }
}

void LogHookBacklog::queueLine(TaskExecutor& queue, Line line, uint64_t generation)
{
    // The room was already counted in post, for held-back lines too; Place only takes over the
    // duty to give it back.
    Place place(this, bytesOf(line));
    queue.submit(
        "internalLoggingHook",
        [this, place = std::move(place), line = std::move(line), generation]() mutable {
            // Before the sink runs, so the line a slow hook is working on no longer takes up room.
            place.giveBack(true);
            if (takenInTime(generation))
            {
                _sink(line.level, line.tag, line.message);
            }
        },
        0, kCancelKey);
}

void LogHookBacklog::queueNotice(TaskExecutor& queue)
{
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        ticket = ++_lastTicket;
        _waitingNotice = ticket;
    }
    queue.submit(
        "internalLoggingHook",
        [this, notice = NoticeTicket(this, ticket)]() mutable {
            if (const uint64_t dropped = notice.take(); dropped > 0)
            {
                _sink(ILogger::warning, _noticeTag, noticeOf(dropped));
            }
        },
        0, kCancelKey);
}

bool LogHookBacklog::takenInTime(uint64_t generation)
{
    std::lock_guard<std::mutex> guard(_lock);
    if (generation > _stoppedThrough || Utils::getTickMs() < _graceEndsMs)
    {
        return true;
    }
    ++_dropped;
    ++_unreported;
    return false;
}

void LogHookBacklog::stop(TaskExecutor& queue)
{
    std::lock_guard<std::mutex> order(_postLock);
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Example: the first stop sets _stoppedThrough to 1 and _generation to 2. Lines of
        // generation 2 then pass at once, those of generation 1 only until _graceEndsMs.
        _stoppedThrough = _generation++;
        _graceEndsMs = Utils::getTickMs() + _stopGraceMs;
    }
    // Behind every line the grace may drop, so that it counts them all; it says nothing when the
    // hook took them.
    queueNotice(queue);
}

size_t LogHookBacklog::dropAll(TaskExecutor* queue)
{
    std::lock_guard<std::mutex> order(_postLock);
    uint64_t discardedBefore = 0;
    size_t heldBack = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Each Place destroyed unrun raises _discarded, so its growth across cancelLambda is the
        // number of queued lines that were dropped.
        discardedBefore = _discarded;
        heldBack = _heldBack.size();
        _waitingLines -= heldBack;
        _waitingBytes -= _heldBackBytes;
        _heldBackBytes = 0;
        _heldBack.clear();
        _dropped += heldBack;
        _unreported = 0;
    }
    if (queue != nullptr)
    {
        queue->cancelLambda(kCancelKey);
    }
    std::lock_guard<std::mutex> guard(_lock);
    return heldBack + static_cast<size_t>(_discarded - discardedBefore);
}

void LogHookBacklog::discardHeldBack()
{
    std::lock_guard<std::mutex> order(_postLock);
    std::vector<Line> lines;
    {
        // Unlike in dropAll these lines do not count as dropped. The swap moves them to a local,
        // so their texts are freed after _lock is released.
        std::lock_guard<std::mutex> guard(_lock);
        _waitingLines -= _heldBack.size();
        _waitingBytes -= _heldBackBytes;
        _heldBackBytes = 0;
        lines.swap(_heldBack);
    }
}

LogHookBacklog::Counts LogHookBacklog::counts()
{
    std::lock_guard<std::mutex> guard(_lock);
    return Counts{_waitingLines, _waitingBytes, _dropped};
}
