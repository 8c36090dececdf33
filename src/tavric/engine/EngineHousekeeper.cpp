/*
 * Runs the engine's periodic upkeep, writes its status report and arms the watchdogs of its two
 * queues. A repeating timer only queues a pass; the pass itself runs on the main queue, where it
 * walks through discovery, audio, groups, relay links, timelines, database and pools. Steps that
 * need a slower pace compare the pass's time with a timestamp of their own. The status report is
 * built on the main queue, written by the disk writer and may then start a command on the "slowIo"
 * queue. Two shared flags, one for the write and one for the command, keep either from piling up,
 * so every path that takes a flag has to give it back.
 */
#include <nlohmann/json.hpp>

#include <cstdio>

#include "shared/base/BuildFacts.h"
#include "shared/base/Logger.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/runtime/TaskCpuBudget.h"
#include "shared/util/UtilsFiles.h"
#include "tavric/engine/Engine.h"

namespace
{
    constexpr const char* TAG = "Engine";
    // The fixed hang detection time of the "slowIo" watchdog.
    constexpr int32_t kSlowIoHangDetectionMs = 60000;
    // Far below the hang detection time of "slowIo", on which the command runs.
    constexpr uint64_t kStatusReportCommandTimeoutMs = 15000;

    // Takes the common pool interface, so packet pools and buffer pools report under the same
    // keys.
    nlohmann::json poolJson(IPoolBase& pool)
    {
        IPoolBase::_tagPoolStats s;
        pool.getStats(&s);
        return {{"maxPooledBytes", s.maxPooledBytes},
                {"maxActiveObjects", s.maxActiveObjects},
                {"allocations", s.allocations},
                {"releases", s.releases},
                {"cacheHits", s.cacheHits},
                {"cacheMisses", s.cacheMisses},
                {"allocationDenials", s.allocationDenials},
                {"pooledObjects", s.pooledObjects},
                {"pooledBytes", s.pooledBytes},
                {"activeObjects", s.activeObjects},
                {"hitPercentage", s.hitPercentage},
                {"missPercentage", s.missPercentage},
                {"denialPercentage", s.denialPercentage}};
    }

    // Mode "w" replaces the previous report, so the file holds one report and not a history. A
    // false return keeps the caller from launching the command.
    bool writeStatusReport(const std::string& fileName, const std::string& text)
    {
        std::FILE* file = std::fopen(fileName.c_str(), "w");
        if (file == nullptr)
        {
            TAVRIC_LOGE(TAG, "failed to write status report to '%s'", fileName.c_str());
            return false;
        }
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        return true;
    }

    // Brackets one housekeeping step so a hang report names it.
    class TrackedStep
    {
    public:
        // The executor is looked up once and kept, so the destructor pops from the one that was
        // pushed to, even if tracking is switched during the step.
        explicit TrackedStep(const char* label)
            : _executor(TaskExecutor::_trackOperations ? TaskExecutor::current() : nullptr)
        {
            if (_executor != nullptr)
            {
                _executor->pushOperation(label);
            }
        }
        ~TrackedStep()
        {
            if (_executor != nullptr)
            {
                _executor->popOperation();
            }
        }

    private:
        // Null when tracking was off at construction; the destructor then pops nothing.
        TaskExecutor* _executor;
    };
}

void Engine::startHouseKeeper()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    // houseKeep() returns at once while this is clear, so it has to be set for a pass to do any
    // work.
    _housekeeperRunning = true;
    _lastQueueStatsLogTs = 0;
    _lastHousekeepingTs = 0;
    _lastVacuumCheckTs = 0;
    _database.setNeedsCleaning(true);
    // The lambda captures nothing; the engine reaches it as the context pointer. The interval is
    // held to at least 1 ms: a policy value of 0 or -5 gives 1, where a negative number cast to
    // uint64_t would become an enormous delay.
    _housekeepingTimerId = _timerManager.setTimer(
        [](uint64_t, const void* context) {
            static_cast<Engine*>(const_cast<void*>(context))->performHousekeeping();
            return true;
        },
        this, static_cast<uint64_t>(std::max(1, _policy.internals.housekeeperIntervalMs)), true);
}

void Engine::stopHouseKeeper()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    // Cancelling the timer does not take back a pass already on the main queue; this flag makes
    // such a pass return without work.
    _housekeeperRunning = false;
    // Zero means no timer is set, so a second stop cancels nothing.
    if (_housekeepingTimerId != 0)
    {
        _timerManager.cancelTimer(_housekeepingTimerId);
        _housekeepingTimerId = 0;
    }
}

