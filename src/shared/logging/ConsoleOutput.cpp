#include "shared/logging/ConsoleOutput.h"

#include "shared/base/UtilsBasics.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace
{
    constexpr char kFrameStart = 0x02;
    constexpr char kFrameEnd = 0x03;
    constexpr const char* kColourResetLine = "\x1b[0m\n";
    constexpr const char* kNewLine = "\n";

    iovec piece(const char* text, size_t length) { return iovec{const_cast<char*>(text), length}; }

    int waitMsUntil(int64_t deadlineMs)
    {
        const int64_t left = deadlineMs - Utils::getTickMs();
        return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }

    // Holds stdout's own lock, which every stdio call of the host on it takes too, so no log line
    // lands inside text of the host's; the host's text still buffered goes out first. The wait for
    // the lock is bounded: a host thread may be stuck in a write of its own while holding it.
    class StdoutTurn
    {
    public:
        explicit StdoutTurn(int64_t deadlineMs)
        {
            while (ftrylockfile(stdout) != 0)
            {
                if (Utils::getTickMs() >= deadlineMs)
                {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            _locked = true;
            if (__fpending(stdout) > 0)
            {
                // At most one stdio buffer: an output that shows room takes it without blocking.
                pollfd ready{fileno(stdout), POLLOUT, 0};
                if (poll(&ready, 1, waitMsUntil(deadlineMs)) <= 0)
                {
                    return;
                }
                fflush(stdout);
            }
            _held = true;
        }
        ~StdoutTurn()
        {
            if (_locked)
            {
                funlockfile(stdout);
            }
        }
        StdoutTurn(const StdoutTurn&) = delete;
        StdoutTurn& operator=(const StdoutTurn&) = delete;

        bool held() const { return _held; }

    private:
        bool _locked = false;
        bool _held = false;
    };
}

ConsoleOutput::ConsoleOutput(const char* noticeColour, const char* noticeEmoji)
    : _noticeColour(noticeColour), _noticeEmoji(noticeEmoji)
{}

void ConsoleOutput::writeLine(int fd, const Decoration& decoration, const char* line, size_t length,
                              uint64_t droppedBefore)
{
    std::lock_guard<std::mutex> guard(_lock);
    _unreported += droppedBefore;
    if (_torn && !endTornLine(fd, decoration))
    {
        ++_unreported;
        return;
    }
    if (_unreported > 0 && _noticeLimiter.admit(static_cast<uint64_t>(Utils::getTickMs())))
    {
        writeNotice(fd, decoration);
    }
    const Outcome outcome = writeDecorated(fd, decoration, line, length);
    noteOutcome(outcome);
    if (outcome == Outcome::notTaken || outcome == Outcome::torn)
    {
        ++_unreported;
    }
}

void ConsoleOutput::writePendingNotice(int fd, const Decoration& decoration, uint64_t droppedBefore)
{
    std::lock_guard<std::mutex> guard(_lock);
    _unreported += droppedBefore;
    // The last word gets the whole wait a line may take, even from an output that took nothing.
    _blocked = false;
    if (_unreported > 0 && (!_torn || endTornLine(fd, decoration)))
    {
        writeNotice(fd, decoration);
    }
}

void ConsoleOutput::forgetDescriptor()
{
    std::lock_guard<std::mutex> guard(_lock);
    _syncCheckedFd = -1;
    // The end of a line cut short belongs to the old output.
    _torn = false;
    _blocked = false;
}

void ConsoleOutput::writeNotice(int fd, const Decoration& decoration)
{
    char text[128];
    const int length = snprintf(text, sizeof(text), "%s: %llu lines dropped", kNoticeText,
                                static_cast<unsigned long long>(_unreported));
    const Decoration noticeDecoration{decoration.colours, decoration.emoji, _noticeColour, _noticeEmoji};
    const Outcome outcome = writeDecorated(fd, noticeDecoration, text, static_cast<size_t>(length));
    noteOutcome(outcome);
    if (outcome == Outcome::written)
    {
        _unreported = 0;
    }
}

bool ConsoleOutput::endTornLine(int fd, const Decoration& decoration)
{
    // A frame's reader must never see a start without its end, nor a console a colour left on.
    static const char kEnd = kFrameEnd;
    Outcome outcome = Outcome::notTaken;
    if (fd != -1)
    {
        iovec end = piece(&kEnd, 1);
        outcome = writeWithin(fd, &end, 1);
    }
    else
    {
        iovec end = decoration.colours ? piece(kColourResetLine, strlen(kColourResetLine)) : piece(kNewLine, 1);
        StdoutTurn turn(deadlineFrom(Utils::getTickMs(), !_blocked));
        if (turn.held())
        {
            outcome = writeWithin(fileno(stdout), &end, 1);
        }
    }
    if (outcome == Outcome::notTaken)
    {
        _blocked = true;
        return false;
    }
    // Written, or the output broke: either way nothing of the old line is left to end.
    _torn = false;
    _blocked = false;
    return true;
}

ConsoleOutput::Outcome ConsoleOutput::writeDecorated(int fd, const Decoration& decoration, const char* text,
                                                     size_t length)
{
    static const char kStart = kFrameStart;
    static const char kEnd = kFrameEnd;
    iovec parts[3];
    int count = 0;
    if (fd != -1)
    {
        parts[count++] = piece(&kStart, 1);
        parts[count++] = piece(text, length);
        parts[count++] = piece(&kEnd, 1);
        const Outcome outcome = writeWithin(fd, parts, count);
        if (outcome == Outcome::written)
        {
            syncIfFile(fd);
        }
        return outcome;
    }
    // Colours win over emoji when both are on.
    if (decoration.colours)
    {
        parts[count++] = piece(decoration.colour, strlen(decoration.colour));
        parts[count++] = piece(text, length);
        parts[count++] = piece(kColourResetLine, strlen(kColourResetLine));
    }
    else
    {
        if (decoration.emoji)
        {
            parts[count++] = piece(decoration.emojiText, strlen(decoration.emojiText));
        }
        parts[count++] = piece(text, length);
        parts[count++] = piece(kNewLine, 1);
    }
    StdoutTurn turn(deadlineFrom(Utils::getTickMs(), !_blocked));
    if (!turn.held())
    {
        return Outcome::notTaken;
    }
    return writeWithin(fileno(stdout), parts, count);
}

ConsoleOutput::Outcome ConsoleOutput::writeWithin(int fd, iovec* parts, int count)
{
    int64_t deadline = deadlineFrom(Utils::getTickMs(), !_blocked);
    bool wroteSome = false;
    for (;;)
    {
        while (count > 0 && parts->iov_len == 0)
        {
            ++parts;
            --count;
        }
        if (count == 0)
        {
            return Outcome::written;
        }
        pollfd ready{fd, POLLOUT, 0};
        const int polled = poll(&ready, 1, waitMsUntil(deadline));
        if (polled < 0 && errno == EINTR)
        {
            continue;
        }
        if (polled == 0)
        {
            return wroteSome ? Outcome::torn : Outcome::notTaken;
        }
        if (polled < 0 || (ready.revents & POLLNVAL) != 0)
        {
            return Outcome::failed;
        }
        // At most PIPE_BUF bytes at a time: a pipe or socket that shows room takes that much
        // without blocking, whether or not the descriptor is non-blocking.
        iovec chunk[3];
        int pieces = 0;
        size_t room = PIPE_BUF;
        for (int k = 0; k < count && k < 3 && room > 0; ++k)
        {
            const size_t take = std::min(parts[k].iov_len, room);
            chunk[pieces++] = iovec{parts[k].iov_base, take};
            room -= take;
        }
        const ssize_t written = writev(fd, chunk, pieces);
        if (written < 0 && (errno == EINTR || errno == EAGAIN))
        {
            if (Utils::getTickMs() >= deadline)
            {
                return wroteSome ? Outcome::torn : Outcome::notTaken;
            }
            continue;
        }
        if (written <= 0)
        {
            return Outcome::failed;
        }
        if (!wroteSome)
        {
            // The output takes bytes again: the rest of the line gets the whole wait.
            wroteSome = true;
            deadline = deadlineFrom(Utils::getTickMs(), true);
        }
        size_t advance = static_cast<size_t>(written);
        while (count > 0 && advance >= parts->iov_len)
        {
            advance -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0)
        {
            parts->iov_base = static_cast<char*>(parts->iov_base) + advance;
            parts->iov_len -= advance;
        }
    }
}

void ConsoleOutput::noteOutcome(Outcome outcome)
{
    switch (outcome)
    {
    case Outcome::written: _blocked = false; break;
    case Outcome::notTaken: _blocked = true; break;
    case Outcome::torn:
        _blocked = true;
        _torn = true;
        break;
    case Outcome::failed: break;
    }
}

int64_t ConsoleOutput::deadlineFrom(int64_t nowMs, bool mayWait) const
{
    return std::min(mayWait ? nowMs + kLineWaitMs : nowMs, _giveUpAtMs.load(std::memory_order_relaxed));
}

void ConsoleOutput::syncIfFile(int fd)
{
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
