/*
 * Calls delayed handlers on one thread, taking them from a heap ordered by due time. Adding an
 * item posts a counter, which wakes the thread to recompute its deadline, so a new item due
 * earlier than the rest is not missed. Each loop finds the earliest due time, waits for it or for
 * a post, then calls what is due. Destruction makes the remaining items due as aborted and waits
 * for their handlers.
 */
#include "shared/runtime/TimerQueue.h"

#include <algorithm>
#include <chrono>

#include "shared/base/Platform.h"
#include "shared/crypto/CryptoThreadEnd.h"

namespace
{
    int64_t steadyNowNanos()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
} // namespace

bool TimerQueue::dueLater(const WorkItem& a, const WorkItem& b) { return a.dueNanos > b.dueNanos; }

void TimerQueue::Counter::post()
{
    std::lock_guard<std::mutex> guard(_lock);
    ++_count;
    _cond.notify_one();
}

void TimerQueue::Counter::waitUntil(bool hasDeadline, int64_t dueNanos)
{
    std::unique_lock<std::mutex> guard(_lock);
    const auto posted = [this] { return _count > 0; };
    bool byPost;
    if (hasDeadline)
    {
        const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNanos));
        byPost = _cond.wait_until(guard, deadline, posted);
    }
    else
    {
        _cond.wait(guard, posted);
        byPost = true;
    }
    // Only a wake by a post uses one up; a wait that ended at its deadline leaves the count alone.
    if (byPost)
    {
        --_count;
    }
}

TimerQueue::TimerQueue(const char* name) : _name(name ? name : "")
{
    // Started in the body, when all members are initialised, as the thread uses some that are
    // declared after _thread.
    _thread = std::thread([this] { run(); });
}

TimerQueue::~TimerQueue()
{
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        // All due times become equal, so the heap order still holds without a rebuild.
        for (WorkItem& item : _queue)
        {
            if (item.id != 0)
            {
                item.dueNanos = 0;
                item.id = 0;
            }
        }
    }
    _counter.post();
    // This item is due now, later than the aborted ones at 0, so they are called before it ends
    // the loop.
    add(0, [this](bool) { _stop = true; });
    _thread.join();
}

void TimerQueue::pushItem(WorkItem item)
{
    _queue.push_back(std::move(item));
    std::push_heap(_queue.begin(), _queue.end(), dueLater);
}

int64_t TimerQueue::add(int64_t delayMs, Handler handler)
{
    WorkItem item;
    item.dueNanos = steadyNowNanos() + delayMs * 1000000;
    item.handler = std::move(handler);
    uint64_t id;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        id = ++_lastId;
        item.id = id;
        pushItem(std::move(item));
    }
    _counter.post();
    return static_cast<int64_t>(id);
}

void TimerQueue::run()
{
    const CryptoThreadEnd cryptoThreadEnd;
    PlatformSetThreadName(_name.c_str());
    while (!_stop)
    {
        int64_t dueNanos = 0;
        const bool hasDeadline = calcWaitTime(dueNanos);
        _counter.waitUntil(hasDeadline, dueNanos);
        checkWork();
    }
}

bool TimerQueue::calcWaitTime(int64_t& dueNanos)
{
    std::lock_guard<std::mutex> guard(_queueLock);
    // Items with an empty handler are dropped at the top, so they do not set a deadline.
    while (!_queue.empty() && !_queue.front().handler)
    {
        std::pop_heap(_queue.begin(), _queue.end(), dueLater);
        _queue.pop_back();
    }
    if (_queue.empty())
    {
        return false;
    }
    dueNanos = _queue.front().dueNanos;
    return true;
}

void TimerQueue::checkWork()
{
    std::unique_lock<std::mutex> guard(_queueLock);
    while (!_queue.empty() && steadyNowNanos() >= _queue.front().dueNanos)
    {
        std::pop_heap(_queue.begin(), _queue.end(), dueLater);
        WorkItem item = std::move(_queue.back());
        _queue.pop_back();
        // Unlocked for the call so that a handler may add further items.
        guard.unlock();
        if (item.handler)
        {
            item.handler(item.id == 0);
        }
        // Destroys what the handler captured before the lock is retaken, so a destructor that
        // calls add does not deadlock.
        item.handler = nullptr;
        guard.lock();
    }
}
