#include "shared/runtime/DiskWriter.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "shared/base/LogRateLimiter.h"
#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/base/UtilsBasics.h"
#include "shared/crypto/CryptoThreadEnd.h"

namespace
{
    constexpr const char* TAG = "DiskWriter";
}

// Shared by the writer and its thread, which outlives the writer when the disk holds it.
struct DiskWriter::Shared
{
    struct Queued
    {
        Write write;
        size_t bytes = 0;
    };

    explicit Shared(Limits givenLimits) : limits(givenLimits) {}

    static void run(std::shared_ptr<Shared> shared);

    const Limits limits;
    std::mutex lock;
    std::condition_variable workArrived;
    std::condition_variable drained;
    std::deque<Queued> queue;
    // The bytes of the writes waiting and of the one running.
    size_t queuedBytes = 0;
    bool writing = false;
    bool going = false;
    uint64_t dropped = 0;
    LogRateLimiter dropLines{kDropLineSpacingMs};
};

void DiskWriter::Shared::run(std::shared_ptr<Shared> shared)
{
    // The writes sign timeline files: what the crypto library keeps for this thread goes with it,
    // joined or left to a frozen disk.
    const CryptoThreadEnd cryptoThreadEnd;
    PlatformSetThreadName("diskWriter");
    std::unique_lock<std::mutex> guard(shared->lock);
    for (;;)
    {
        shared->workArrived.wait(guard, [&] { return !shared->queue.empty() || shared->going; });
        if (shared->queue.empty())
            return;
        Queued next = std::move(shared->queue.front());
        shared->queue.pop_front();
        shared->writing = true;
        guard.unlock();
        next.write();
        // What the write held goes before its bytes are given back.
        next.write = nullptr;
        guard.lock();
        shared->writing = false;
        shared->queuedBytes -= next.bytes;
        if (shared->queue.empty())
            shared->drained.notify_all();
    }
}

DiskWriter::DiskWriter() : DiskWriter(Limits{}) {}

DiskWriter::DiskWriter(Limits limits) : _stopWaitMs(limits.stopWaitMs), _shared(std::make_shared<Shared>(limits))
{
    _thread = std::thread(&Shared::run, _shared);
}

DiskWriter::~DiskWriter()
{
    std::unique_lock<std::mutex> guard(_shared->lock);
    _shared->going = true;
    _shared->workArrived.notify_one();
    const bool drained = _shared->drained.wait_for(guard, std::chrono::milliseconds(_stopWaitMs),
                                                   [&] { return _shared->queue.empty() && !_shared->writing; });
    if (!drained)
    {
        TAVRIC_LOGW(TAG, "the disk is behind: %zu writes left to the writer's thread, which ends once it takes them",
                    _shared->queue.size() + (_shared->writing ? 1 : 0));
        _thread.detach();
        return;
    }
    guard.unlock();
    // Drained, the thread is ending: join it so that what its crypto library keeps per thread is
    // freed before the process may end.
    _thread.join();
}

bool DiskWriter::submit(const char* what, const std::string& target, size_t bytes, Write write)
{
    std::string suffix;
    {
        std::lock_guard<std::mutex> guard(_shared->lock);
        const Limits& limits = _shared->limits;
        const size_t queued = _shared->queuedBytes;
        const bool fits = queued == 0 || (queued <= limits.bytes && bytes <= limits.bytes - queued);
        if (fits && _shared->queue.size() < limits.writes)
        {
            _shared->queue.push_back({std::move(write), bytes});
            _shared->queuedBytes += bytes;
            _shared->workArrived.notify_one();
            return true;
        }
        ++_shared->dropped;
        if (!_shared->dropLines.admit(static_cast<uint64_t>(Utils::getTickMs())))
            return false;
        suffix = _shared->dropLines.suffix();
    }
    TAVRIC_LOGW(TAG, "the disk is behind: %s '%s' dropped%s", what, target.c_str(), suffix.c_str());
    return false;
}

bool DiskWriter::isIdle()
{
    std::lock_guard<std::mutex> guard(_shared->lock);
    return _shared->queue.empty() && !_shared->writing;
}

uint64_t DiskWriter::droppedWrites()
{
    std::lock_guard<std::mutex> guard(_shared->lock);
    return _shared->dropped;
}
