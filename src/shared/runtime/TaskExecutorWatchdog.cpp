// The executor's hang watchdog and its diagnostics: operation stack, submission counters and
// queue dump.

#include <algorithm>
#include <climits>
#include <vector>

#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/base/UtilsBasics.h"
#include "shared/runtime/TaskCpuBudget.h"
#include "shared/runtime/TaskExecutor.h"

namespace
{
    constexpr const char* TAG = "TE";
    const char* const SEPARATOR = "---------------------------------------------------------------";

} // namespace

std::atomic<bool> TaskExecutor::_trackOperations{false};

// The handler is copied into the watchdog thread when startWatchdog runs, so one set while the
// watchdog is running takes effect only at the next start. An empty handler leaves a hang with
// abortOnHang to PlatformAbort.
void TaskExecutor::setWatchdogAbortHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> guard(_watchdogLock);
    _watchdogAbortHandler = std::move(handler);
}

void TaskExecutor::setWatchdogTimings(const WatchdogTimings& timings)
{
    std::lock_guard<std::mutex> guard(_watchdogLock);
    _watchdogTimings = timings;
}

// A call while the watchdog runs returns without reading `settings`. Null keeps the settings
// already stored, and the corrections below are written back to that stored copy because `s` is a
// reference to it.
void TaskExecutor::startWatchdog(const ConfigurationObjects::WatchdogSettings* settings)
{
    std::lock_guard<std::mutex> guard(_watchdogLock);
    if (_watchdogRunning.load())
    {
        return;
    }
    if (settings != nullptr)
    {
        _watchdogSettings = *settings;
    }
    ConfigurationObjects::WatchdogSettings& s = _watchdogSettings;
    // The detection time is raised to its floor first, because the interval check below is derived
    // from it.
    s.hangDetectionMs = std::max(s.hangDetectionMs, _watchdogTimings.minHangDetectionMs);
    // In 64 bits: twice a detection time above 2^30 does not fit an int32.
    const int64_t twiceDetection = 2 * static_cast<int64_t>(s.hangDetectionMs);
    // The interval must exceed twice the detection time. With a detection of 5000 ms, an interval
    // of 8000 becomes 10000; an interval of exactly 10000 keeps its value but still logs the
    // warning. Past 2^30 the doubled value is capped at INT32_MAX.
    if (s.intervalMs <= twiceDetection)
    {
        s.intervalMs = static_cast<int32_t>(std::min<int64_t>(twiceDetection, INT32_MAX));
        TAVRIC_LOGW(TAG, "watchdog('%s') configured poorly, changing to interval of %dms with detection of %dms",
                    _name.c_str(), s.intervalMs, s.hangDetectionMs);
    }

    // Only a budget of zero is replaced, so one set earlier stays even when the detection time
    // differs.
    if (TaskCpuBudget::budgetMsOf(*this) == 0)
    {
        TaskCpuBudget::watch(*this, TaskCpuBudget::budgetMsFor(s.hangDetectionMs));
    }
    // The flag must be set before the thread exists: the thread's loop tests it first and would
    // end at once if it were still false. The reset drops a signal left over from an earlier stop,
    // which would cut the first wait short.
    _watchdogRunning.store(true);
    _watchdogSignal.reset();
    // The captures are copies, `s` included although it is a reference here, so the thread reads
    // its settings without _watchdogLock and later setter calls cannot change them under it.
    _watchdogThread = std::thread([this, s, timings = _watchdogTimings, abortHandler = _watchdogAbortHandler] {
        watchdogThread(s, timings, abortHandler);
    });
    // Owners test `enabled` before they start the watchdog, so a started one checks.
    _watchdogEnabled.store(true);
}

// The join happens with _watchdogLock held, so an abort handler must not call the setters,
// startWatchdog or stopWatchdog: it would wait for the lock while this waits for its thread. The
// exchange makes a repeated stop harmless.
void TaskExecutor::stopWatchdog()
{
    std::lock_guard<std::mutex> guard(_watchdogLock);
    _watchdogEnabled.store(false);
    if (_watchdogRunning.exchange(false))
    {
        _watchdogSignal.notify();
        _watchdogThread.join();
    }
}

