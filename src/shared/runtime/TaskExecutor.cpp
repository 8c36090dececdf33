#include "shared/runtime/TaskExecutor.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "shared/base/CycleClock.h"
#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/base/UtilsBasics.h"
#include "shared/crypto/CryptoThreadEnd.h"
#include "shared/runtime/TaskCpuBudget.h"
#include "shared/runtime/TaskNames.h"
#include "shared/runtime/TimerQueue.h"

namespace
{
    constexpr const char* TAG = "TE";
}

thread_local TaskExecutor* TaskExecutor::_tlsCurrent = nullptr;

static_assert(sizeof(TaskExecutor::Lambda) == 64, "a queued task's record fills one cache line");

namespace
{
    // The trailing item of submitAndWait: releases the waiter when it runs, and when it is
    // discarded without running (a stop, clear or cancel), since destroying it does the same.
    class CompletionSignal
    {
    public:
        explicit CompletionSignal(TavricSemaphore* done) : _done(done) {}
        CompletionSignal(CompletionSignal&& other) noexcept : _done(std::exchange(other._done, nullptr)) {}
        CompletionSignal& operator=(CompletionSignal&&) = delete;
        ~CompletionSignal() { signal(); }

        void operator()() { signal(); }

    private:
        // Once only: the waiter may return, and its semaphore go, as soon as it is signalled.
        void signal()
        {
            if (TavricSemaphore* done = std::exchange(_done, nullptr))
            {
                done->notify();
            }
        }

        TavricSemaphore* _done;
    };
} // namespace

TaskExecutor::TaskExecutor() = default;

TaskExecutor::~TaskExecutor()
{
    stop();
    TaskCpuBudget::forget(this);
}

void TaskExecutor::setName(const char* name) { _name = name ? name : ""; }

void TaskExecutor::setMaxQueue(size_t maxQueue)
{
    std::lock_guard<AdaptiveMutex> guard(_queueLock);
    _maxQueue = maxQueue;
}

void TaskExecutor::start(_DispatchThreadPriority_t priority)
{
    if (isRunning())
    {
        return;
    }
    std::lock_guard<std::mutex> lifecycle(_lifecycleLock);
    if (isRunning())
    {
        return;
    }
    _dispatchPriority = priority;
    // Here rather than on the dispatcher, which would hold its first item for the calibration.
    CycleClock::calibrate();
    _wakeSignal.reset();
    _startedSignal.reset();
    {
        std::lock_guard<AdaptiveMutex> guard(_queueLock);
        // Until its first wait the dispatcher counts as asleep, so the first submission wakes it.
        _dispatcherSleeping = true;
        _stats = Statistics();
        _execNanosSum = 0;
        _currentLambda = nullptr;
        _functionCounts.clear();
        _running.store(true, std::memory_order_release);
    }
    _dispatcherThread = std::thread([this] {
        const CryptoThreadEnd cryptoThreadEnd;
        dispatcher();
    });
    _startedSignal.wait();
}

void TaskExecutor::stop()
{
    if (isCurrent())
    {
        // Joining our own thread would end the process; the owner stops us from elsewhere.
        TAVRIC_LOGE(TAG, "stop of '%s' refused on its own dispatcher thread", _name.c_str());
        return;
    }
    stopWatchdog();
    std::lock_guard<std::mutex> lifecycle(_lifecycleLock);
    if (_dispatcherThread.joinable())
    {
        {
            // Cleared under the lock so that no submission can queue behind the final clear().
            std::lock_guard<AdaptiveMutex> guard(_queueLock);
            _running.store(false, std::memory_order_release);
        }
        _wakeSignal.notify();
        _dispatcherThread.join();
    }
    clear();

    std::unique_ptr<TimerQueue> timerQueue;
    {
        std::lock_guard<AdaptiveMutex> guard(_queueLock);
        timerQueue = std::move(_timerQueue);
    }
    // Destroyed without the lock: its thread may be inside a due entry's submit().
    timerQueue.reset();
}

void TaskExecutor::restart()
{
    stop();
    start(_dispatchPriority);
}

void TaskExecutor::clear()
{
    std::vector<Lambda> discarded;
    {
        std::lock_guard<AdaptiveMutex> guard(_queueLock);
        _normalLane.takeAll(discarded);
        _lowLane.takeAll(discarded);
    }
    releaseDiscarded(discarded);
}

void TaskExecutor::reset()
{
    std::vector<Lambda> discarded;
    {
        std::lock_guard<AdaptiveMutex> guard(_queueLock);
        _lowLane.takeAll(discarded);
        _normalLane.takeAll(discarded);
    }
    releaseDiscarded(discarded);
}

