#pragma once

// The queues the executor benchmarks compare, and a ring of 14 of them passing a token, as a
// request crosses 14 queues between a node and the service.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/base/UtilsBasics.h"
#include "shared/runtime/TaskExecutor.h"

namespace bench
{
    // The baseline: a mutex and condition variable queue with one consumer thread.
    class PlainQueue
    {
    public:
        PlainQueue() : _thread([this] { run(); }) {}
        ~PlainQueue()
        {
            {
                std::lock_guard<std::mutex> guard(_lock);
                _stopping = true;
            }
            _cond.notify_one();
            _thread.join();
        }

        bool submit(const char*, std::function<void()> fn)
        {
            {
                std::lock_guard<std::mutex> guard(_lock);
                _items.push_back(std::move(fn));
            }
            _cond.notify_one();
            return true;
        }

    private:
        void run()
        {
            std::unique_lock<std::mutex> guard(_lock);
            for (;;)
            {
                _cond.wait(guard, [this] { return _stopping || !_items.empty(); });
                if (_stopping)
                {
                    return;
                }
                std::function<void()> fn = std::move(_items.front());
                _items.pop_front();
                guard.unlock();
                fn();
                guard.lock();
            }
        }

        std::mutex _lock;
        std::condition_variable _cond;
        std::deque<std::function<void()>> _items;
        bool _stopping = false;
        std::thread _thread;
    };

    struct StartedExecutor : TaskExecutor
    {
        StartedExecutor()
        {
            setName("benchQ");
            start();
        }
    };

    constexpr int kRingSize = 14;

    // Each queue hands the token to the next; the last hop of the last lap signals the caller.
    template <typename Queue>
    class Ring
    {
    public:
        void run(int laps)
        {
            _hopsLeft = laps * kRingSize;
            _done.store(false, std::memory_order_relaxed);
            pass(0);
            while (!_done.load(std::memory_order_acquire))
            {
                std::this_thread::yield();
            }
        }

    private:
        void pass(int index)
        {
            _queues[index].submit("hop", [this, index] {
                if (--_hopsLeft == 0)
                {
                    _done.store(true, std::memory_order_release);
                    return;
                }
                pass((index + 1) % kRingSize);
            });
        }

        std::array<Queue, kRingSize> _queues;
        int _hopsLeft = 0; // only the queue holding the token touches it
        std::atomic<bool> _done{false};
    };

    // The calling thread's CPU time, user and system: a loaded machine's waits for a processor do
    // not count.
    inline uint64_t threadCpuNanos()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    }

    // The middle of the samples; the loaded machines these run on make means meaningless.
    inline double median(std::vector<double> samples)
    {
        if (samples.empty())
        {
            return 0;
        }
        std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
        return samples[samples.size() / 2];
    }

    // Microseconds of each lap, one lap at a time.
    template <typename Queue>
    std::vector<double> ringLapMicros(Ring<Queue>& ring, int laps)
    {
        std::vector<double> samples;
        for (int lap = 0; lap < laps; ++lap)
        {
            const uint64_t began = Utils::getTickNanos();
            ring.run(1);
            samples.push_back(static_cast<double>(Utils::getTickNanos() - began) / 1000.0);
        }
        return samples;
    }
} // namespace bench
