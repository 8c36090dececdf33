#pragma once

// The service's periodic status report: who it is, how long it has run, the CPU load, the
// health checks and the activity of its queue, and its groups, written as one compact JSON
// file, then optionally handed to a command. The server calls produceStatusReportIfNeeded on
// "kpxSrvMainQ" about once a second; everything it reads comes through the source. The report
// is built there and written off that queue, since a disk may stall for longer than its hang
// time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/runtime/DiskWriter.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/util/CommandRunner.h"

struct StatusReportGroup
{
    std::string id;
    std::string name;
    int state = 0;
};

class IServiceStatusSource
{
public:
    virtual ~IServiceStatusSource() = default;

    virtual uint64_t getNowMs() = 0;       // monotonic
    virtual uint64_t getWallclockMs() = 0; // since the Unix epoch
    // The statistics of "kpxSrvMainQ", read in one go.
    virtual TaskExecutor::Statistics getQueueStatistics() = 0;
    virtual uint64_t getHealthCheckCount() = 0;
    virtual double getSystemCpuLoad() = 0;
    // The group trackers, in group-id order.
    virtual std::vector<StatusReportGroup> getGroups() = 0;
    // Runs the report's write off the service queue (the server hands it to a "diskWriter" of its
    // own); false when it cannot be queued.
    virtual bool runWrite(std::function<void()> write) = 0;
    // Runs the finished command off the service queue (the server queues it on "cmdLauncher"
    // with ServiceStatusReport::runCommand, on a runner its stop ends); false when it cannot be
    // queued. Called from the write.
    virtual bool launchCommand(const std::string& command) = 0;
};

class ServiceStatusReport
{
public:
    static constexpr uint64_t kCommandTimeoutMs = 15000;

    struct Settings
    {
        std::string fileName;
        int32_t intervalSecs = 60;
        bool enabled = false;
        std::string runCmd;
        bool includeGroupDetail = false;
    };

    // Puts the report's text at the file name; true when it is in place.
    using FileWriter = std::function<bool(const std::string& fileName, const std::string& text)>;

    struct Identity
    {
        std::string id;
        std::string hostName;
        std::string deviceId;
        // When the process started, on the source's monotonic clock (getNowMs).
        uint64_t processStartMs = 0;
    };

    ServiceStatusReport(IServiceStatusSource& source, Identity identity);

    // The queue that owns the report's state ("kpxSrvMainQ"); debug builds then check that
    // produceStatusReportIfNeeded runs on it. Null (the default) checks nothing.
    void setOwningQueue(const TaskExecutor* queue) { owningQueue = queue; }

    void setSettings(const Settings& settings);
    // Before the first report; writeReportFile by default.
    void setFileWriter(FileWriter writer) { fileWriter = std::move(writer); }
    // At every server start: the next housekeeping reports at once, and what the last run left
    // to its disk or its command no longer holds back this run's.
    void resetSchedule();
    // At a stop, before the writer goes: a write the disk finishes later reaches nothing.
    void leaveWrites();
    void resetStats();

    void produceStatusReportIfNeeded();

    // The body of the "cmdLauncher" task; the command's output is discarded, a failure logged.
    // The next report's command is launched only once this one has ended.
    void runCommand(CommandRunner& runner, const std::string& command);

    // A fresh file beside the report, renamed over it.
    static bool writeReportFile(const std::string& fileName, const std::string& text);

    bool isWritePending() const { return writePending.load(); }

    // Up to three decimals, rounded towards positive infinity.
    static double roundUpToThousandths(double value);

    uint64_t getRateEmaWindowSecs() const { return rateEmaWindowSecs; }

private:
    void updateRates(uint64_t nowMs, uint64_t opsExecuted);
    std::string buildReport(const TaskExecutor::Statistics& queue, uint64_t nowMs);
    // Off the service queue, once the write has ended: hands the command on.
    void finishWrite(bool written, const std::string& fileName, const std::string& command);

    IServiceStatusSource& source;
    Identity identity;
    Settings settings;
    const TaskExecutor* owningQueue = nullptr;
    FileWriter fileWriter = writeReportFile;
    // Set while a report is being written; the next one is skipped meanwhile.
    std::atomic<bool> writePending{false};
    // Set from a report that hands on a command until that command has ended.
    std::atomic<bool> commandPending{false};
    // What the writes of this run reach once the disk has taken them; left at a stop.
    std::shared_ptr<DiskWriter::Owner> writes = std::make_shared<DiskWriter::Owner>();

    uint64_t nextStatusReportMs = 0;
    uint64_t lastStatusReportMs = 0;
    uint64_t healthCheckCountAtLastReport = 0;
    double healthCheckRate = 0;
    double healthCheckRateEma = 0;
    uint64_t opsCountAtLastReport = 0;
    double opsRate = 0;
    double opsRateEma = 0;
    uint64_t rateEmaWindowSecs = 0;
};
