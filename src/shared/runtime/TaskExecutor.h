#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configuration/policy/WatchdogSettings.h"
#include "shared/base/MoveOnlyFunction.h"
#include "shared/runtime/AdaptiveMutex.h"
#include "shared/runtime/RingQueue.h"
#include "shared/runtime/SlowTaskWarnings.h"
#include "shared/runtime/TavricSemaphore.h"

class TimerQueue;

// A named serial work queue: one dispatcher thread runs named items one at a time from a
// normal lane and a low-priority lane. State owned by a component is changed only by items of
// its own executor, so it needs no lock of its own (see TAVRIC_DCHECK_ON_QUEUE below).
class TaskExecutor
{
public:
    // A task owns its callable and is moved, never copied. Captures of up to kInlineTaskBytes stay
    // inside its record, so queueing one allocates nothing, and the record fills one cache line:
    // in a burst the dispatcher reads each record the submitter has just written, and every byte
    // of it crosses between their caches. Larger captures go to the heap.
    static constexpr size_t kInlineTaskBytes = 40;
    using Function = MoveOnlyFunction<void(), kInlineTaskBytes>;

    // Submission flags (bits).
    static constexpr int kLowPriority = 1; // low lane, else the normal lane
    static constexpr int kBounded = 2;     // refused when the lane holds the maximum depth
    static constexpr int kFront = 4;       // at the front of the lane, else at the back

    using _DispatchThreadPriority_t = int32_t;
    static constexpr _DispatchThreadPriority_t dtpNormal = 0;
    static constexpr _DispatchThreadPriority_t dtpElevated = 1; // same effect as normal here
    static constexpr _DispatchThreadPriority_t dtpHighest = 3;

    static constexpr size_t kDefaultMaxQueue = 512;
    static constexpr int32_t kDefaultNormalPerLow = 50;

    // Read together under the queue lock through getStatistics().
    struct Statistics
    {
        uint64_t lowPriorityQueueDepth = 0;
        uint64_t lowPriorityQueueMaxDepth = 0;
        uint64_t normalPriorityQueueDepth = 0;
        uint64_t normalPriorityQueueMaxDepth = 0;
        uint64_t wakeUps = 0;
        uint64_t spuriousWakeups = 0;
        uint64_t lowPriorityQueueFailures = 0;
        uint64_t normalPriorityQueueFailures = 0;
        uint64_t opsExecuted = 0;
        uint64_t minExecNanos = 0;
        uint64_t maxExecNanos = 0;
        uint64_t avgExecNanos = 0;
    };

    // The record of one queued item. What only some items need lives in their function: the
    // trailing item of submitAndWait releases its waiter when it runs or is discarded, and an item
    // counted in an ops bucket counts itself as it runs.
    struct alignas(64) Lambda
    {
        Function function;
        // The caller's text, or one kept for the life of the process (TaskNames).
        const char* name = nullptr;
        uint64_t cancelKey = 0;
    };

    TaskExecutor();
    virtual ~TaskExecutor();

    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;

    // Set by the owner before start; names the dispatcher and timer threads.
    void setName(const char* name);
    const std::string& getName() const { return _name; }
    // Depth limit of a bounded submission, per lane; 0 = no limit. Set before use.
    void setMaxQueue(size_t maxQueue);

    void start(_DispatchThreadPriority_t priority = dtpNormal);
    void stop();
    void restart();
    void clear();
    void reset();
    bool isRunning() const { return _running.load(std::memory_order_acquire); }

    bool submit(const char* name, Function fn, int flags = 0, uint64_t cancelKey = 0, int opsBucket = -1);
    bool submitAndWait(const char* name, Function fn, int flags = 0, uint64_t cancelKey = 0, int opsBucket = -1);
    bool submitDelayed(const char* name, uint64_t delayMs, Function fn, int flags = 0, uint64_t cancelKey = 0,
                       int opsBucket = -1);
    void cancelLambda(uint64_t cancelKey);

