#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/MoveOnlyFunction.h"

// The delayed work of one task executor: handlers called on a thread of their own when their
// delay has passed, or called as aborted when the queue is destroyed first.
class TimerQueue
{
public:
    using Handler = MoveOnlyFunction<void(bool aborted)>;

    explicit TimerQueue(const char* name);
    ~TimerQueue();

    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    int64_t add(int64_t delayMs, Handler handler);

private:
    struct WorkItem
    {
        int64_t dueNanos = 0;
        uint64_t id = 0; // 0 marks an aborted item
        Handler handler;
    };

    // Counting semaphore: posts from add() and the destructor, waits on the timer thread.
    class Counter
    {
    public:
        void post();
        void waitUntil(bool hasDeadline, int64_t dueNanos);

    private:
        std::mutex _lock;
        std::condition_variable _cond;
        int32_t _count = 0;
    };

    // The std heap functions build a max-heap; this order puts the earliest due time on top.
    static bool dueLater(const WorkItem& a, const WorkItem& b);

    void run();
    bool calcWaitTime(int64_t& dueNanos);
    void checkWork();
    void pushItem(WorkItem item);

    Counter _counter;
    std::thread _thread;
    bool _stop = false; // written and read on the timer thread only
    uint64_t _lastId = 0;
    std::string _name;
    std::mutex _queueLock;
    std::vector<WorkItem> _queue; // min-heap on dueNanos
};