void TaskExecutor::cancelLambda(uint64_t cancelKey)
{
    std::vector<Lambda> discarded;
    {
        std::lock_guard<AdaptiveMutex> guard(_queueLock);
        const auto carriesKey = [cancelKey](const Lambda& lambda) { return lambda.cancelKey == cancelKey; };
        _normalLane.removeIf(carriesKey, discarded);
        _lowLane.removeIf(carriesKey, discarded);
    }
    releaseDiscarded(discarded);
}

// Called without the queue lock: the function objects' captures may release objects whose
// destructors submit to this executor, and a released submitAndWait caller may return at once.
void TaskExecutor::releaseDiscarded(std::vector<Lambda>& discarded)
{
    for (Lambda& lambda : discarded)
    {
        lambda.function = nullptr;
    }
}

void TaskExecutor::countFailure(int flags)
{
    if (flags & kLowPriority)
    {
        ++_stats.lowPriorityQueueFailures;
    }
    else
    {
        ++_stats.normalPriorityQueueFailures;
    }
}

bool TaskExecutor::laneAtLimit(const Lane& lane, size_t reserve) const
{
    return _maxQueue != 0 && lane.size() + reserve >= _maxQueue;
}

TaskExecutor::Lambda TaskExecutor::makeLambda(const char* name, Function& fn, uint64_t cancelKey, int opsBucket)
{
    if (opsBucket >= 0)
    {
        return Lambda{[this, opsBucket, counted = std::move(fn)]() mutable {
                          countInOpsBucket(opsBucket);
                          counted();
                      },
                      name ? name : "?", cancelKey};
    }
    return Lambda{std::move(fn), name ? name : "?", cancelKey};
}

void TaskExecutor::countInOpsBucket(int opsBucket)
{
    std::lock_guard<AdaptiveMutex> guard(_queueLock);
    if (static_cast<size_t>(opsBucket) < _opsBucketCount)
    {
        ++_opsBuckets[opsBucket];
    }
}

TaskExecutor::Lane* TaskExecutor::admitLocked(int flags, size_t reserve, bool& result)
{
    if (!_running.load(std::memory_order_relaxed))
    {
        countFailure(flags);
        result = false;
        return nullptr;
    }
    if (!_accepting)
    {
        result = true;
        return nullptr;
    }
    Lane& lane = (flags & kLowPriority) ? _lowLane : _normalLane;
    if ((flags & kBounded) && laneAtLimit(lane, reserve))
    {
        countFailure(flags);
        result = false;
        return nullptr;
    }
    return &lane;
}

bool TaskExecutor::submit(const char* name, Function fn, int flags, uint64_t cancelKey, int opsBucket)
{
    // Built before the lock, and destroyed after it when refused: the lock covers only the queue.
    Lambda lambda = makeLambda(name, fn, cancelKey, opsBucket);
    bool wake = false;
    {
        std::lock_guard<AdaptiveMutex> guard(_queueLock);
        bool result = false;
        Lane* admitted = admitLocked(flags, 0, result);
        if (admitted == nullptr)
        {
            return result;
        }
        if (_countFunctions)
        {
            addFunctionCounter(lambda.name);
        }
        if (flags & kFront)
        {
            admitted->pushFront(std::move(lambda));
        }
        else
        {
            admitted->pushBack(std::move(lambda));
        }
        wake = std::exchange(_dispatcherSleeping, false);
    }
    if (wake)
    {
        _wakeSignal.notify();
    }
    return true;
}

bool TaskExecutor::submitAndWait(const char* name, Function fn, int flags, uint64_t cancelKey, int opsBucket)
{
    if (isCurrent())
    {
        // The trailing item could never run while we wait for it.
        TAVRIC_LOGE(TAG, "submitAndWait of '%s' refused on the dispatcher thread of '%s'", name ? name : "?",
                    _name.c_str());
        return false;
    }

    // Declared first, so that it outlives the trailing item whichever way this returns.
    TavricSemaphore done;
    Lambda item = makeLambda(name, fn, cancelKey, opsBucket);
    Function notifyDone = CompletionSignal(&done);
    Lambda trailing = makeLambda(TaskNames::trailingOf(name), notifyDone, cancelKey, opsBucket);
    bool wake = false;
    {
        std::lock_guard<AdaptiveMutex> guard(_queueLock);
        bool result = false;
        // Room for two records: the item and its trailing signal.
        Lane* admitted = admitLocked(flags, 1, result);
        if (admitted == nullptr)
        {
            return result;
        }
        Lane& lane = *admitted;
        if (_countFunctions)
        {
            addFunctionCounter(item.name);
            addFunctionCounter(trailing.name);
        }
        lane.pushBack(std::move(item));
        lane.pushBack(std::move(trailing));
        wake = std::exchange(_dispatcherSleeping, false);
    }
    if (wake)
    {
        _wakeSignal.notify();
    }
    done.wait();
    return true;
}

