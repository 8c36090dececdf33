#include "tavricsem/ServiceStatusReport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "shared/base/BuildFacts.h"
#include "shared/base/Logger.h"
#include "shared/util/Utils.h"
#include "shared/util/UtilsFiles.h"

namespace
{
    constexpr const char* kTag = "KPXServer";
    constexpr uint64_t kEmaWindowLimitSecs = 30001;
    constexpr uint64_t kEmaWindowRestartSecs = 10000;

    // Counters restart from 0 when their queue or listener restarts; a count below its baseline
    // is such a restart, not a negative delta.
    uint64_t countSince(uint64_t count, uint64_t baseline) { return count >= baseline ? count - baseline : count; }

    bool writeAll(int fd, const std::string& text)
    {
        size_t written = 0;
        while (written < text.size())
        {
            const ssize_t n = write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            written += static_cast<size_t>(n);
        }
        return true;
    }
} // namespace

ServiceStatusReport::ServiceStatusReport(IServiceStatusSource& sourceIn, Identity identityIn)
    : source(sourceIn), identity(std::move(identityIn))
{}

void ServiceStatusReport::setSettings(const Settings& settingsIn) { settings = settingsIn; }

void ServiceStatusReport::resetSchedule()
{
    nextStatusReportMs = 0;
    // A write the last stop left to a stalled disk, or a command it dropped unrun, never clears
    // its flag: it has left, and this run's reports go on.
    writes = std::make_shared<DiskWriter::Owner>();
    writePending.store(false);
    commandPending.store(false);
}

void ServiceStatusReport::leaveWrites() { writes->leave(); }

void ServiceStatusReport::resetStats()
{
    nextStatusReportMs = 0;
    lastStatusReportMs = 0;
    healthCheckCountAtLastReport = 0;
    healthCheckRate = 0;
    healthCheckRateEma = 0;
    opsCountAtLastReport = 0;
    opsRate = 0;
    opsRateEma = 0;
    rateEmaWindowSecs = 0;
}

double ServiceStatusReport::roundUpToThousandths(double value) { return std::ceil(value * 1000.0) / 1000.0; }

void ServiceStatusReport::updateRates(uint64_t nowMs, uint64_t opsExecuted)
{
    const uint64_t elapsedSecs = (nowMs - lastStatusReportMs) / 1000;
    const double elapsed = static_cast<double>(elapsedSecs);
    const double factor = 2.0 / (static_cast<double>(rateEmaWindowSecs) + 1.0);

    const uint64_t healthChecks = source.getHealthCheckCount();
    healthCheckRate = static_cast<double>(countSince(healthChecks, healthCheckCountAtLastReport)) / elapsed;
    healthCheckRateEma = (healthCheckRate - healthCheckRateEma) * factor + healthCheckRateEma;
    healthCheckCountAtLastReport = healthChecks;

    opsRate = static_cast<double>(countSince(opsExecuted, opsCountAtLastReport)) / elapsed;
    opsRateEma = (opsRate - opsRateEma) * factor + opsRateEma;
    opsCountAtLastReport = opsExecuted;

    rateEmaWindowSecs += elapsedSecs;
    if (rateEmaWindowSecs >= kEmaWindowLimitSecs)
        rateEmaWindowSecs = kEmaWindowRestartSecs;
}

void ServiceStatusReport::produceStatusReportIfNeeded()
{
    if (owningQueue != nullptr)
        TAVRIC_DCHECK_ON_QUEUE(owningQueue);
    if (!settings.enabled)
        return;
    const uint64_t now = source.getNowMs();
    if (now < nextStatusReportMs)
        return;
    const uint64_t intervalMs = static_cast<uint64_t>(settings.intervalSecs) * 1000;
    if (writePending.load())
    {
        // One report in the writer at a time: a stalled disk holds one text, not a backlog.
        nextStatusReportMs = now + intervalMs;
        TAVRIC_LOGW(kTag, "status report to '%s' skipped - the previous one is still being written",
                    settings.fileName.c_str());
        return;
    }

    const TaskExecutor::Statistics queue = source.getQueueStatistics();
    // A report within a second of the last one (a console restart) has no whole second to
    // divide by: it keeps the last rates and the last time base.
    const bool firstReport = lastStatusReportMs == 0;
    const bool tooSoon = !firstReport && now - lastStatusReportMs < 1000;
    if (!firstReport && !tooSoon)
        updateRates(now, queue.opsExecuted);
    if (!tooSoon)
        lastStatusReportMs = now;
    nextStatusReportMs = now + intervalMs;

    std::string command;
    if (!settings.runCmd.empty())
    {
        // The operator's command stays as written; only the file name is quoted, since ids and
        // host names in it may carry shell syntax.
        command = Utils::replaceString(Utils::replaceEnvPlaceHolders(settings.runCmd.c_str()), "${fn}",
                                       CommandRunner::shellQuote(settings.fileName));
    }
    // One command waits or runs at a time: one slower than the reports would pile up behind itself.
    if (!command.empty() && commandPending.exchange(true))
    {
        TAVRIC_LOGW(kTag, "status report command skipped - the previous one is still running");
        command.clear();
    }
    writePending.store(true);
    // The write holds what it needs by value: the disk may finish it after the stop.
    if (!source.runWrite([this, owner = writes, writer = fileWriter, fileName = settings.fileName,
                          text = buildReport(queue, now), command] {
            const bool written = writer(fileName, text);
            owner->ifPresent([&] { finishWrite(written, fileName, command); });
        }))
    {
        writePending.store(false);
        if (!command.empty())
            commandPending.store(false);
        TAVRIC_LOGE(kTag, "failed to write status report to '%s'", settings.fileName.c_str());
    }
}