void Engine::performHousekeeping()
{
    // The timer callback comes through here because houseKeep() touches state that belongs to the
    // main queue.
    queueOnMain("performHousekeeping", [this] { houseKeep(); });
}

uint64_t Engine::getNextHouseKeeperTs()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    const int64_t last = _lastHousekeepingTs.load();
    // Before the first pass there is no last time, so the count starts from the present. With a
    // last pass at 50000 and an interval of 1000 the answer is 51000.
    const int64_t base = last != 0 ? last : TimerManager::getNowMs();
    return static_cast<uint64_t>(base + _policy.internals.housekeeperIntervalMs);
}

void Engine::houseKeep()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (!_housekeeperRunning)
    {
        return;
    }
    // One clock reading serves the whole pass, so all its steps measure their gaps against the
    // same instant.
    const int64_t now = TimerManager::getNowMs();
    _lastHousekeepingTs = now;
    {
        // Each step has its own block, so its label is popped before the next one is pushed.
        TrackedStep step("housekeeper:taskQueueStats");
        logTaskQueueStats(now);
    }
    // At least ten seconds between runs: after one at 20000, a pass at 29999 skips this and a pass
    // at 30000 runs it.
    if (_discoveryManager != nullptr && now - _lastDiscoveryHousekeepingTs > 9999)
    {
        TrackedStep step("housekeeper:discovery");
        _lastDiscoveryHousekeepingTs = now;
        _discoveryManager->performHousekeeping();
    }
    {
        TrackedStep step("housekeeper:audio");
        for (auto& entry : _speakers)
        {
            entry.second->performHousekeeping();
        }
        checkOnDelayedAudioInputs(now);
    }
    {
        TrackedStep step("housekeeper:groups");
        for (auto& entry : _groups)
        {
            entry.second->performHousekeeping();
        }
    }
    {
        TrackedStep step("housekeeper:relayLinks");
        // The links get their upkeep on each pass, but the round-trip flag is true only once per
        // test interval. One timestamp covers all links together.
        const bool roundtripsDue = now - _lastRoundtripTs >= _policy.networking.nexhubRtTestIntervalMs;
        if (roundtripsDue)
        {
            _lastRoundtripTs = now;
        }
        _relayLinks.performHousekeeping(static_cast<uint64_t>(now), roundtripsDue);
    }
    // Same pattern with a gap of at least five seconds; without a timeline manager the timestamp
    // stays untouched.
    if (_timelineManager != nullptr && now - _lastTimelineHousekeepingTs > 4999)
    {
        TrackedStep step("housekeeper:timelines");
        _lastTimelineHousekeepingTs = now;
        _timelineManager->performHousekeeping();
    }
    // Looked at no more than once a minute, however short the housekeeping interval is.
    if (now - _lastVacuumCheckTs > 59999)
    {
        TrackedStep step("housekeeper:database");
        _lastVacuumCheckTs = now;
        _database.clean(_slowIoQueue.get());
    }
    {
        TrackedStep step("housekeeper:pools");
        _rtpPacketPool.performHousekeeping();
        _blobPacketPool.performHousekeeping();
        _inputAudioBufferPool.performHousekeeping();
        _inboundPacketBufferPool.performHousekeeping();
    }
    {
        // Comes last, so the pool figures in the report are read after the pools have had their
        // upkeep.
        TrackedStep step("housekeeper:statusReport");
        produceStatusReportIfNeeded(now);
    }
}

void Engine::logTaskQueueStats(int64_t now)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    const int32_t interval = _policy.internals.logTaskQueueStatsIntervalMs;
    // An interval of zero or less turns the line off. Otherwise more than the interval must have
    // passed: with 5000 and a last line at 10000, 15000 is too early and 15001 logs.
    if (interval <= 0 || now - _lastQueueStatsLogTs <= interval)
    {
        return;
    }
    // Moved on before the level check, so info logging switched on later waits for the next
    // interval.
    _lastQueueStatsLogTs = now;
    if (!logLevelOn(ILogger::info))
    {
        return;
    }
    const TaskExecutor::Statistics s = _mainQueue->getStatistics();
    // Depths add the normal and low priority queues. The two maxima may stem from different
    // moments, so their sum is an upper bound. Times go from nanoseconds to milliseconds: 2500000
    // prints as 2.500000.
    TAVRIC_LOGI(TAG,
                "task queue depth=%llu, maxDepth=%llu, opsExecuted=%llu, wakeups=%llu, spuriousWakeups=%llu, "
                "minExecMs=%.6f, maxExecMs=%.6f, avgExecMs=%.6f",
                static_cast<unsigned long long>(s.normalPriorityQueueDepth + s.lowPriorityQueueDepth),
                static_cast<unsigned long long>(s.normalPriorityQueueMaxDepth + s.lowPriorityQueueMaxDepth),
                static_cast<unsigned long long>(s.opsExecuted), static_cast<unsigned long long>(s.wakeUps),
                static_cast<unsigned long long>(s.spuriousWakeups), s.minExecNanos / 1000000.0,
                s.maxExecNanos / 1000000.0, s.avgExecNanos / 1000000.0);
}