bool TaskExecutor::submitDelayed(const char* name, uint64_t delayMs, Function fn, int flags, uint64_t cancelKey,
                                 int opsBucket)
{
    if (!isRunning())
    {
        return false;
    }
    // The caller's text may be gone when the entry falls due.
    TimerQueue::Handler handler = [this, keptName = TaskNames::keep(name), fn = std::move(fn), flags, cancelKey,
                                   opsBucket](bool aborted) mutable {
        if (!aborted)
        {
            submit(keptName, std::move(fn), flags, cancelKey, opsBucket);
        }
    };
    constexpr uint64_t kMaxDelayMs = INT64_MAX / 2000000;
    const int64_t delay = static_cast<int64_t>(delayMs < kMaxDelayMs ? delayMs : kMaxDelayMs);

    std::lock_guard<AdaptiveMutex> guard(_queueLock);
    if (!_accepting)
    {
        return true;
    }
    // Checked again under the lock: stop() detaches the timer queue under it.
    if (!_running.load(std::memory_order_relaxed))
    {
        return false;
    }
    if (!_timerQueue)
    {
        _timerQueue = std::make_unique<TimerQueue>(_name.c_str());
    }
    _timerQueue->add(delay, std::move(handler));
    return true;
}

void TaskExecutor::setAcceptingTasks(bool accepting)
{
    std::lock_guard<AdaptiveMutex> guard(_queueLock);
    _accepting = accepting;
}

bool TaskExecutor::isAcceptingTasks()
{
    std::lock_guard<AdaptiveMutex> guard(_queueLock);
    return _accepting;
}

void TaskExecutor::setSlowExecutionThresholdMs(int32_t thresholdMs)
{
    std::lock_guard<AdaptiveMutex> guard(_queueLock);
    _slowExecutionThresholdMs = thresholdMs > 0 ? static_cast<uint64_t>(thresholdMs) : 0;
}

bool TaskExecutor::isIdle()
{
    std::lock_guard<AdaptiveMutex> guard(_queueLock);
    return _currentLambda == nullptr && _normalLane.empty() && _lowLane.empty();
}

size_t TaskExecutor::getQueuedCount()
{
    std::lock_guard<AdaptiveMutex> guard(_queueLock);
    return _normalLane.size() + _lowLane.size();
}

TaskExecutor::Statistics TaskExecutor::getStatistics()
{
    std::lock_guard<AdaptiveMutex> guard(_queueLock);
    Statistics stats = _stats;
    // Divided here rather than after every item.
    stats.avgExecNanos = stats.opsExecuted != 0 ? _execNanosSum / stats.opsExecuted : 0;
    return stats;
}

void TaskExecutor::allocateOpsBuckets(size_t count)
{
    std::lock_guard<AdaptiveMutex> guard(_queueLock);
    _opsBuckets = count > 0 ? std::make_unique<uint64_t[]>(count) : nullptr;
    _opsBucketCount = count;
}

uint64_t TaskExecutor::getOpsBucketCount(size_t bucket)
{
    std::lock_guard<AdaptiveMutex> guard(_queueLock);
    return bucket < _opsBucketCount ? _opsBuckets[bucket] : 0;
}

void TaskExecutor::checkOnQueue(const TaskExecutor* executor, const char* file, int line)
{
    if (executor != nullptr && _tlsCurrent == executor)
    {
        return;
    }
    failQueueCheck(file, line, executor ? executor->_name.c_str() : "(null)");
}

void TaskExecutor::failQueueCheck(const char* file, int line, const char* expectedQueue)
{
    std::fprintf(stderr, "%s:%d: must run on the queue '%s' but runs on '%s'\n", file, line, expectedQueue,
                 _tlsCurrent ? _tlsCurrent->_name.c_str() : "(none)");
    std::abort();
}

bool TaskExecutor::takeNext(int32_t& countdown, Lambda& next)
{
    Lane* lane = nullptr;
    if (!_normalLane.empty() && !_lowLane.empty())
    {
        if (countdown > 0)
        {
            lane = &_normalLane;
            --countdown;
        }
        else
        {
            lane = &_lowLane;
            countdown = _normalPerLow;
        }
    }
    else if (!_normalLane.empty())
    {
        lane = &_normalLane;
        if (countdown > 0)
        {
            --countdown;
        }
    }
    else if (!_lowLane.empty())
    {
        lane = &_lowLane;
        countdown = _normalPerLow;
    }
    if (lane == nullptr)
    {
        return false;
    }
    lane->popFrontInto(next);
    return true;
}