// The thread keeps running and waking while disabled. It reads the flag once a round, after the
// interval wait, so a check already under way is still finished.
void TaskExecutor::enableWatchdog(bool enabled) { _watchdogEnabled.store(enabled); }

// Each round waits out the interval, submits a task that sets the heartbeat, then polls until the
// heartbeat shows or the detection time is used up. All waits are on _watchdogSignal, so
// stopWatchdog can end them early.
void TaskExecutor::watchdogThread(ConfigurationObjects::WatchdogSettings settings, WatchdogTimings timings,
                                  std::function<void()> abortHandler)
{
    // Twelve bytes of the name keep "-WD" within the kernel's fifteen.
    PlatformSetThreadName((_name.substr(0, 12) + "-WD").c_str());
    TAVRIC_LOGD(TAG, "starting watchdog('%s')", _name.c_str());

    while (_watchdogRunning.load())
    {
        // The clamp keeps a negative interval from turning into an enormous unsigned wait.
        _watchdogSignal.waitForMs(static_cast<uint64_t>(std::max(settings.intervalMs, 0)));
        if (!_watchdogRunning.load())
        {
            break;
        }
        if (!_watchdogEnabled.load())
        {
            TAVRIC_LOGW(TAG, "watchdog('%s') is currently disabled", _name.c_str());
            continue;
        }

        // Cleared before the submit: the other way round, a task that ran at once would have its
        // heartbeat erased and a healthy executor would be reported as hung.
        _watchdogHeartbeat.store(false);
        submit(
            "watchdogThread", [this] { _watchdogHeartbeat.store(true); }, kFront);
        const int64_t startedMs = Utils::getTickMs();
        while (_watchdogRunning.load() && !_watchdogHeartbeat.load())
        {
            // At a detection time of 5000 ms, 4999 ms elapsed polls again and 5000 reports.
            // `startedMs` is not renewed, so if the abort handler returns and the heartbeat is
            // still missing, the next pass reports and calls the handler again.
            if (Utils::getTickMs() - startedMs < settings.hangDetectionMs)
            {
                _watchdogSignal.waitForMs(static_cast<uint64_t>(timings.pollMs));
                continue;
            }
            reportHang();
            // The pause lets the report reach the log; stopping the watchdog cuts it short.
            _watchdogSignal.waitForMs(static_cast<uint64_t>(timings.reportPauseMs));
            // A stop during the pause must win over the abort below.
            if (!_watchdogRunning.load())
            {
                break;
            }
            // Without abort the round ends here. A hang that lasts is reported again after the
            // next interval, with a newly submitted heartbeat.
            if (!settings.abortOnHang)
            {
                break;
            }
            if (abortHandler)
            {
                abortHandler();
            }
            else
            {
                PlatformAbort();
            }
            _watchdogSignal.waitForMs(static_cast<uint64_t>(timings.pollMs));
        }
    }

    TAVRIC_LOGD(TAG, "watchdog('%s') stopped", _name.c_str());
}

// Runs on the watchdog thread while a task may be stuck, so it copies the state under each lock in
// turn and logs with neither held.
void TaskExecutor::reportHang()
{
    uint64_t depth;
    uint64_t ops;
    std::string activeName;
    {
        std::lock_guard<AdaptiveMutex> guard(_queueLock);
        depth = _stats.lowPriorityQueueDepth + _stats.normalPriorityQueueDepth;
        ops = _stats.opsExecuted;
        if (_currentLambda != nullptr)
        {
            // The name is copied as text because the task may end, and _currentLambda change, once
            // the lock is released.
            activeName = _currentLambda->name;
        }
    }
    const std::deque<const char*> operations = getOperations();
    if (!logLevelOn(ILogger::fatal))
    {
        return;
    }
    TAVRIC_LOGF(TAG, "watchdog('%s') detected hang - depth=%llu, ops=%llu, activeOpName='%s'!", _name.c_str(),
                static_cast<unsigned long long>(depth), static_cast<unsigned long long>(ops), activeName.c_str());
    for (const char* operation : operations)
    {
        // A null pointer must not reach %s, so it prints as "?".
        TAVRIC_LOGF(TAG, " --->:%s", operation != nullptr ? operation : "?");
    }
    if (operations.empty())
    {
        TAVRIC_LOGF(TAG, "%s", "    No operations on the stack");
    }
    TAVRIC_LOGF(TAG, "%s", SEPARATOR);
}

