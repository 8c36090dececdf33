#include "shared/runtime/DiskWriter.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <string>
#include <thread>
#include <utility>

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
    // Counts a drop (under the lock); its line when the spacing allows one, else empty.
    std::string countDrop(const char* what, const std::string& target);
    // How long before the drops no line has told may be told: 0 at once, UINT64_MAX when there are
    // none (under the lock).
    uint64_t msBeforeUntoldMayGo(uint64_t nowMs) const;
    // The drops no line has told yet, once the spacing allows or `evenWithinSpacing`; call
    // without the lock.
    void tellUntoldDrops(bool evenWithinSpacing);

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
    // The drops since the last drop line, and when that went out.
    uint64_t untoldDrops = 0;
    bool dropLineWritten = false;
    uint64_t lastDropLineMs = 0;
};

std::string DiskWriter::Shared::countDrop(const char* what, const std::string& target)
{
    ++dropped;
    ++untoldDrops;
    const uint64_t now = static_cast<uint64_t>(Utils::getTickMs());
    if (dropLineWritten && now - lastDropLineMs < kDropLineSpacingMs)
        return {};
    const uint64_t before = untoldDrops - 1;
    untoldDrops = 0;
    dropLineWritten = true;
    lastDropLineMs = now;
    std::string line = std::string(what) + " '" + target + "' dropped";
    if (before > 0)
        line += " (" + std::to_string(before) + " more since the last line)";
    return line;
}

uint64_t DiskWriter::Shared::msBeforeUntoldMayGo(uint64_t nowMs) const
{
    if (untoldDrops == 0)
        return UINT64_MAX;
    const uint64_t since = nowMs - lastDropLineMs;
    return since >= kDropLineSpacingMs ? 0 : kDropLineSpacingMs - since;
}

void DiskWriter::Shared::run(std::shared_ptr<Shared> shared)
{
    // The writes sign timeline files: what the crypto library keeps for this thread goes with it,
    // joined or left to a frozen disk.
    const CryptoThreadEnd cryptoThreadEnd;
    PlatformSetThreadName("diskWriter");
    std::unique_lock<std::mutex> guard(shared->lock);
    for (;;)
    {
        // Idle, the drops a line held back are told once its spacing has passed.
        while (shared->queue.empty() && !shared->going)
        {
            const uint64_t waitMs = shared->msBeforeUntoldMayGo(static_cast<uint64_t>(Utils::getTickMs()));
            if (waitMs == UINT64_MAX)
            {
                shared->workArrived.wait(guard);
            }
            else if (waitMs > 0)
            {
                shared->workArrived.wait_for(guard, std::chrono::milliseconds(waitMs));
            }
            else
            {
                guard.unlock();
                shared->tellUntoldDrops(false);
                guard.lock();
            }
        }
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

void DiskWriter::Shared::tellUntoldDrops(bool evenWithinSpacing)
{
    uint64_t untold = 0;
    uint64_t all = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        const uint64_t now = static_cast<uint64_t>(Utils::getTickMs());
        if (untoldDrops == 0 || (!evenWithinSpacing && msBeforeUntoldMayGo(now) > 0))
            return;
        untold = std::exchange(untoldDrops, 0);
        all = dropped;
        dropLineWritten = true;
        lastDropLineMs = now;
    }
    TAVRIC_LOGW(TAG, "the disk is behind: %llu more writes dropped since the last line (%llu in all)",
                static_cast<unsigned long long>(untold), static_cast<unsigned long long>(all));
}

DiskWriter::DiskWriter() : DiskWriter(Limits{}) {}

DiskWriter::DiskWriter(Limits limits) : _stopWaitMs(limits.stopWaitMs), _shared(std::make_shared<Shared>(limits))
{
    _thread = std::thread(&Shared::run, _shared);
}

DiskWriter::~DiskWriter()
{
    tellDrops();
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
    std::string line;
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
        line = _shared->countDrop(what, target);
    }
    if (!line.empty())
        TAVRIC_LOGW(TAG, "the disk is behind: %s", line.c_str());
    return false;
}

void DiskWriter::tellDrops() { _shared->tellUntoldDrops(true); }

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