void Engine::produceStatusReportIfNeeded(int64_t now)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    const auto& settings = _policy.statusReport;
    if (!settings.enabled || now < _nextStatusReportTs)
    {
        return;
    }
    // Set before any work, so a skipped or failed report also waits a full interval. With 30
    // seconds, a report at 100000 makes the next one due at 130000. The cast comes first so the
    // multiplication is done in 64 bits.
    _nextStatusReportTs = now + static_cast<int64_t>(settings.intervalSecs) * 1000;

    // The report's stamps are whole wall clock seconds: 1700000005500 ms with an interval of 30
    // gives ts 1700000005 and tsNext 1700000035.
    const uint64_t wallMs = Utils::getWallclockMs();
    nlohmann::json report = {{"nodeId", _identity.nodeId},
                             {"version", BuildFacts::kVersion},
                             {"ts", wallMs / 1000},
                             {"tsNext", wallMs / 1000 + static_cast<uint64_t>(settings.intervalSecs)},
                             {"uptime", (wallMs - g_processStartTs.load()) / 1000},
                             {"systemCpuLoad", _processMonitor.cpuLoad().getCpuLoad()}};
    if (settings.includeTaskQueueDetail)
    {
        const TaskExecutor::Statistics s = _mainQueue->getStatistics();
        report["taskQueues"]["main"] = {{"lowPriorityQueueDepth", s.lowPriorityQueueDepth},
                                        {"lowPriorityQueueMaxDepth", s.lowPriorityQueueMaxDepth},
                                        {"lowPriorityQueueFailures", s.lowPriorityQueueFailures},
                                        {"normalPriorityQueueDepth", s.normalPriorityQueueDepth},
                                        {"normalPriorityQueueMaxDepth", s.normalPriorityQueueMaxDepth},
                                        {"normalPriorityQueueFailures", s.normalPriorityQueueFailures},
                                        {"wakeUps", s.wakeUps},
                                        {"spuriousWakeups", s.spuriousWakeups},
                                        {"minExecNanos", s.minExecNanos},
                                        {"maxExecNanos", s.maxExecNanos},
                                        {"avgExecNanos", s.avgExecNanos}};
    }
    if (settings.includeMemoryDetail)
    {
        report["memory"] = {{"rtpProcessors",
                             {{"maxActiveObjects", g_maxActiveRtpProcessors},
                              {"activeObjects", g_countOfInboundProcessors.load()},
                              {"allocationsAllowed", g_newInboundProcessorsAllowed.load()},
                              {"allocationsDenied", g_newInboundProcessorsDenied.load()}}},
                            {"rtpPacketPool", poolJson(_rtpPacketPool)},
                            {"inboundPacketBufferPool", poolJson(_inboundPacketBufferPool)},
                            {"blobPacketPool", poolJson(_blobPacketPool)},
                            {"inputAudioBufferPool", poolJson(_inputAudioBufferPool)}};
    }

    // One report waits for the disk at a time; a later one finds the disk still behind.
    if (_statusReportWaiting->exchange(true))
    {
        if (_statusReportSkipLines.admit(static_cast<uint64_t>(now)))
        {
            TAVRIC_LOGW(TAG, "status report to '%s' skipped: the last one is still being written%s",
                        settings.fileName.c_str(), _statusReportSkipLines.suffix());
        }
        // The flag was already set by the earlier report, whose write clears it; clearing it here
        // would let two writes wait at once.
        return;
    }
    // The pending flag is taken only if a command is configured. True means this report now owns
    // the flag and must see it cleared; false still lets the report be written, just without its
    // command.
    const bool withCommand = !settings.runCmd.empty() && !_statusReportCommandPending->exchange(true);
    if (!settings.runCmd.empty() && !withCommand && _statusReportCommandSkipLines.admit(static_cast<uint64_t>(now)))
    {
        TAVRIC_LOGW(TAG, "status report command skipped: the last one is still running%s",
                    _statusReportCommandSkipLines.suffix());
    }
    std::string text = report.dump();
    // Read before the text is moved into the closure below, which leaves `text` without a
    // dependable size.
    const size_t bytes = text.size();
    // The closure runs away from the main queue, so it carries copies of the file name and command
    // and does not read the policy. `slowIo` is a plain pointer and is used only inside
    // ifPresent().
    auto write = [text = std::move(text), fileName = settings.fileName,
                  runCmd = withCommand ? settings.runCmd : std::string(), waiting = _statusReportWaiting,
                  pending = _statusReportCommandPending, slowIo = _slowIoQueue.get(), owner = _diskWriterOwner,
                  commands = &_reportCommands] {
        // The waiting flag is cleared right after this write, before any command starts, so a slow
        // command does not hold back the next report.
        const bool written = writeStatusReport(fileName, text);
        *waiting = false;
        // Empty also when an earlier command is still pending; that flag is not this report's to
        // clear.
        if (runCmd.empty())
        {
            return;
        }
        // Stays false if the owner is gone, the write failed or the queue refused the task. No
        // task will then clear the pending flag, so it is cleared below.
        bool handed = false;
        // Nowhere once the engine is cleaned up.
        owner->ifPresent([&] {
            handed = written && slowIo->submit("runStatusReportCommand", [fileName, runCmd, commands, pending] {
                // The file name is data: one quoted word, put in after the placeholders.
                const std::string command = Utils::replaceString(Utils::replaceEnvPlaceHolders(runCmd.c_str()),
                                                                 "${fn}", CommandRunner::shellQuote(fileName));
                TAVRIC_LOGD(TAG, "launching '%s'", command.c_str());
                const CommandRunner::Result result =
                    commands->run(command, kStatusReportCommandTimeoutMs, CommandRunner::kDiscardOutput);
                // A stopped command is not logged as an error, and one stopped before it started
                // is not logged at all.
                if (result.outcome == CommandRunner::Outcome::stopped)
                {
                    if (result.started)
                    {
                        TAVRIC_LOGI(TAG, "command '%s' %s", command.c_str(), result.describe().c_str());
                    }
                }
                else if (!result.succeeded())
                {
                    TAVRIC_LOGE(TAG, "command '%s' %s", command.c_str(), result.describe().c_str());
                }
                *pending = false;
            });
        });
        if (!handed)
        {
            *pending = false;
        }
    };
    // A refused write never runs its closure, so the flags are given back here; otherwise every
    // later report would be skipped. The command flag is cleared only if this report took it, as
    // it may belong to a command still running.
    if (!_diskWriter->submit("status report", settings.fileName, bytes, std::move(write)))
    {
        *_statusReportWaiting = false;
        if (withCommand)
        {
            *_statusReportCommandPending = false;
        }
    }
}

