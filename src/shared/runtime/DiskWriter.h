#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shared/base/MoveOnlyFunction.h"

// The one thread, "diskWriter", on which the engine changes files: event files and their
// directories, the removal of groomed events, the status report. A frozen file system or a dead
// file server holds this thread alone, never a queue the watchdog guards. Writes run in the order
// they were handed over. At most `writes` writes and `bytes` bytes wait (a single larger write is
// taken when none waits); one that finds the queue full is dropped and counted, with a warning at
// most once per kDropLineSpacingMs. The drops such a line held back are told once the writer has
// caught up (spacing allowing), by tellDrops, and at the latest when the writer goes. Every call
// is safe from several threads at once.
//
// Going, the writer waits at most `stopWaitMs` for what it holds; what the disk has not taken by
// then stays with the thread, which is let go and ends once it has run the rest. A write therefore
// holds what it needs by value, and reaches its owner only through an Owner the owner leaves.
class DiskWriter
{
public:
    static constexpr size_t kMaxQueuedWrites = 1024;
    static constexpr size_t kMaxQueuedBytes = 16u << 20;
    static constexpr uint64_t kDropLineSpacingMs = 1000;
    static constexpr int64_t kStopWaitMs = 2000;

    struct Limits
    {
        size_t writes = kMaxQueuedWrites;
        size_t bytes = kMaxQueuedBytes;
        int64_t stopWaitMs = kStopWaitMs;
    };

    using Write = MoveOnlyFunction<void()>;

    // What a write does once the disk has taken it on behalf of an owner that may be gone by then:
    // the owner leaves before it goes, and a later follow-up does nothing.
    class Owner
    {
    public:
        // Runs `then` unless the owner has left; false when it has.
        template <typename Then>
        bool ifPresent(Then&& then)
        {
            std::lock_guard<std::mutex> guard(_lock);
            if (_left)
                return false;
            then();
            return true;
        }
        // Waits for a follow-up that is running.
        void leave()
        {
            std::lock_guard<std::mutex> guard(_lock);
            _left = true;
        }

    private:
        std::mutex _lock;
        bool _left = false;
    };

    DiskWriter();
    explicit DiskWriter(Limits limits);
    ~DiskWriter();
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

    // Queues the write of `target`; `what` (a static text) names it in the drop line, `bytes` is
    // what the write holds in memory while it waits. False when it was dropped.
    bool submit(const char* what, const std::string& target, size_t bytes, Write write);
    // Tells at once the drops no line has told yet (a stop of the writer's user).
    void tellDrops();
    // Nothing waiting and nothing being written.
    bool isIdle();
    uint64_t droppedWrites();
    int64_t stopWaitMs() const { return _stopWaitMs; }

private:
    struct Shared;

    const int64_t _stopWaitMs;
    std::shared_ptr<Shared> _shared;
    std::thread _thread;
};
