#include "shared/runtime/TaskCpuBudget.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <sys/resource.h>

#include "shared/base/Logger.h"
#include "shared/runtime/TaskExecutor.h"

namespace
{
    constexpr const char* TAG = "TE";

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRIC_TASK_CPU_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define TAVRIC_TASK_CPU_ASAN 1
#endif
#endif

    // How much more CPU the same work takes under each sanitizer, with room to spare: ThreadSanitizer
    // instruments every memory access and costs 5 to 15 times the plain build on lock-heavy code,
    // AddressSanitizer with UndefinedBehaviorSanitizer 2 to 3 times. CPU time does not grow with
    // the machine's load, so no further margin is needed for a busy CI.
#if defined(__SANITIZE_THREAD__) || defined(TAVRIC_TASK_CPU_TSAN)
    constexpr uint64_t kSanitizerSlowdown = 6;
#elif defined(__SANITIZE_ADDRESS__) || defined(TAVRIC_TASK_CPU_ASAN)
    constexpr uint64_t kSanitizerSlowdown = 3;
#else
    constexpr uint64_t kSanitizerSlowdown = 1;
#endif
    constexpr uint64_t kBudgetPercentOfHangDetection = 15;
    constexpr uint64_t kNanosPerMs = 1000000;

    struct Budgets
    {
        std::mutex lock;
        std::unordered_map<const TaskExecutor*, uint64_t> nanosByQueue;
    };

    // Never destroyed: executors that outlive static destruction still drop their entries.
    Budgets& budgets()
    {
        static Budgets& all = *new Budgets();
        return all;
    }
} // namespace

uint64_t TaskCpuBudget::budgetMsFor(int32_t hangDetectionMs)
{
    const uint64_t detection = hangDetectionMs > 0 ? static_cast<uint64_t>(hangDetectionMs) : 0;
    return detection * kBudgetPercentOfHangDetection / 100 * kSanitizerSlowdown;
}

uint64_t TaskCpuBudget::shortestBudgetMs() { return budgetMsFor(TaskExecutor::WatchdogTimings{}.minHangDetectionMs); }

void TaskCpuBudget::watch(const TaskExecutor& queue, uint64_t budgetMs)
{
    Budgets& all = budgets();
    std::lock_guard<std::mutex> guard(all.lock);
    if (budgetMs == 0)
    {
        all.nanosByQueue.erase(&queue);
    }
    else
    {
        all.nanosByQueue[&queue] = budgetMs * kNanosPerMs;
    }
}

uint64_t TaskCpuBudget::budgetMsOf(const TaskExecutor& queue) { return budgetNanosOf(&queue) / kNanosPerMs; }

uint64_t TaskCpuBudget::budgetNanosOf(const TaskExecutor* queue)
{
    Budgets& all = budgets();
    std::lock_guard<std::mutex> guard(all.lock);
    const auto found = all.nanosByQueue.find(queue);
    return found != all.nanosByQueue.end() ? found->second : 0;
}

void TaskCpuBudget::forget(const TaskExecutor* queue)
{
    Budgets& all = budgets();
    std::lock_guard<std::mutex> guard(all.lock);
    all.nanosByQueue.erase(queue);
}

uint64_t TaskCpuBudget::threadUserCpuNanos()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<uint64_t>(usage.ru_utime.tv_sec) * 1000000000ULL +
           static_cast<uint64_t>(usage.ru_utime.tv_usec) * 1000ULL;
}

void TaskCpuBudget::fail(const char* queue, const char* task, uint64_t usedNanos, uint64_t budgetNanos)
{
    const unsigned long long usedMs = usedNanos / kNanosPerMs;
    const unsigned long long budgetMs = budgetNanos / kNanosPerMs;
    // Straight to stderr as well: the logger may write on a queue of its own, which the abort ends.
    std::fprintf(stderr,
                 "task '%s' of the watched queue '%s' used %llums of user CPU time, over its budget of %llums\n", task,
                 queue, usedMs, budgetMs);
    TAVRIC_LOGE(TAG, "task '%s' of the watched queue '%s' used %llums of user CPU time, over its budget of %llums",
                task, queue, usedMs, budgetMs);
    std::abort();
}