void Engine::startWatchdog()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    const auto& settings = _policy.internals.watchdog;
    // A process paused at a breakpoint looks like a hung one, so neither watchdog is started under
    // a debugger.
    if (Utils::isDebuggerPresent())
    {
        TAVRIC_LOGW(TAG, "watchdog has been disabled due to this process being debugged");
    }
    else if (settings.enabled)
    {
        _mainQueue->startWatchdog(&settings);
        // The main queue follows the policy, while "slowIo" gets fixed, more patient limits, since
        // its tasks may wait on outside commands. The policy only decides whether it is watched at
        // all.
        ConfigurationObjects::WatchdogSettings slowIo;
        slowIo.enabled = true;
        slowIo.intervalMs = 180000;
        slowIo.hangDetectionMs = kSlowIoHangDetectionMs;
        slowIo.abortOnHang = true;
        slowIo.slowExecutionThresholdMs = 15000;
        _slowIoQueue->startWatchdog(&slowIo);
    }
    else
    {
        TAVRIC_LOGE(TAG, "watchdog has been disabled by policy");
    }
    // Applied in all three cases above, including under a debugger or with the watchdog disabled.
    _mainQueue->setSlowExecutionThresholdMs(settings.slowExecutionThresholdMs);
    // Held to their budgets whether or not the watchdogs run, so every debug build checks them.
    TaskCpuBudget::watch(*_mainQueue, TaskCpuBudget::shortestBudgetMs());
    // Derived from the same constant as the watchdog's hang time, so a change there carries over
    // to the budget.
    TaskCpuBudget::watch(*_slowIoQueue, TaskCpuBudget::budgetMsFor(kSlowIoHangDetectionMs));
}

void Engine::stopWatchdog()
{
    // Both are stopped without asking whether startWatchdog() had started them.
    _mainQueue->stopWatchdog();
    _slowIoQueue->stopWatchdog();
}
