#pragma once

// Where the "logger" thread writes finished lines: standard output, or a descriptor with each line
// framed by 0x02/0x03. A reader that stops reading (a pipe nobody drains, a stopped terminal) must
// not hold the logger for good, and through it whoever waits for the logger: a line waits at most
// kLineWaitMs for the output to take it, later lines are dropped at once while it still takes
// nothing, and the first line written after that is preceded by a notice of how many were lost.

#include "shared/base/LogRateLimiter.h"

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class ConsoleOutput
{
public:
    static constexpr int64_t kLineWaitMs = 1000;
    // Dropped lines are announced at most this often; later drops go into the next notice.
    static constexpr uint64_t kNoticeSpacingMs = 1000;
    // Starts every notice, so that it reads as the logger's own message of old.
    static constexpr const char* kNoticeText = "Logger failed to submit the i/o task";

    // How a line is decorated on standard output (a descriptor gets frames, undecorated).
    struct Decoration
    {
        bool colours;
        bool emoji;
        const char* colour;
        const char* emojiText;
    };

    // The notice of dropped lines is written in this colour or after this emoji.
    ConsoleOutput(const char* noticeColour, const char* noticeEmoji);

    // Writes one line to `fd`, or to standard output when it is -1. `droppedBefore` counts lines
    // lost just before this one that no notice has named yet. Called on one thread at a time.
    void writeLine(int fd, const Decoration& decoration, const char* line, size_t length, uint64_t droppedBefore);
    // Names the lines dropped so far, if any, when the output takes it within a line's wait.
    void writePendingNotice(int fd, const Decoration& decoration, uint64_t droppedBefore);
    // The descriptor may name another file now: what was learnt of the old one goes.
    void forgetDescriptor();
    // No wait of a line goes past this tick (Utils::getTickMs), as the logger shuts down.
    void stopWaitingAt(int64_t tickMs) { _giveUpAtMs.store(tickMs, std::memory_order_relaxed); }

private:
    enum class Outcome
    {
        written,
        notTaken, // nothing of it went out in time
        torn,     // part of it went out, the rest did not in time
        failed    // the output refused it (closed, broken): the line is lost
    };

    // Under _lock from here on.
    void writeNotice(int fd, const Decoration& decoration);
    bool endTornLine(int fd, const Decoration& decoration);
    Outcome writeDecorated(int fd, const Decoration& decoration, const char* text, size_t length);
    Outcome writeWithin(int fd, iovec* parts, int count);
    void noteOutcome(Outcome outcome);
    int64_t deadlineFrom(int64_t nowMs, bool mayWait) const;
    void syncIfFile(int fd);

    const char* const _noticeColour;
    const char* const _noticeEmoji;
    std::mutex _lock;
    // The last line was not taken: the next one gets no wait for its first byte.
    bool _blocked = false;
    // A line stopped halfway; its end goes out before anything else.
    bool _torn = false;
    uint64_t _unreported = 0;
    LogRateLimiter _noticeLimiter{kNoticeSpacingMs};
    int _syncCheckedFd = -1;
    bool _fdIsFile = false;
    std::atomic<int64_t> _giveUpAtMs{INT64_MAX};
};
