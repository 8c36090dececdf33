/*
 * Passes packets to a detached writer thread through one mutex-guarded queue of open, record and
 * close items, so the file sees them in the order of the calls. The capturer and the thread own
 * that state jointly through a shared_ptr, and a flag tells the thread when the capturer is gone.
 * The first open starts the thread; records are refused before an open, after a close and after
 * the file was lost. Each open carries a generation number, which keeps a late failure of an older
 * file from shutting out a newer one.
 */
#include "shared/net/PCapper.h"

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shared/base/LogRateLimiter.h"
#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/base/UtilsBasics.h"

namespace
{
    const char* const TAG = "PCapper";

    // Process-wide count of writer threads, raised before a thread starts and lowered when it ends
    // or could not start.
    std::atomic<int> g_writerThreads{0};

    void warnDropped(const std::string& path, uint64_t count)
    {
        TAVRIC_LOGW(TAG, "packet capture to '%s' is behind the disk: %llu records dropped", path.c_str(),
                    static_cast<unsigned long long>(count));
    }
} // namespace

// What the capturer and its writer thread share; whichever lets go last frees it.
struct PCapper::Shared
{
    struct Item
    {
        enum class Kind
        {
            open,
            record,
            close
        };
        Kind kind = Kind::record;
        timeval stamp{};
        std::vector<uint8_t> payload;
        // An open's.
        std::string path;
        bool forWriting = true;
        unsigned int maxMegabytes = 0;
        uint64_t generation = 0;
        Prepare prepare;
        Opened opened;
    };

    static void run(std::shared_ptr<Shared> shared);
    void handle(Item& item);
    // The file of that open is gone: records are refused until the next open.
    void lost(uint64_t openGeneration);

    std::mutex lock;
    std::condition_variable workArrived;
    std::condition_variable allWritten;

    // Under `lock`; never held while the file is touched.
    std::deque<Item> items;
    // Records and bytes handed over and not yet written, those in the writer's hands included.
    size_t queuedRecords = 0;
    size_t queuedBytes = 0;
    bool writing = false;
    bool threadStarted = false;
    bool ownerGone = false;
    bool accepting = false;
    uint64_t generation = 0;
    std::string path;
    uint64_t dropped = 0;
    // Drops since the last warning; the total stays in dropped.
    uint64_t unreported = 0;
    LogRateLimiter dropLines{kDropLineSpacingMs};

    // The writer thread's alone.
    PCapFile file;
    // The open that the file belongs to, so that a failed restart at the cap is charged to the
    // right one.
    uint64_t fileGeneration = 0;
};

void PCapper::Shared::run(std::shared_ptr<Shared> shared)
{
    PlatformSetThreadName("pcapWriter");
    {
        std::unique_lock<std::mutex> guard(shared->lock);
        for (;;)
        {
            // The loop ends only on an empty queue, so what was queued before ownerGone was set is
            // still written.
            shared->workArrived.wait(guard, [&] { return !shared->items.empty() || shared->ownerGone; });
            if (shared->items.empty())
                break;
            std::deque<Item> batch;
            // Taking the whole queue at once lets callers fill an empty one while this batch meets
            // the disk without the lock.
            batch.swap(shared->items);
            shared->writing = true;
            guard.unlock();
            size_t records = 0;
            size_t bytes = 0;
            for (Item& item : batch)
            {
                if (item.kind == Item::Kind::record)
                {
                    ++records;
                    bytes += item.payload.size() + kRecordOverheadBytes;
                }
                shared->handle(item);
            }
            shared->file.flush();
            batch.clear();
            guard.lock();
            // Given back only now, so the limits also cover the batch in hand: with 1000 records
            // being written and 24 waiting, the queue of 1024 is full.
            shared->queuedRecords -= records;
            shared->queuedBytes -= bytes;
            shared->writing = false;
            if (shared->items.empty())
                shared->allWritten.notify_all();
        }
    }
    g_writerThreads.fetch_sub(1, std::memory_order_relaxed);
}

void PCapper::Shared::handle(Item& item)
{
    switch (item.kind)
    {
    case Item::Kind::open:
    {
        if (item.prepare)
            item.prepare();
        const bool opened = file.open(item.path, item.forWriting, item.maxMegabytes);
        fileGeneration = item.generation;
        // Done before the callback runs, so a caller woken by it finds the capturer already
        // refusing records.
        if (!opened)
            lost(item.generation);
        if (item.opened)
            item.opened(opened);
        break;
    }
    case Item::Kind::record:
        if (!file.isOpen())
            break;
        file.writeRecord(item.stamp, item.payload.data(), item.payload.size());
        if (!file.isOpen())
            lost(fileGeneration);
        break;
    case Item::Kind::close: file.close(); break;
    }
}

// Takes the lock, so it must be called without it. If open 1 fails after open 2 was requested, 1
// differs from 2 and records for the second file go on being accepted.
void PCapper::Shared::lost(uint64_t openGeneration)
{
    std::lock_guard<std::mutex> guard(lock);
    if (openGeneration == generation)
        accepting = false;
}

