#include "tavric/api/LogHookBacklog.h"

#include "shared/base/UtilsBasics.h"
#include "shared/logging/ConsoleOutput.h"

std::string LogHookBacklog::noticeOf(uint64_t dropped)
{
    return std::string(ConsoleOutput::kNoticeText) + ": " + std::to_string(dropped) + " lines dropped";
}

LogHookBacklog::LogHookBacklog(Sink sink, const char* noticeTag, size_t maxLines, size_t maxBytes)
    : _sink(std::move(sink)),
      _noticeTag(noticeTag != nullptr ? noticeTag : ""),
      _maxLines(maxLines),
      _maxBytes(maxBytes)
{}

bool LogHookBacklog::Place::giveBack()
{
    LogHookBacklog* const backlog = std::exchange(_backlog, nullptr);
    return backlog != nullptr && backlog->giveBack(_generation, _bytes);
}

bool LogHookBacklog::giveBack(uint64_t generation, size_t bytes)
{
    std::lock_guard<std::mutex> guard(_lock);
    if (generation != _generation)
    {
        return false; // dropped by a stop, and counted there
    }
    --_waitingLines;
    _waitingBytes -= bytes;
    return true;
}

void LogHookBacklog::post(TaskExecutor* queue, ILogger::Level level, std::string tag, std::string message)
{
    std::lock_guard<std::mutex> order(_postLock);
    Line line{level, std::move(tag), std::move(message)};
    const size_t bytes = bytesOf(line);
    uint64_t notice = 0;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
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
        if (_unreported > 0 && _noticeLimiter.admit(static_cast<uint64_t>(Utils::getTickMs())))
        {
            notice = std::exchange(_unreported, 0);
        }
        generation = _generation;
    }
    replayHeldBackInOrder(*queue);
    // In the place of the lines it counts: the hook sees it once it has taken the lines before them.
    if (notice > 0)
    {
        queueNotice(*queue, notice);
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
    Place place(this, generation, bytesOf(line));
    queue.submit(
        "internalLoggingHook",
        [this, place = std::move(place), line = std::move(line)]() mutable {
            if (place.giveBack())
            {
                _sink(line.level, line.tag, line.message);
            }
        },
        0, cancelKeyOf(generation));
}

void LogHookBacklog::queueNotice(TaskExecutor& queue, uint64_t dropped)
{
    // No cancel key: a stop keeps the count of what went before it.
    queue.submit("internalLoggingHook", [this, dropped] { _sink(ILogger::error, _noticeTag, noticeOf(dropped)); });
}

size_t LogHookBacklog::dropWaiting(TaskExecutor& queue)
{
    std::lock_guard<std::mutex> order(_postLock);
    size_t dropped = 0;
    uint64_t notice = 0;
    uint64_t cancelKey = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        dropped = _waitingLines - _heldBack.size();
        _waitingLines = _heldBack.size();
        _waitingBytes = _heldBackBytes;
        cancelKey = cancelKeyOf(_generation++);
        _dropped += dropped;
        notice = std::exchange(_unreported, 0) + dropped;
    }
    // Frees them now; one the dispatcher took meanwhile finds its generation gone.
    queue.cancelLambda(cancelKey);
    if (notice > 0)
    {
        queueNotice(queue, notice);
    }
    return dropped;
}

void LogHookBacklog::discardHeldBack()
{
    std::lock_guard<std::mutex> order(_postLock);
    std::vector<Line> lines;
    {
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