// The newest operation goes to the front, so a hang report lists the innermost first. Only the
// pointer is stored: the text must outlive its time on the stack and any copy that getOperations
// has handed out.
void TaskExecutor::pushOperation(const char* operation)
{
    std::lock_guard<std::mutex> guard(_operationsLock);
    _operations.push_front(operation);
}

void TaskExecutor::popOperation()
{
    std::lock_guard<std::mutex> guard(_operationsLock);
    // The stack may already be empty, for example when clearOperations ran between a push and its
    // pop.
    if (!_operations.empty())
    {
        _operations.pop_front();
    }
}

std::deque<const char*> TaskExecutor::getOperations()
{
    std::lock_guard<std::mutex> guard(_operationsLock);
    return _operations;
}

void TaskExecutor::clearOperations()
{
    std::lock_guard<std::mutex> guard(_operationsLock);
    _operations.clear();
}

void TaskExecutor::setCountFunctions(bool count)
{
    std::lock_guard<AdaptiveMutex> guard(_queueLock);
    _countFunctions = count;
}

// Called under _queueLock.
void TaskExecutor::addFunctionCounter(const char* name) { ++_functionCounts[name]; }

// The dumps copy under the queue lock and log without it, so no executor lock is held while the
// logger takes its own.
void TaskExecutor::dumpFunctionCounts()
{
    if (!logLevelOn(ILogger::info))
    {
        return;
    }
    // The copy is a sorted map, so the counts are listed by name rather than by frequency.
    std::map<std::string, uint64_t> counts;
    {
        std::lock_guard<AdaptiveMutex> guard(_queueLock);
        counts = _functionCounts;
    }
    TAVRIC_LOGI(TAG, "%s", SEPARATOR);
    TAVRIC_LOGI(TAG, "Dumping Function Counts: %s", _name.c_str());
    TAVRIC_LOGI(TAG, "%s", SEPARATOR);
    for (const auto& [name, count] : counts)
    {
        TAVRIC_LOGI(TAG, "    %32s: %llu", name.c_str(), static_cast<unsigned long long>(count));
    }
    TAVRIC_LOGI(TAG, "%s", SEPARATOR);
}

void TaskExecutor::dumpQueue()
{
    if (!logLevelOn(ILogger::info))
    {
        return;
    }
    std::string active = "(none)";
    std::vector<std::string> normalNames;
    std::vector<std::string> lowNames;
    {
        std::lock_guard<AdaptiveMutex> guard(_queueLock);
        if (_currentLambda != nullptr)
        {
            active = _currentLambda->name;
        }
        // The names become strings of their own here, since the queued tasks may have run and gone
        // by the time they are logged.
        _normalLane.forEach([&normalNames](const Lambda& lambda) { normalNames.emplace_back(lambda.name); });
        _lowLane.forEach([&lowNames](const Lambda& lambda) { lowNames.emplace_back(lambda.name); });
    }
    TAVRIC_LOGI(TAG, "%s", SEPARATOR);
    TAVRIC_LOGI(TAG, "Dumping Queue: %s", _name.c_str());
    TAVRIC_LOGI(TAG, "%s", SEPARATOR);
    TAVRIC_LOGI(TAG, "Active Lambda: %s", active.c_str());
    TAVRIC_LOGI(TAG, "%s", "Normal Priority Queue");
    for (const std::string& name : normalNames)
    {
        TAVRIC_LOGI(TAG, "    %s", name.c_str());
    }
    TAVRIC_LOGI(TAG, "%s", "Low Priority Queue");
    for (const std::string& name : lowNames)
    {
        TAVRIC_LOGI(TAG, "    %s", name.c_str());
    }
    TAVRIC_LOGI(TAG, "%s", SEPARATOR);
}

// The returned string is built before the guard is released, so it stays valid when the task ends.
// It is empty when no task is active.
std::string TaskExecutor::getNameOfActiveLambda()
{
    std::lock_guard<AdaptiveMutex> guard(_queueLock);
    return _currentLambda != nullptr ? _currentLambda->name : "";
}