    // While not accepting, new submissions are dropped and reported as queued.
    void setAcceptingTasks(bool accepting);
    bool isAcceptingTasks();
    // Items that run at least this long are logged; 0 (or below) switches the warning off.
    void setSlowExecutionThresholdMs(int32_t thresholdMs);
    // Nothing running and both lanes empty.
    bool isIdle();
    // Items waiting in both lanes.
    size_t getQueuedCount();

    Statistics getStatistics();
    void allocateOpsBuckets(size_t count);
    uint64_t getOpsBucketCount(size_t bucket);

    // Hang watchdog: a "-WD" thread queues a heartbeat at the front of the normal lane every
    // interval and reports a hang (then aborts, when asked) if it does not run in time.
    // Null settings keep the current copy; a running watchdog ignores the call.
    void startWatchdog(const ConfigurationObjects::WatchdogSettings* settings);
    void stopWatchdog();
    // Switches the checks without stopping the thread.
    void enableWatchdog(bool enabled);
    bool isWatchdogEnabled() const { return _watchdogEnabled.load(std::memory_order_relaxed); }
    // Called on a hang when abortOnHang is set; PlatformAbort when none is given. Set before
    // startWatchdog.
    void setWatchdogAbortHandler(std::function<void()> handler);

    // Fixed times of the watchdog; tests shorten them. Set before startWatchdog.
    struct WatchdogTimings
    {
        int32_t minHangDetectionMs = 2000;
        int32_t reportPauseMs = 2000;
        int32_t pollMs = 100;
    };
    void setWatchdogTimings(const WatchdogTimings& timings);

    // Operation stack, listed by the hang report (most recent first). Labels are static texts.
    void pushOperation(const char* operation);
    void popOperation();
    std::deque<const char*> getOperations();
    void clearOperations();

    // Submission counts by name, kept while switched on.
    void setCountFunctions(bool count);
    void dumpFunctionCounts();
    void dumpQueue();
    std::string getNameOfActiveLambda();

    // Set at library start-up from TAVRIC_TRACK_TE_OPERATIONS.
    static std::atomic<bool> _trackOperations;

    // The executor whose dispatcher runs on the calling thread, or null.
    static TaskExecutor* current() { return _tlsCurrent; }
    bool isCurrent() const { return _tlsCurrent == this; }

    // Ends the process with a message when the calling thread is not the executor's dispatcher.
    static void checkOnQueue(const TaskExecutor* executor, const char* file, int line);
    // Ends the process with the message of a failed queue check: the place, the queue the caller
    // must run on and the one it runs on.
    [[noreturn]] static void failQueueCheck(const char* file, int line, const char* expectedQueue);
    static void checkOnQueue(const TaskExecutor& executor, const char* file, int line)
    {
        checkOnQueue(&executor, file, line);
    }

private:
    // Records travel by value through the lanes' circular buffers, so a queued task allocates
    // nothing; the running one lives on the dispatcher's stack.
    using Lane = RingQueue<Lambda>;

    bool refuseWhenStopped(int flags);
    Lambda makeLambda(const char* name, Function& fn, uint64_t cancelKey, int opsBucket);
    void countInOpsBucket(int opsBucket);
    static void releaseDiscarded(std::vector<Lambda>& discarded);
    bool takeNext(int32_t& countdown, Lambda& next);
    void dispatcher();
    // Runs queued items until both lanes are empty or the executor stops; entered and left
    // holding the queue lock.
    void drain(std::unique_lock<AdaptiveMutex>& guard, int32_t& countdown);
    // Runs the item's function; what it throws is logged with its name and goes no further.
    void runGuarded(Lambda& lambda);
    // Under the queue lock, after an item.
    void recordExecution(uint64_t elapsedNanos);
    bool laneAtLimit(const Lane& lane, size_t reserve) const;
    // Under _queueLock: the lane a submission goes to, or null when it goes nowhere, with the
    // caller's result in `result` (false refused, true dropped while not accepting).
    Lane* admitLocked(int flags, size_t reserve, bool& result);
    void countFailure(int flags);
    void addFunctionCounter(const char* name);
    void watchdogThread(ConfigurationObjects::WatchdogSettings settings, WatchdogTimings timings,
                        std::function<void()> abortHandler);
    void reportHang();

