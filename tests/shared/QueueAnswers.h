#pragma once

// How long a queue keeps a task waiting, measured from another thread while the queue works: a
// probe is queued every few milliseconds, and for each the CPU time its dispatcher spent before
// reaching it (what the queue held in front of it, which a loaded machine does not stretch) and
// the elapsed time (which it does) are kept.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <time.h>

#include "shared/runtime/TaskExecutor.h"

class QueueAnswers
{
public:
    explicit QueueAnswers(TaskExecutor& queue, std::chrono::milliseconds every = std::chrono::milliseconds(20))
        : _queue(queue)
    {
        _queue.submitAndWait("QueueAnswers::clock", [this] { pthread_getcpuclockid(pthread_self(), &_clock); });
        _thread = std::thread([this, every] {
            while (!_stop.load())
            {
                probe();
                std::this_thread::sleep_for(every);
            }
        });
    }
    ~QueueAnswers() { stop(); }

    void stop()
    {
        if (_thread.joinable())
        {
            _stop = true;
            _thread.join();
        }
    }

    // The most CPU time the dispatcher spent in front of one probe, and the longest elapsed wait.
    std::chrono::milliseconds mostCpuInFront()
    {
        std::lock_guard<std::mutex> guard(_stats->lock);
        return std::chrono::duration_cast<std::chrono::milliseconds>(_stats->mostCpu);
    }
    std::chrono::milliseconds longestWait()
    {
        std::lock_guard<std::mutex> guard(_stats->lock);
        return std::chrono::duration_cast<std::chrono::milliseconds>(_stats->longestWait);
    }
    size_t answered()
    {
        std::lock_guard<std::mutex> guard(_stats->lock);
        return _stats->answered;
    }

private:
    static std::chrono::nanoseconds cpuOf(clockid_t clock)
    {
        timespec now{};
        clock_gettime(clock, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

    void probe()
    {
        struct Answer
        {
            std::mutex lock;
            std::condition_variable done;
            bool answered = false;
        };
        auto answer = std::make_shared<Answer>();
        const auto queuedAt = std::chrono::steady_clock::now();
        const auto cpuAtQueueing = cpuOf(_clock);
        _queue.submit("QueueAnswers::probe", [stats = _stats, answer, queuedAt, cpuAtQueueing] {
            const auto cpuInFront = cpuOf(CLOCK_THREAD_CPUTIME_ID) - cpuAtQueueing;
            const auto wait = std::chrono::steady_clock::now() - queuedAt;
            {
                std::lock_guard<std::mutex> guard(stats->lock);
                stats->mostCpu = std::max<std::chrono::nanoseconds>(stats->mostCpu, cpuInFront);
                stats->longestWait = std::max<std::chrono::nanoseconds>(stats->longestWait, wait);
                ++stats->answered;
            }
            std::lock_guard<std::mutex> guard(answer->lock);
            answer->answered = true;
            answer->done.notify_one();
        });
        // One probe at a time: the next waits for this one, however long it takes.
        std::unique_lock<std::mutex> guard(answer->lock);
        answer->done.wait_for(guard, std::chrono::seconds(30), [&] { return answer->answered; });
    }

    // Shared with the probes, which may outlive the test's object on a queue that stopped answering.
    struct Stats
    {
        std::mutex lock;
        std::chrono::nanoseconds mostCpu{0};
        std::chrono::nanoseconds longestWait{0};
        size_t answered = 0;
    };

    TaskExecutor& _queue;
    clockid_t _clock{};
    std::shared_ptr<Stats> _stats = std::make_shared<Stats>();
    std::thread _thread;
    std::atomic<bool> _stop{false};
};
