#pragma once

// Lines for standard output that the thread which produces them must never wait for: the
// "stdoutWriter" thread writes and flushes each. While the output takes nothing (a pipe nobody
// reads, a stopped terminal), at most kMaxQueuedLines lines and kMaxQueuedBytes bytes wait; later
// lines are dropped and counted, with a warning at most every kDropWarningSpacingMs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/runtime/TaskExecutor.h"

class StandardOutputWriter
{
public:
    static constexpr size_t kMaxQueuedLines = 256;
    static constexpr size_t kMaxQueuedBytes = 1 << 20;
    static constexpr int64_t kDropWarningSpacingMs = 10000;

    // The process's one writer, started by its first line. It is never destroyed: a write stuck on
    // the output must not hold up the exit.
    static StandardOutputWriter& instance();

    // Queues the line (a line break is added); false when it was dropped.
    bool writeLine(std::string line);
    uint64_t droppedLines() const { return _dropped.load(std::memory_order_relaxed); }

    StandardOutputWriter(const StandardOutputWriter&) = delete;
    StandardOutputWriter& operator=(const StandardOutputWriter&) = delete;

private:
    StandardOutputWriter();
    ~StandardOutputWriter() = delete;
    void noteDropped();

    TaskExecutor _executor;
    std::atomic<size_t> _queuedBytes{0};
    std::atomic<uint64_t> _dropped{0};
    std::atomic<int64_t> _lastWarningMs{0};
    std::atomic<bool> _warned{false};
};
