#pragma once

#include <cstdint>

class TaskExecutor;

// The CPU time one task of a watched queue (one a hang watchdog guards) may use of its dispatcher
// thread. Debug builds measure each task of such a queue and end the process when one goes over:
// work that long on a watched queue is a fault long before a watchdog aborts a release build for
// it. CPU time, not elapsed time, so that a loaded machine does not trip it, nor a task that sleeps
// or waits (a wait on a watched queue is a fault of its own, which docs/architecture.md lists).
// User time only: the kernel's share (page faults, the acknowledgements a release of memory waits
// for) grows with the load of a virtual machine, and took single tasks from milliseconds to 2.7 s.
namespace TaskCpuBudget
{
    // The budget of a queue whose watchdog detects a hang after hangDetectionMs: 15% of it, times
    // the sanitizer's usual slowdown of honest work in the builds that run one.
    uint64_t budgetMsFor(int32_t hangDetectionMs);
    // The budget at the shortest detection time a watchdog takes (2000 ms): 300 ms without a
    // sanitizer. Owners give it to the queues a watchdog may guard, whether or not it runs.
    uint64_t shortestBudgetMs();

    // From the queue's next wake-up on, each of its tasks is held to budgetMs; 0 checks nothing.
    // A starting watchdog sets the budget of its hang detection time on a queue that has none.
    void watch(const TaskExecutor& queue, uint64_t budgetMs);
    uint64_t budgetMsOf(const TaskExecutor& queue);
    // What the dispatcher reads once per wake-up (0 when unwatched); dropped with the executor.
    uint64_t budgetNanosOf(const TaskExecutor* queue);
    void forget(const TaskExecutor* queue);

    // The calling thread's user CPU time so far, in nanoseconds.
    uint64_t threadUserCpuNanos();

    // Reports the task and the queue on stderr and in the log, then ends the process.
    [[noreturn]] void fail(const char* queue, const char* task, uint64_t usedNanos, uint64_t budgetNanos);
} // namespace TaskCpuBudget
