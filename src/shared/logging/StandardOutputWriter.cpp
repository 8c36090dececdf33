/*
 * Hands lines to one executor thread that writes them to stdout. A line's bytes are reserved in a
 * shared counter before queueing and given back once it is written or refused. Refusals are
 * counted and reported through the logger at intervals.
 */
#include "shared/logging/StandardOutputWriter.h"

#include <cstdio>

#include "shared/base/Logger.h"
#include "shared/runtime/TimerManager.h"

namespace
{
    constexpr const char* TAG = "StandardOutputWriter";
}

StandardOutputWriter& StandardOutputWriter::instance()
{
    static StandardOutputWriter* const writer = new StandardOutputWriter();
    return *writer;
}

StandardOutputWriter::StandardOutputWriter()
{
    _executor.setName("stdoutWriter");
    _executor.setMaxQueue(kMaxQueuedLines);
    _executor.start();
}

bool StandardOutputWriter::writeLine(std::string line)
{
    line.push_back('\n');
    // Kept apart because the line is moved into the task, and a refusal must still give back the
    // same amount.
    const size_t size = line.size();
    // Reserving before comparing keeps two threads from both passing on the same remaining room.
    if (_queuedBytes.fetch_add(size, std::memory_order_relaxed) + size > kMaxQueuedBytes)
    {
        _queuedBytes.fetch_sub(size, std::memory_order_relaxed);
        noteDropped();
        return false;
    }
    const bool queued = _executor.submit(
        "writeLine",
        [this, line = std::move(line)] {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
            _queuedBytes.fetch_sub(line.size(), std::memory_order_relaxed);
        },
        TaskExecutor::kBounded);
    if (!queued)
    {
        _queuedBytes.fetch_sub(size, std::memory_order_relaxed);
        noteDropped();
    }
    return queued;
}

void StandardOutputWriter::noteDropped()
{
    const uint64_t dropped = _dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t now = TimerManager::getNowMs();
    int64_t last = _lastWarningMs.load(std::memory_order_relaxed);
    if (_warned.load(std::memory_order_relaxed) && now - last < kDropWarningSpacingMs)
        return;
    // Threads that read the same last time compete here, and the one whose exchange succeeds goes
    // on to warn.
    if (!_lastWarningMs.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;
    _warned.store(true, std::memory_order_relaxed);
    TAVRIC_LOGW(TAG, "standard output is not taking lines: %llu dropped so far",
                static_cast<unsigned long long>(dropped));
}