    _DispatchThreadPriority_t _dispatchPriority = dtpNormal;

    ConfigurationObjects::WatchdogSettings _watchdogSettings;
    std::atomic<bool> _watchdogEnabled{true}; // shared with the watchdog thread; the copy's field is not
    std::atomic<bool> _watchdogRunning{false};
    std::atomic<bool> _watchdogHeartbeat{false};
    std::thread _watchdogThread;
    TavricSemaphore _watchdogSignal;
    std::mutex _watchdogLock; // serialises start and stop of the watchdog and guards its options
    WatchdogTimings _watchdogTimings;
    std::function<void()> _watchdogAbortHandler;

    std::atomic<bool> _running{false};
    std::mutex _lifecycleLock; // serialises start and stop
    AdaptiveMutex _queueLock;
    Statistics _stats;
    uint64_t _execNanosSum = 0;
    std::unique_ptr<uint64_t[]> _opsBuckets;
    size_t _opsBucketCount = 0;
    Lane _normalLane;
    Lane _lowLane;
    std::thread _dispatcherThread;
    // Notified only when a submission finds the dispatcher asleep (or about to sleep), after
    // the queue lock is released.
    TavricSemaphore _wakeSignal;
    bool _dispatcherSleeping = false;
    TavricSemaphore _startedSignal;
    size_t _maxQueue = kDefaultMaxQueue;
    std::string _name;
    bool _accepting = true;
    Lambda* _currentLambda = nullptr;
    int32_t _normalPerLow = kDefaultNormalPerLow;
    uint64_t _slowExecutionThresholdMs = 0;
    SlowTaskWarnings _slowTaskWarnings; // the dispatcher's alone
    std::unique_ptr<TimerQueue> _timerQueue;
    bool _countFunctions = false;
    std::map<std::string, uint64_t> _functionCounts;
    std::mutex _operationsLock;
    std::deque<const char*> _operations;

    static thread_local TaskExecutor* _tlsCurrent;
};

// Pushes the source position on the current executor's operation stack for the enclosing scope,
// while operation tracking is on.
class TaskExecutorOperationScope
{
public:
    explicit TaskExecutorOperationScope(const char* label)
        : _executor(TaskExecutor::_trackOperations.load(std::memory_order_relaxed) ? TaskExecutor::current() : nullptr)
    {
        if (_executor != nullptr)
        {
            _executor->pushOperation(label);
        }
    }
    ~TaskExecutorOperationScope()
    {
        if (_executor != nullptr)
        {
            _executor->popOperation();
        }
    }
    TaskExecutorOperationScope(const TaskExecutorOperationScope&) = delete;
    TaskExecutorOperationScope& operator=(const TaskExecutorOperationScope&) = delete;

private:
    TaskExecutor* _executor;
};

#define TAVRIC_TE_STRINGIFY_(x) #x
#define TAVRIC_TE_STRINGIFY(x) TAVRIC_TE_STRINGIFY_(x)
#define TAVRIC_TE_OPERATION_SCOPE()                                                                                    \
    TaskExecutorOperationScope tavricOperationScope_(__FILE__ ":" TAVRIC_TE_STRINGIFY(__LINE__))

// Asserts in debug builds that the caller runs on the executor's dispatcher thread, so state
// owned by a queue is touched only on that queue. Compiled out with NDEBUG.
#ifdef NDEBUG
#define TAVRIC_DCHECK_ON_QUEUE(executor) ((void)0)
#else
#define TAVRIC_DCHECK_ON_QUEUE(executor) TaskExecutor::checkOnQueue((executor), __FILE__, __LINE__)
#endif