PCapper::PCapper() : _shared(std::make_shared<Shared>()) {}

// Does not join: the queued close and ownerGone let the thread finish by itself, holding its own
// reference to the shared state.
PCapper::~PCapper()
{
    close();
    std::lock_guard<std::mutex> guard(_shared->lock);
    _shared->ownerGone = true;
    _shared->workArrived.notify_one();
}

bool PCapper::open(const char* path, bool forWriting, unsigned int maxMegabytes)
{
    // Shared with the callback, which may still hold it when the answer has woken this thread.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> outcome = answer->get_future();
    request(path, forWriting, maxMegabytes, {}, [answer](bool opened) { answer->set_value(opened); });
    return outcome.get();
}

void PCapper::openInBackground(const char* path, unsigned int maxMegabytes, Prepare prepare, Opened opened)
{
    request(path, true, maxMegabytes, std::move(prepare), std::move(opened));
}

void PCapper::request(const char* path, bool forWriting, unsigned int maxMegabytes, Prepare prepare, Opened opened)
{
    std::unique_lock<std::mutex> guard(_shared->lock);
    if (!_shared->threadStarted)
    {
        bool started = false;
        // fetch_add returns the count before this thread: 63 admits the 64th, while 64 is refused
        // and the count is taken back below.
        if (g_writerThreads.fetch_add(1, std::memory_order_relaxed) < kMaxWriterThreads)
        {
            try
            {
                std::thread(&Shared::run, _shared).detach();
                started = true;
            }
            catch (const std::system_error&)
            {}
        }
        if (!started)
        {
            g_writerThreads.fetch_sub(1, std::memory_order_relaxed);
            // Unlocked first, since the callback may call back into the capturer, whose methods
            // take this same mutex.
            guard.unlock();
            if (opened)
                opened(false);
            return;
        }
        _shared->threadStarted = true;
    }
    Shared::Item item;
    item.kind = Shared::Item::Kind::open;
    item.path = path != nullptr ? path : "";
    item.forWriting = forWriting;
    item.maxMegabytes = maxMegabytes;
    item.generation = ++_shared->generation;
    item.prepare = std::move(prepare);
    item.opened = std::move(opened);
    _shared->path = item.path;
    // Set before the file is open: records that arrive meanwhile queue behind this item, and the
    // writer skips them if the open fails.
    _shared->accepting = true;
    _shared->items.push_back(std::move(item));
    _shared->workArrived.notify_one();
}

void PCapper::writeRecord(const uint8_t* payload, size_t length)
{
    if (length == 0 || payload == nullptr)
        return;
    timeval stamp{};
    gettimeofday(&stamp, nullptr);
    const size_t bytes = length + kRecordOverheadBytes;
    std::string path;
    uint64_t toReport = 0;
    {
        std::lock_guard<std::mutex> guard(_shared->lock);
        if (!_shared->accepting)
            return;
        // queuedBytes never exceeds the limit, so the subtraction cannot wrap. With 1048000 of
        // 1048576 bytes queued, 576 are left: a payload of 518 and its 58 header bytes fit, one of
        // 519 is dropped.
        if (_shared->queuedRecords < kMaxQueuedRecords && bytes <= kMaxQueuedBytes - _shared->queuedBytes)
        {
            Shared::Item item;
            item.stamp = stamp;
            item.payload.assign(payload, payload + length);
            _shared->items.push_back(std::move(item));
            ++_shared->queuedRecords;
            _shared->queuedBytes += bytes;
            _shared->workArrived.notify_one();
            return;
        }
        ++_shared->dropped;
        ++_shared->unreported;
        if (!_shared->dropLines.admit(static_cast<uint64_t>(Utils::getTickMs())))
            return;
        toReport = std::exchange(_shared->unreported, 0);
        path = _shared->path;
    }
    // Logged without the lock, so a slow log does not hold up the writer or other callers.
    warnDropped(path, toReport);
}

void PCapper::close()
{
    std::string path;
    uint64_t toReport = 0;
    {
        std::lock_guard<std::mutex> guard(_shared->lock);
        if (_shared->accepting)
        {
            // Not counted against the record limits, so a full queue cannot turn it away. A second
            // close finds accepting false and adds nothing.
            Shared::Item item;
            item.kind = Shared::Item::Kind::close;
            _shared->items.push_back(std::move(item));
            _shared->workArrived.notify_one();
            _shared->accepting = false;
        }
        toReport = std::exchange(_shared->unreported, 0);
        path = _shared->path;
    }
    // What the rate limit held back since the last warning.
    if (toReport != 0)
        warnDropped(path, toReport);
}

bool PCapper::waitUntilWritten(int64_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(_shared->lock);
    // An empty queue alone is not enough: the writer swaps it out before it writes.
    return _shared->allWritten.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                        [&] { return _shared->items.empty() && !_shared->writing; });
}

uint64_t PCapper::droppedRecords() const
{
    std::lock_guard<std::mutex> guard(_shared->lock);
    return _shared->dropped;
}
