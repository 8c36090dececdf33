#pragma once

// The one object of the semaphore service. It owns "kpxSrvMainQ", on which every change of
// service state happens (group trackers, semaphores, report statistics; checked in debug
// builds), the 10 ms tick, the groups watcher, the configuration-check signal and the
// health-check listener, and drives the in-process engine through IServiceEngineApi.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configuration/service/TavricSemGroupsConfiguration.h"
#include "configuration/service/TavricSemServerConfiguration.h"
#include "shared/runtime/DiskWriter.h"
#include "shared/runtime/PeriodicTimer.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/runtime/TavricSemaphore.h"
#include "shared/base/LogRateLimiter.h"
#include "shared/util/CommandRunner.h"
#include "shared/util/ContentWatcher.h"
#include "shared/util/Sys.h"
#include "tavricsem/ExternalHealthCheckResponder.h"
#include "tavricsem/SemaphoreProtocol.h"
#include "tavricsem/ServiceEngineApi.h"
#include "tavricsem/ServiceStatusReport.h"
#include "tavricsem/SignalNameLock.h"

// What the service needs beyond its configuration object.
struct TavricSemServerOptions
{
    // Update, refresh and release of a token only from the node that first acquired it.
    bool semaphoreSenderCheck = true;
    SemaphoreProtocol::Limits semaphoreLimits;
    size_t maxKeptHealthCheckConnections = ExternalHealthCheckResponder::kDefaultMaxKeptConnections;
    // Relay entry put in place of every group's relay list; null for none.
    const ConfigurationObjects::Nexhub* nexhubOverride = nullptr;
    // Wall-clock time the process started; the report counts its uptime from the matching
    // point of the monotonic clock.
    uint64_t processStartWallMs = 0;
    // Source of the report's "deviceId".
    std::string machineIdFile = "/etc/machine-id";
    // Writes the status report on the service's "diskWriter"; empty for the report's own file writer.
    ServiceStatusReport::FileWriter statusReportWriter;
    // How long the groups command may run.
    uint64_t groupsCommandTimeoutMs = ContentWatcher::kDefaultCommandTimeoutMs;
};

