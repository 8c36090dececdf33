#include "shared/runtime/TaskExecutor.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/base/UtilsBasics.h"
#include "shared/runtime/TimerQueue.h"

namespace
{
    constexpr const char* TAG = "TE";
}

thread_local TaskExecutor* TaskExecutor::_tlsCurrent = nullptr;

TaskExecutor::TaskExecutor() = default;

TaskExecutor::~TaskExecutor() { stop(); }

void TaskExecutor::setName(const char* name) { _name = name ? name : ""; }

void TaskExecutor::setMaxQueue(size_t maxQueue)
{
    std::lock_guard<std::mutex> guard(_queueLock);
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
    _wakeSignal.reset();
    _startedSignal.reset();
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        _stats = Statistics();
        _execNanosSum = 0;
        _currentLambda = nullptr;
        _functionCounts.clear();
        _running.store(true, std::memory_order_release);
    }
    _dispatcherThread = std::thread([this] { dispatcher(); });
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
            std::lock_guard<std::mutex> guard(_queueLock);
            _running.store(false, std::memory_order_release);
        }
        _wakeSignal.notify();
        _dispatcherThread.join();
    }
    clear();

    std::unique_ptr<TimerQueue> timerQueue;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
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
    Lane discarded;
    std::deque<LambdaPtr> pooled;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        discarded.swap(_normalLane);
        for (LambdaPtr& lambda : _lowLane)
        {
            discarded.push_back(std::move(lambda));
        }
        _lowLane.clear();
        pooled.swap(_freeLambdas);
    }
    releaseDiscarded(discarded, false);
}

void TaskExecutor::reset()
{
    Lane discarded;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        discarded.swap(_lowLane);
        for (LambdaPtr& lambda : _normalLane)
        {
            discarded.push_back(std::move(lambda));
        }
        _normalLane.clear();
    }
    releaseDiscarded(discarded, true);
}

void TaskExecutor::cancelLambda(uint64_t cancelKey)
{
    Lane discarded;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        for (Lane* lane : {&_normalLane, &_lowLane})
        {
            for (auto it = lane->begin(); it != lane->end();)
            {
                if ((*it)->cancelKey == cancelKey)
                {
                    discarded.push_back(std::move(*it));
                    it = lane->erase(it);
                }
                else
                {
                    ++it;
                }
            }
        }
    }
    releaseDiscarded(discarded, true);
}