void TaskExecutor::dispatcher()
{
    PlatformSetThreadName(_name.c_str());
    if (_dispatchPriority == dtpHighest)
    {
        Utils::moveCurrentThreadToHighestPriority();
    }
    _tlsCurrent = this;
    _startedSignal.notify();

    int32_t countdown = _normalPerLow;
    std::unique_lock<AdaptiveMutex> guard(_queueLock);
    for (;;)
    {
        // Asleep from here until a submission clears the flag and notifies, so a submission
        // while the lanes are being drained wakes nobody.
        _dispatcherSleeping = true;
        guard.unlock();
        _wakeSignal.wait();
        guard.lock();
        _dispatcherSleeping = false;
        ++_stats.wakeUps;
        if (!_running.load(std::memory_order_relaxed))
        {
            break;
        }
        drain(guard, countdown);
        if (!_running.load(std::memory_order_relaxed))
        {
            break;
        }
    }
    guard.unlock();
    _tlsCurrent = nullptr;
}

void TaskExecutor::drain(std::unique_lock<AdaptiveMutex>& guard, int32_t& countdown)
{
    bool firstLook = true;
#ifndef NDEBUG
    // One read of the thread's user CPU time per task (a system call, about 2 us), only on watched
    // queues and only in debug builds: a task's start is the end of the one before it.
    const uint64_t cpuBudgetNanos = TaskCpuBudget::budgetNanosOf(this);
    uint64_t cpuMark = cpuBudgetNanos != 0 ? TaskCpuBudget::threadUserCpuNanos() : 0;
#endif
    // One clock read per item: an item's start is the end of the one before it.
    uint64_t began = CycleClock::now();
    Lambda lambda;
    while (_running.load(std::memory_order_relaxed))
    {
        _stats.normalPriorityQueueDepth = _normalLane.size();
        _stats.lowPriorityQueueDepth = _lowLane.size();
        _stats.normalPriorityQueueMaxDepth =
            std::max(_stats.normalPriorityQueueMaxDepth, _stats.normalPriorityQueueDepth);
        _stats.lowPriorityQueueMaxDepth = std::max(_stats.lowPriorityQueueMaxDepth, _stats.lowPriorityQueueDepth);
        if (!takeNext(countdown, lambda))
        {
            if (firstLook)
            {
                ++_stats.spuriousWakeups;
            }
            return;
        }
        firstLook = false;
        ++_stats.opsExecuted;
        _currentLambda = &lambda;
        guard.unlock();

        runGuarded(lambda);
        // Captures are released here, without the lock: their destructors may submit.
        lambda.function = nullptr;
#ifndef NDEBUG
        if (cpuBudgetNanos != 0)
        {
            const uint64_t cpuNow = TaskCpuBudget::threadUserCpuNanos();
            const uint64_t cpuUsed = cpuNow - cpuMark;
            cpuMark = cpuNow;
            if (cpuUsed > cpuBudgetNanos)
            {
                TaskCpuBudget::fail(_name.c_str(), lambda.name, cpuUsed, cpuBudgetNanos);
            }
        }
#endif
        const uint64_t ended = CycleClock::now();
        // A thread moved between CPUs may read a counter a little behind the one it left.
        const uint64_t elapsed = ended > began ? CycleClock::toNanos(ended - began) : 0;
        began = ended;

        guard.lock();
        const uint64_t thresholdMs = _slowExecutionThresholdMs;
        recordExecution(elapsed);
        if (thresholdMs != 0 && elapsed / 1000000 >= thresholdMs)
        {
            // Logged without the queue lock: the logger takes locks of its own.
            guard.unlock();
            _slowTaskWarnings.warn(lambda.name, elapsed, thresholdMs, static_cast<uint64_t>(Utils::getTickMs()));
            guard.lock();
            began = CycleClock::now();
        }
    }
}

void TaskExecutor::runGuarded(Lambda& lambda)
{
    // Tasks must not throw; one that does is logged and the queue goes on, so a fault that
    // outside input reaches costs that task alone rather than the whole process.
    try
    {
        lambda.function();
    }
    catch (const std::exception& thrown)
    {
        TAVRIC_LOGE(TAG, "task '%s' of '%s' threw: %s", lambda.name, _name.c_str(), thrown.what());
    }
    catch (...)
    {
        TAVRIC_LOGE(TAG, "task '%s' of '%s' threw something that is not a std::exception", lambda.name, _name.c_str());
    }
}

void TaskExecutor::recordExecution(uint64_t elapsedNanos)
{
    if (_stats.opsExecuted == 1 || elapsedNanos < _stats.minExecNanos)
    {
        _stats.minExecNanos = elapsedNanos;
    }
    _stats.maxExecNanos = std::max(_stats.maxExecNanos, elapsedNanos);
    _execNanosSum += elapsedNanos;
    _currentLambda = nullptr;
}