class TavricSemServer : public IExternalHealthCheckNotifications,
                        private ISemaphoreProtocolHost,
                        private IServiceStatusSource
{
public:
    // Requests read and waiting for "kpxSrvMainQ"; beyond this a request is dropped, as the
    // network would drop it (a node repeats its acquire).
    static constexpr size_t kMaxWaitingRequests = 4096;
    // The most a groups document may hold, whether a file or a command's output: some thousands
    // of groups.
    static constexpr size_t kMaxGroupsDocumentBytes = 4u * 1024 * 1024;

    struct GroupTracker
    {
        std::string id;
        std::string name;
        int32_t state = 0;
        bool recreate = false;
        bool stale = false;
        ConfigurationObjects::Group group;
    };

    // Tracker states as the status report writes them.
    enum TrackerState : int32_t
    {
        tsFailed = -1,
        tsConfigured = 0,
        tsConnected = 1,
        tsCreating = 2,
        tsCreated = 3,
        tsLeft = 4,
        tsJoined = 5,
        tsDeleted = 6
    };

    TavricSemServer(const ConfigurationObjects::TavricSemServerConfiguration* configuration, IServiceEngineApi& engine,
                    TavricSemServerOptions options = {});
    ~TavricSemServer() override;

    TavricSemServer(const TavricSemServer&) = delete;
    TavricSemServer& operator=(const TavricSemServer&) = delete;

    bool start();
    void stop();

    void onExternalHealthCheck() override;

    // Console commands with nothing to show.
    void showStats() {}
    void showGroups() {}
    void showConfiguration() {}

    void registerCallbacks();
    void performHousekeeping();

    // Group sources. A file is read on the groups watcher's thread; a command's output is taken
    // on any thread.
    void processGroupsConfigurationFileChange(const char* path);
    void processGroupsConfigurationContentChange(const uint8_t* data, size_t length);
    // A run of the groups command ended: its output is taken only when it exited with 0. On the
    // groups watcher's thread.
    void onGroupsCommandRan(const CommandRunner::Result& result);
    bool loadGroupsConfigurationFromFile(const char* path,
                                         ConfigurationObjects::TavricSemGroupsConfiguration* document);
    static bool loadGroupsConfigurationFromJson(const std::string& text,
                                                ConfigurationObjects::TavricSemGroupsConfiguration* document);

    // Engine events, as the callback table delivers them.
    static void on_TAVRIC_ENGINE_STARTED(const char* json);
    static void on_TAVRIC_ENGINE_STOPPED(const char* json);
    static void on_TAVRIC_GROUP_CREATED(const char* groupId, const char* json);
    static void on_TAVRIC_GROUP_CREATE_FAILED(const char* groupId, const char* json);
    static void on_TAVRIC_GROUP_DELETED(const char* groupId, const char* json);
    static void on_TAVRIC_GROUP_CONNECTED(const char* groupId, const char* json);
    static void on_TAVRIC_GROUP_CONNECT_FAILED(const char* groupId, const char* json);
    static void on_TAVRIC_GROUP_DISCONNECTED(const char* groupId, const char* json);
    static void on_TAVRIC_GROUP_JOINED(const char* groupId, const char* json);
    static void on_TAVRIC_GROUP_JOIN_FAILED(const char* groupId, const char* json);
    static void on_TAVRIC_GROUP_LEFT(const char* groupId, const char* json);
    static void on_TAVRIC_GROUP_BLOB_SENT(const char* groupId, const char* json);
    static void on_TAVRIC_GROUP_BLOB_SEND_FAILED(const char* groupId, const char* json);
    static void on_TAVRIC_GROUP_BLOB_RECEIVED(const char* groupId, const char* blobInfoJson, const uint8_t* blob,
                                              size_t size, const char* extraJson);

    void onEngineStarted(const char* json);
    void onEngineStopped(const char* json);
    void onGroupBlobReceived(const char* groupId, const char* blobInfoJson, const uint8_t* blob, size_t size);

    // For tests and the console: the service queue, and a snapshot of the trackers taken on it.
    TaskExecutor& getMainQueue() { return mainQueue; }
    std::vector<GroupTracker> snapshotTrackers();
    const ConfigurationObjects::TavricSemServerConfiguration& getConfiguration() const { return configuration; }
    bool isRunning() const { return running.load(); }
    bool isEngineStarted() const { return engineStarted.load(); }
    uint64_t getHealthCheckCount() override { return healthCheckCount.load(); }
    const SemaphoreProtocol& getSemaphoreProtocol() const { return semaphores; }

private:
    enum class GroupEvent
    {
        created,
        createFailed,
        deleted,
        connected,
        connectFailed,
        disconnected,
        joined,
        joinFailed,
        left
    };

    // ISemaphoreProtocolHost
    uint64_t getNowMs() override;
    bool isTrackedGroup(const std::string& groupId) override;
    void sendDescriptor(const std::string& groupId, const std::string& descriptorJson) override;

    // IServiceStatusSource (getNowMs and getHealthCheckCount shared with the above)
    uint64_t getWallclockMs() override;
    TaskExecutor::Statistics getQueueStatistics() override;
    double getSystemCpuLoad() override;
    std::vector<StatusReportGroup> getGroups() override;
    bool runWrite(std::function<void()> write) override;
    bool launchCommand(const std::string& command) override;

    void startWatchdog();
    void stopWatchdog();
    void startExternalHealthCheckResponder();
    void stopExternalHealthCheckResponder();
    void startGroupsWatcher();
    std::string resolveSignalName() const;
    static std::string whySignalNameIsUnusable(const std::string& name);
    bool claimSignalName();
    void startSignalListener();
    // Lets the executor finish what it holds and stops it.
    static void drain(TaskExecutor& executor);

    static bool timerCallbackHelper(void* context);
    bool timerCallback();
    void onTimerTask();
    void onHousekeepingTask();
    static void cb_onCheckConfigurationSignalled(const void* context);
    void onCheckConfigurationSignalled();

    // On "kpxSrvMainQ".
    void doCleanup();
    bool processGroupsConfiguration(ConfigurationObjects::TavricSemGroupsConfiguration* document);
    void checkOnGroups();
    GroupTracker* getTracker(const char* groupId);
    void queueGroupsDocument(const char* taskName,
                             std::unique_ptr<ConfigurationObjects::TavricSemGroupsConfiguration> document);
    void queueGroupEvent(GroupEvent event, const char* groupId);
    void onGroupEvent(GroupEvent event, const std::string& groupId);
    void queueBlobSendEvent(const char* taskName, const char* groupId);
    static void warnIfUnencrypted(const ConfigurationObjects::Group& group);

    std::atomic<bool> running{false};
    TaskExecutor mainQueue;
    PeriodicTimer mainTimer;
    TaskExecutor cmdLauncher;
    // Runs the status report's command on "cmdLauncher"; the stop ends it.
    CommandRunner reportCommands;
    // Writes the status report, whose disk may stall past the service queue's hang time; made at
    // the start, and gone at the stop within its bound, leaving a stalled write to its thread.
    std::unique_ptr<DiskWriter> reportWriter;
    std::unique_ptr<ExternalHealthCheckResponder> healthCheckResponder;
    // Completed by start before the tick, the watcher and the listeners run, then fixed: read on
    // any thread.
    ConfigurationObjects::TavricSemServerConfiguration configuration;
    IServiceEngineApi& engine;
    TavricSemServerOptions options;
    std::unique_ptr<ContentWatcher> groupsWatcher;
    // Why the groups file could not be read the last time, empty after a good read. Only on the
    // groups watcher's thread; cleared before it starts.
    std::string groupsFileProblem;
    // Only on the groups watcher's thread.
    LogRateLimiter groupsCommandFailureLines;
    Sys::ProcessMonitor processMonitor;
    std::atomic<bool> engineStarted{false};
    TavricSemaphore stopHandOff;
    bool groupsCheckNeeded = false;
    // Looked up by the engine's group id text on every request, without copying it.
    std::map<std::string, std::unique_ptr<GroupTracker>, std::less<>> trackers;
    std::atomic<uint64_t> healthCheckCount{0};
    int32_t tickCount = 0;
    Sys::SignalListener signalListener;
    SignalNameLock signalLock;
    SemaphoreProtocol semaphores;
    // Used only on "apiNotificationQ", where every received request is read first.
    LogRateLimiter unreadableRequestLines;
    LogRateLimiter droppedRequestLines;
    ServiceStatusReport statusReport;
};

extern TavricSemServer* g_thisTavricSemCtlServerInstance;