void ServiceStatusReport::finishWrite(bool written, const std::string& fileName, const std::string& command)
{
    if (!written)
        TAVRIC_LOGE(kTag, "failed to write status report to '%s'", fileName.c_str());
    if (!command.empty() && !(written && source.launchCommand(command)))
        commandPending.store(false);
    writePending.store(false);
}

void ServiceStatusReport::runCommand(CommandRunner& runner, const std::string& command)
{
    // Cleared however the command ends.
    struct ClearPending
    {
        std::atomic<bool>& flag;
        ~ClearPending() { flag.store(false); }
    } clear{commandPending};
    TAVRIC_LOGD(kTag, "launching '%s'", command.c_str());
    const CommandRunner::Result result = runner.run(command, kCommandTimeoutMs, CommandRunner::kDiscardOutput);
    // A stop ended it on purpose. Commands run at most once a report, so each failure is a line.
    if (result.outcome == CommandRunner::Outcome::stopped)
    {
        if (result.started)
            TAVRIC_LOGI(kTag, "command '%s' %s", command.c_str(), result.describe().c_str());
    }
    else if (!result.succeeded())
        TAVRIC_LOGE(kTag, "command '%s' %s", command.c_str(), result.describe().c_str());
}

std::string ServiceStatusReport::buildReport(const TaskExecutor::Statistics& queue, uint64_t nowMs)
{
    nlohmann::json groups = nlohmann::json::object();
    const std::vector<StatusReportGroup> trackers = source.getGroups();
    groups["count"] = trackers.size();
    if (settings.includeGroupDetail)
    {
        nlohmann::json detail = nlohmann::json::array();
        for (const StatusReportGroup& group : trackers)
            detail.push_back({{"id", group.id}, {"name", group.name}, {"state", group.state}});
        groups["detail"] = std::move(detail);
    }

    const uint64_t wallMs = source.getWallclockMs();
    const nlohmann::json report = {
        {"deviceId", identity.deviceId},
        {"groups", std::move(groups)},
        {"healthChecks",
         {{"count", healthCheckCountAtLastReport},
          {"rate", roundUpToThousandths(healthCheckRate)},
          {"rateEma", roundUpToThousandths(healthCheckRateEma)}}},
        {"hostName", identity.hostName},
        {"id", identity.id},
        {"queue",
         {{"avgExecNanos", queue.avgExecNanos},
          {"lowPriorityQueueDepth", queue.lowPriorityQueueDepth},
          {"lowPriorityQueueFailures", queue.lowPriorityQueueFailures},
          {"lowPriorityQueueMaxDepth", queue.lowPriorityQueueMaxDepth},
          {"maxExecNanos", queue.maxExecNanos},
          {"minExecNanos", queue.minExecNanos},
          {"normalPriorityQueueDepth", queue.normalPriorityQueueDepth},
          {"normalPriorityQueueFailures", queue.normalPriorityQueueFailures},
          {"normalPriorityQueueMaxDepth", queue.normalPriorityQueueMaxDepth},
          {"ops",
           {{"count", queue.opsExecuted},
            {"rate", roundUpToThousandths(opsRate)},
            {"rateEma", roundUpToThousandths(opsRateEma)}}},
          {"spuriousWakeups", queue.spuriousWakeups},
          {"wakeUps", queue.wakeUps}}},
        {"systemCpuLoad", source.getSystemCpuLoad()},
        {"ts", wallMs / 1000},
        // On the monotonic clock: a step of the wall clock moves "ts", never the process's age.
        {"uptime", nowMs > identity.processStartMs ? (nowMs - identity.processStartMs) / 1000 : 0},
        {"version", BuildFacts::kVersion},
    };
    // Texts that are not valid UTF-8 (a host name, say) are replaced, not a reason to fail.
    return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A fresh file beside the report, renamed over it: a link planted at the report's path is
// replaced, never followed, and readers never see half a report.
bool ServiceStatusReport::writeReportFile(const std::string& fileName, const std::string& text)
{
    if (fileName.empty())
        return false;
    std::string temporary = fileName + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = fchmod(fd, 0644) == 0 && writeAll(fd, text);
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temporary.c_str(), fileName.c_str()) != 0)
    {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}