// Called without the queue lock: the function objects' captures may release objects whose
// destructors submit to this executor, and a released submitAndWait caller may return at once.
void TaskExecutor::releaseDiscarded(Lane& discarded, bool recycle)
{
    if (discarded.empty())
    {
        return;
    }
    for (LambdaPtr& lambda : discarded)
    {
        lambda->function = nullptr;
        if (TavricSemaphore* completion = lambda->completion)
        {
            lambda->completion = nullptr;
            completion->notify();
        }
    }
    if (!recycle)
    {
        discarded.clear();
        return;
    }
    std::lock_guard<std::mutex> guard(_queueLock);
    for (LambdaPtr& lambda : discarded)
    {
        returnToPool(std::move(lambda));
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

TaskExecutor::LambdaPtr TaskExecutor::createLambda(const char* name, Function fn, uint64_t cancelKey, int opsBucket)
{
    LambdaPtr lambda;
    if (!_freeLambdas.empty())
    {
        lambda = std::move(_freeLambdas.front());
        _freeLambdas.pop_front();
    }
    else
    {
        lambda = std::make_unique<Lambda>();
    }
    lambda->function = std::move(fn);
    lambda->name = name ? name : "?";
    lambda->cancelKey = cancelKey;
    lambda->opsBucket = opsBucket;
    lambda->completion = nullptr;
    return lambda;
}

// Records reach the pool with an empty function: captures are released as soon as an item has
// run or been discarded, not when its record is reused.
void TaskExecutor::returnToPool(LambdaPtr lambda)
{
    if (_freeLambdas.size() >= kMaxPooledLambdas)
    {
        return;
    }
    lambda->cancelKey = 0;
    lambda->completion = nullptr;
    lambda->name = nullptr;
    lambda->ownedName.clear();
    _freeLambdas.push_front(std::move(lambda));
}

bool TaskExecutor::submit(const char* name, Function fn, int flags, uint64_t cancelKey, int opsBucket)
{
    return submitItem(name, nullptr, fn, flags, cancelKey, opsBucket);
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

bool TaskExecutor::submitItem(const char* name, std::string* nameToOwn, Function& fn, int flags, uint64_t cancelKey,
                              int opsBucket)
{
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        bool result = false;
        Lane* admitted = admitLocked(flags, 0, result);
        if (admitted == nullptr)
        {
            return result;
        }
        Lane& lane = *admitted;
        LambdaPtr lambda = createLambda(name, std::move(fn), cancelKey, opsBucket);
        if (nameToOwn != nullptr)
        {
            lambda->ownedName.swap(*nameToOwn);
            lambda->name = lambda->ownedName.c_str();
        }
        if (_countFunctions)
        {
            addFunctionCounter(lambda->name);
        }
        if (flags & kFront)
        {
            lane.push_front(std::move(lambda));
        }
        else
        {
            lane.push_back(std::move(lambda));
        }
    }
    _wakeSignal.notify();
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

    TavricSemaphore done;
    std::string trailingName = std::string(name ? name : "unknown") + ".submitAndWait";
    Function notifyDone = [&done] { done.notify(); };
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        bool result = false;
        // Room for two records: the item and its trailing signal.
        Lane* admitted = admitLocked(flags, 1, result);
        if (admitted == nullptr)
        {
            return result;
        }
        Lane& lane = *admitted;
        lane.push_back(createLambda(name, std::move(fn), cancelKey, opsBucket));
        LambdaPtr trailing = createLambda(nullptr, std::move(notifyDone), cancelKey, opsBucket);
        trailing->ownedName.swap(trailingName);
        trailing->name = trailing->ownedName.c_str();
        trailing->completion = &done;
        if (_countFunctions)
        {
            addFunctionCounter(lane.back()->name);
            addFunctionCounter(trailing->name);
        }
        lane.push_back(std::move(trailing));
    }
    _wakeSignal.notify();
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
    TimerQueue::Handler handler = [this, ownName = std::string(name ? name : ""), fn = std::move(fn), flags, cancelKey,
                                   opsBucket](bool aborted) mutable {
        if (!aborted)
        {
            submitItem(ownName.c_str(), &ownName, fn, flags, cancelKey, opsBucket);
        }
    };
    constexpr uint64_t kMaxDelayMs = INT64_MAX / 2000000;
    const int64_t delay = static_cast<int64_t>(delayMs < kMaxDelayMs ? delayMs : kMaxDelayMs);

    std::lock_guard<std::mutex> guard(_queueLock);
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
    std::lock_guard<std::mutex> guard(_queueLock);
    _accepting = accepting;
}

bool TaskExecutor::isAcceptingTasks()
{
    std::lock_guard<std::mutex> guard(_queueLock);
    return _accepting;
}

void TaskExecutor::setSlowExecutionThresholdMs(int32_t thresholdMs)
{
    std::lock_guard<std::mutex> guard(_queueLock);
    _slowExecutionThresholdMs = thresholdMs > 0 ? static_cast<uint64_t>(thresholdMs) : 0;
}

bool TaskExecutor::isIdle()
{
    std::lock_guard<std::mutex> guard(_queueLock);
    return _currentLambda == nullptr && _normalLane.empty() && _lowLane.empty();
}

size_t TaskExecutor::getQueuedCount()
{
    std::lock_guard<std::mutex> guard(_queueLock);
    return _normalLane.size() + _lowLane.size();
}

TaskExecutor::Statistics TaskExecutor::getStatistics()
{
    std::lock_guard<std::mutex> guard(_queueLock);
    return _stats;
}

void TaskExecutor::allocateOpsBuckets(size_t count)
{
    std::lock_guard<std::mutex> guard(_queueLock);
    _opsBuckets = count > 0 ? std::make_unique<uint64_t[]>(count) : nullptr;
    _opsBucketCount = count;
}

uint64_t TaskExecutor::getOpsBucketCount(size_t bucket)
{
    std::lock_guard<std::mutex> guard(_queueLock);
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

TaskExecutor::LambdaPtr TaskExecutor::takeNext(int32_t& countdown)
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
        return nullptr;
    }
    LambdaPtr lambda = std::move(lane->front());
    lane->pop_front();
    return lambda;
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
    for (;;)
    {
        _wakeSignal.wait();
        std::unique_lock<std::mutex> guard(_queueLock);
        ++_stats.wakeUps;
        bool firstLook = true;
        // Bookkeeping of one item and the pick of the next share one hold of the lock.
        while (_running.load(std::memory_order_relaxed))
        {
            _stats.normalPriorityQueueDepth = _normalLane.size();
            _stats.lowPriorityQueueDepth = _lowLane.size();
            if (_stats.normalPriorityQueueDepth > _stats.normalPriorityQueueMaxDepth)
            {
                _stats.normalPriorityQueueMaxDepth = _stats.normalPriorityQueueDepth;
            }
            if (_stats.lowPriorityQueueDepth > _stats.lowPriorityQueueMaxDepth)
            {
                _stats.lowPriorityQueueMaxDepth = _stats.lowPriorityQueueDepth;
            }
            LambdaPtr lambda = takeNext(countdown);
            if (!lambda)
            {
                if (firstLook)
                {
                    ++_stats.spuriousWakeups;
                }
                break;
            }
            firstLook = false;
            ++_stats.opsExecuted;
            if (lambda->opsBucket >= 0 && static_cast<size_t>(lambda->opsBucket) < _opsBucketCount)
            {
                ++_opsBuckets[lambda->opsBucket];
            }
            _currentLambda = lambda.get();
            guard.unlock();

            const uint64_t began = Utils::getTickNanos();
            lambda->function();
            const uint64_t elapsed = Utils::getTickNanos() - began;
            lambda->function = nullptr;

            guard.lock();
            if (_stats.opsExecuted == 1 || elapsed < _stats.minExecNanos)
            {
                _stats.minExecNanos = elapsed;
            }
            if (elapsed > _stats.maxExecNanos)
            {
                _stats.maxExecNanos = elapsed;
            }
            _execNanosSum += elapsed;
            _stats.avgExecNanos = _execNanosSum / _stats.opsExecuted;

            const uint64_t elapsedMs = elapsed / 1000000;
            const uint64_t thresholdMs = _slowExecutionThresholdMs;
            const bool slow = thresholdMs != 0 && elapsedMs >= thresholdMs;
            std::string slowName;
            if (slow)
            {
                slowName = lambda->name;
            }
            _currentLambda = nullptr;
            returnToPool(std::move(lambda));
            if (slow)
            {
                // Logged without the queue lock: the logger takes locks of its own.
                guard.unlock();
                TAVRIC_LOGW(TAG, "execution of '%s' for %llums exceeded slow execution threshold of %llums by %llums",
                            slowName.c_str(), static_cast<unsigned long long>(elapsedMs),
                            static_cast<unsigned long long>(thresholdMs),
                            static_cast<unsigned long long>(elapsedMs - thresholdMs));
                guard.lock();
            }
        }
        if (!_running.load(std::memory_order_relaxed))
        {
            break;
        }
    }
    _tlsCurrent = nullptr;
}
