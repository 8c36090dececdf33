// Submit-to-run latency and throughput of TaskExecutor against a plain mutex and condition
// variable queue with one consumer thread, running the same item.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "shared/base/UtilsBasics.h"
#include "shared/runtime/TaskExecutor.h"

namespace
{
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

    constexpr int kBatch = 10000;

    void waitFor(const std::atomic<uint64_t>& counter, uint64_t target)
    {
        while (counter.load(std::memory_order_acquire) < target)
        {
            std::this_thread::yield();
        }
    }

    template <typename Queue>
    void Throughput(benchmark::State& state)
    {
        Queue queue;
        std::atomic<uint64_t> done{0};
        uint64_t target = 0;
        for (auto _ : state)
        {
            for (int i = 0; i < kBatch; ++i)
            {
                queue.submit("item", [&done] { done.fetch_add(1, std::memory_order_release); });
            }
            target += kBatch;
            waitFor(done, target);
        }
        state.SetItemsProcessed(state.iterations() * kBatch);
    }

    template <typename Queue>
    void Latency(benchmark::State& state)
    {
        Queue queue;
        std::atomic<uint64_t> done{0};
        std::atomic<uint64_t> ranAt{0};
        uint64_t target = 0;
        uint64_t totalNanos = 0;
        for (auto _ : state)
        {
            const uint64_t submittedAt = Utils::getTickNanos();
            queue.submit("item", [&] {
                ranAt.store(Utils::getTickNanos(), std::memory_order_relaxed);
                done.fetch_add(1, std::memory_order_release);
            });
            waitFor(done, ++target);
            totalNanos += ranAt.load(std::memory_order_relaxed) - submittedAt;
        }
        state.counters["submitToRunNs"] =
            benchmark::Counter(static_cast<double>(totalNanos) / static_cast<double>(state.iterations()));
    }
} // namespace

BENCHMARK_TEMPLATE(Throughput, StartedExecutor)->UseRealTime();
BENCHMARK_TEMPLATE(Throughput, PlainQueue)->UseRealTime();
BENCHMARK_TEMPLATE(Latency, StartedExecutor)->UseRealTime();
BENCHMARK_TEMPLATE(Latency, PlainQueue)->UseRealTime();

BENCHMARK_MAIN();
