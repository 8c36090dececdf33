/*
 * Runs a semaphore service on top of an in-process engine: requests arrive as group blobs, are
 * parsed on the delivering thread and then acted on in mainQueue, and the answers leave through
 * sendDescriptor. Static engine callbacks reach the server through one global pointer and either
 * set an atomic flag or post a task, so trackers and semaphores are touched on the queue alone. A
 * 10 ms timer drives semaphore processing and, more rarely, housekeeping with the status report
 * and the group check. start() and stop() depend on their order of steps: the running flag, the
 * engine's started and stopped events and the queue's cleanup task tie them together.
 */
#include "tavricsem/TavricSemServer.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "configuration/records/BlobInfo.h"
#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"
#include "shared/runtime/TaskCpuBudget.h"
#include "shared/util/Utils.h"
#include "shared/util/UtilsFiles.h"
#include "shared/util/UtilsNetwork.h"

namespace
{
    constexpr const char* kTag = "KPXServer";
    constexpr uint64_t kTickIntervalMs = 10;
    // Counted in timer tasks: 100 ticks of 10 ms make housekeeping run about once a second.
    constexpr int32_t kTicksPerHousekeeping = 100;
    constexpr int32_t kDefaultGroupsCheckSecs = 60;
    // An interval from 1 to 29 seconds is only warned about and then used as configured.
    constexpr int32_t kExcessiveIoBelowSecs = 30;
    constexpr uint64_t kDrainPollMs = 100;
    // sem_open takes a single path component, and the kernel adds "sem." to the 255-byte limit.
    constexpr size_t kMaxSignalNameLength = 251;

    // Building a std::string from a null pointer is undefined, so a null group id becomes an empty
    // one first.
    const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

    // The daemon notes its start on the wall clock. Its age is taken over once, onto the
    // monotonic clock of getNowMs, so that no later step of the wall clock moves the report's
    // uptime. Without a start time the uptime counts from here.
    uint64_t monotonicProcessStartMs(uint64_t startWallMs)
    {
        const uint64_t nowMs = static_cast<uint64_t>(Utils::getTickMs());
        const uint64_t wallMs = Utils::getWallclockMs();
        // With a start at wall time 1000000, a wall clock of 1005000 and a monotonic clock of
        // 90000, the age is 5000 and the result 85000. A start that lies in the future, after the
        // wall clock was set back, counts as age 0.
        const uint64_t ageMs = startWallMs != 0 && wallMs > startWallMs ? wallMs - startWallMs : 0;
        // An age beyond the monotonic clock would wrap round in unsigned arithmetic, so the result
        // stops at 0.
        return nowMs > ageMs ? nowMs - ageMs : 0;
    }
} // namespace

// The engine's callbacks carry no context argument, so they find their server here. It is written
// only by the constructor and the destructor; with two servers alive, events go to the one
// constructed last.
TavricSemServer* g_thisTavricSemCtlServerInstance = nullptr;

// The configuration is copied, so start() can correct values without touching the caller's object,
// and the pointer must not be null. The engine is kept by reference and must outlive the server.
// The semaphores and statusReport members are built from the configuration and options members,
// which works because the header declares those two earlier; reordering the declarations would
// read them before they are constructed.
TavricSemServer::TavricSemServer(const ConfigurationObjects::TavricSemServerConfiguration* configurationIn,
                                 IServiceEngineApi& engineIn, TavricSemServerOptions optionsIn)
    : configuration(*configurationIn),
      engine(engineIn),
      options(std::move(optionsIn)),
      semaphores(*this, SemaphoreProtocol::Settings{options.semaphoreSenderCheck, options.semaphoreLimits}),
      statusReport(*this, ServiceStatusReport::Identity{configuration.id, Utils::getHostName(),
                                                        Utils::deviceIdFromMachineIdFile(options.machineIdFile.c_str()),
                                                        monotonicProcessStartMs(options.processStartWallMs)})
{
    semaphores.setOwningQueue(&mainQueue);
    statusReport.setOwningQueue(&mainQueue);
    if (options.statusReportWriter)
        statusReport.setFileWriter(options.statusReportWriter);
    // Set before the callbacks are registered, so an event finds the server from the first moment
    // it can arrive.
    g_thisTavricSemCtlServerInstance = this;
    registerCallbacks();
}

// A server that is still running is stopped first; after an earlier stop() that call returns at
// once. The global pointer is cleared only if it still names this server, so destroying an older
// one does not cut off a newer one.
TavricSemServer::~TavricSemServer()
{
    stop();
    if (g_thisTavricSemCtlServerInstance == this)
        g_thisTavricSemCtlServerInstance = nullptr;
}

// Runs once, from the constructor; start() does not repeat it, so a restart after stop() relies on
// the same registration.
void TavricSemServer::registerCallbacks()
{
    ServiceEngineEvents events;
    events.onEngineStarted = on_TAVRIC_ENGINE_STARTED;
    events.onEngineStopped = on_TAVRIC_ENGINE_STOPPED;
    events.onGroupCreated = on_TAVRIC_GROUP_CREATED;
    events.onGroupCreateFailed = on_TAVRIC_GROUP_CREATE_FAILED;
    events.onGroupDeleted = on_TAVRIC_GROUP_DELETED;
    events.onGroupConnected = on_TAVRIC_GROUP_CONNECTED;
    events.onGroupConnectFailed = on_TAVRIC_GROUP_CONNECT_FAILED;
    events.onGroupDisconnected = on_TAVRIC_GROUP_DISCONNECTED;
    events.onGroupJoined = on_TAVRIC_GROUP_JOINED;
    events.onGroupJoinFailed = on_TAVRIC_GROUP_JOIN_FAILED;
    events.onGroupLeft = on_TAVRIC_GROUP_LEFT;
    events.onGroupBlobSent = on_TAVRIC_GROUP_BLOB_SENT;
    events.onGroupBlobSendFailed = on_TAVRIC_GROUP_BLOB_SEND_FAILED;
    events.onGroupBlobReceived = on_TAVRIC_GROUP_BLOB_RECEIVED;
    engine.registerEventCallbacks(events);
}

// Returns true at once when already running. A refusal over FIPS or the signal name comes before
// any thread is started. A later failure, from the certificate store onwards, returns false with
// the queue, timer and watcher already up and running set, so stop() or the destructor is what
// takes them down.
bool TavricSemServer::start()
{
    if (running.load())
        return true;
    // The engine's shutdown at the last stop turned the process's logger off, and only the
    // engine's initialization turns it on again: a start refused before that must still say why.
    if (ILogger* const logger = g_logger.load())
        logger->enable();

    if (configuration.fipsCrypto.enabled &&
        !Crypto::setFipsEngine(configuration.fipsCrypto.path.c_str(), configuration.fipsCrypto.debug,
                               configuration.fipsCrypto.curves.c_str(), configuration.fipsCrypto.ciphers.c_str()))
    {
        TAVRIC_LOGF(kTag, "failed to set FIPS crypto");
        return false;
    }
    if (!claimSignalName())
        return false;

    // Held by reference, so the corrections below stay in the service's configuration and are what
    // later readers see. An interval of 0 or -5 becomes 1 second, and a missing file name turns
    // the report off without refusing the start.
    auto& reportSettings = configuration.statusReport;
    if (reportSettings.enabled)
    {
        if (reportSettings.fileName.empty())
        {
            TAVRIC_LOGW(kTag, "status reporting disable due to no file name provided");
            reportSettings.enabled = false;
        }
        else if (reportSettings.intervalSecs < 1)
        {
            reportSettings.intervalSecs = 1;
            TAVRIC_LOGW(kTag, "status reporting intervalSecs forced to %d seconds", reportSettings.intervalSecs);
        }
    }

    mainQueue.setName("kpxSrvMainQ");
    mainQueue.setMaxQueue(kMaxWaitingRequests);
    mainQueue.start(TaskExecutor::dtpNormal);
    // These fields belong to the queue, so they are set there, and the wait ensures they are ready
    // before the timer posts its first tick. Setting groupsCheckNeeded again makes a restarted
    // service check its groups anew.
    mainQueue.submitAndWait("start", [this, &reportSettings] {
        statusReport.resetSchedule();
        statusReport.setSettings({reportSettings.fileName, reportSettings.intervalSecs, reportSettings.enabled,
                                  reportSettings.runCmd, reportSettings.includeGroupDetail});
        groupsCheckNeeded = true;
        tickCount = 0;
    });
    // Undoes the reportCommands.stop() of an earlier stop(), just as setAcceptingTasks(true) below
    // undoes what drain() did to cmdLauncher. Without both, a restarted service would run no
    // report command.
    reportCommands.resume();
    cmdLauncher.setName("cmdLauncher");
    cmdLauncher.setAcceptingTasks(true);
    cmdLauncher.start(TaskExecutor::dtpNormal);
    reportWriter = std::make_unique<DiskWriter>();
    processMonitor.start();

    startWatchdog();

    // Set before the timer and the watcher start, because ticks, received requests and
    // configuration signals are ignored while it is false. It also precedes the steps that can
    // still fail: stop() does nothing unless it is set, and would otherwise leave their threads
    // behind.
    running.store(true);

    startExternalHealthCheckResponder();
    mainTimer.start("mainTimer", timerCallbackHelper, this, kTickIntervalMs);
    startGroupsWatcher();

    if (!configuration.certStoreFileName.empty())
    {
        const int rc =
            engine.openCertStore(configuration.certStoreFileName.c_str(), configuration.certStorePasswordHex.c_str());
        if (rc != 0)
        {
            TAVRIC_LOGF(kTag, "tavricOpenCertStore() failed with error code %d", rc);
            return false;
        }
    }

    std::string policy;
    std::string failedField;
    if (!configuration.engineHandOverText(policy, failedField))
    {
        TAVRIC_LOGF(kTag, "cannot write the engine policy: '%s'", failedField.c_str());
        return false;
    }
    int rc = engine.initialize(policy.c_str(), "{}", nullptr);
    if (rc != 0)
    {
        TAVRIC_LOGF(kTag, "tavricInitialize() failed with error code %d", rc);
        return false;
    }
    // A return of 0 does not set engineStarted; only the engine's started event does. Until that
    // arrives, ticks skip the semaphores and housekeeping does nothing.
    rc = engine.start();
    if (rc != 0)
    {
        TAVRIC_LOGF(kTag, "tavricStart() failed with error code %d", rc);
        return false;
    }

    startSignalListener();
    return true;
}

// Picks one source of groups: a configured file wins over a command, and with neither no watcher
// is made, which leaves groupsWatcher null.
void TavricSemServer::startGroupsWatcher()
{
    const std::string& file = configuration.groupsConfigurationFileName;
    const std::string& command = configuration.groupsConfigurationFileCommand;
    if (file.empty() && command.empty())
        return;

    int32_t& checkSecs = configuration.groupsConfigurationFileCheckSecs;
    // A negative interval such as -1 becomes 60. Zero is neither replaced nor warned about and
    // goes to the watcher as it is.
    if (checkSecs < 0)
    {
        checkSecs = kDefaultGroupsCheckSecs;
        TAVRIC_LOGI(kTag, "setting groupsConfigurationFileCheckSecs to %d seconds", checkSecs);
    }
    else if (checkSecs > 0 && checkSecs < kExcessiveIoBelowSecs)
    {
        TAVRIC_LOGW(kTag, "groupsConfigurationFileCheckSecs of %d seconds may cause excessive I/O", checkSecs);
    }

    groupsWatcher = std::make_unique<ContentWatcher>();
    groupsWatcher->setCommandLimits(options.groupsCommandTimeoutMs, kMaxGroupsDocumentBytes);
    groupsFileProblem.clear();
    if (!file.empty())
    {
        // The callback captures nothing, so the server travels as the context pointer. The content
        // the watcher offers is ignored: the handler gets the path and reads the file itself.
        groupsWatcher->start(file.c_str(), checkSecs, this,
                             [](ContentWatcher* watcher, ContentWatcher::NotificationType_t, void* context,
                                const unsigned char*, size_t) {
                                 (void)watcher;
                                 auto* server = static_cast<TavricSemServer*>(context);
                                 server->processGroupsConfigurationFileChange(
                                     server->configuration.groupsConfigurationFileName.c_str());
                             });
    }
    else
    {
        // The "@" prefix tells the watcher that the text is a command and not a path. The handler
        // takes the whole result of the run, because the exit code decides whether the output
        // counts.
        groupsWatcher->start(("@" + command).c_str(), checkSecs, this,
                             [](ContentWatcher* watcher, ContentWatcher::NotificationType_t, void* context,
                                const unsigned char*, size_t) {
                                 static_cast<TavricSemServer*>(context)->onGroupsCommandRan(
                                     watcher->lastCommandResult());
                             });
    }
}

// The name with its placeholders replaced; empty when no signal is configured.
std::string TavricSemServer::resolveSignalName() const
{
    if (configuration.configurationCheckSignalName.empty())
        return {};
    // The id goes in first and environment placeholders are replaced in the result, so a
    // placeholder inside the id is replaced too. With the id "a1", "check-${id}" becomes
    // "check-a1".
    return Utils::replaceEnvPlaceHolders(
        Utils::replaceString(configuration.configurationCheckSignalName, "${id}", configuration.id).c_str());
}

// Returns the reason as text for the log, and an empty string when the name can be used. A name of
// 251 bytes passes and one of 252 is refused.
std::string TavricSemServer::whySignalNameIsUnusable(const std::string& name)
{
    if (name.empty())
        return "it is empty once its placeholders are replaced";
    if (name.find('/') != std::string::npos)
        return "it holds '/' and a named semaphore's name is a single path component";
    if (name.size() > kMaxSignalNameLength)
        return "it is longer than " + std::to_string(kMaxSignalNameLength) + " bytes";
    return {};
}

// Before anything starts: a second service on the same semaphore would take it away from the
// first when it stops, so it does not start at all.
bool TavricSemServer::claimSignalName()
{
    const std::string name = resolveSignalName();
    // A missing or unusable name does not keep the service from starting. There is nothing to
    // claim, and startSignalListener() logs the reason later.
    if (configuration.configurationCheckSignalName.empty() || !whySignalNameIsUnusable(name).empty())
        return true;
    switch (signalLock.acquire(name))
    {
    case SignalNameLock::Outcome::held: return true;
    // The only outcome that refuses the start.
    case SignalNameLock::Outcome::busy:
    {
        std::string holder =
            signalLock.holderPid() > 0 ? "process " + std::to_string(signalLock.holderPid()) : "another process";
        if (!signalLock.holderName().empty())
            holder += " (" + signalLock.holderName() + ")";
        TAVRIC_LOGF(kTag,
                    "the configuration check semaphore '%s' of the id '%s' is held by %s (lock file '%s') - not "
                    "starting a second service on it",
                    name.c_str(), configuration.id.c_str(), holder.c_str(), signalLock.path().c_str());
        return false;
    }
    // A lock that could not be tried does not prove that another service holds the name, so the
    // service starts. As the lock is not held, startSignalListener() then leaves the semaphore
    // alone, and signalled checks are unavailable.
    case SignalNameLock::Outcome::failed:
        TAVRIC_LOGE(kTag, "cannot claim the configuration check semaphore '%s': %s", name.c_str(),
                    signalLock.error().c_str());
        return true;
    }
    return true;
}

void TavricSemServer::startSignalListener()
{
    if (configuration.configurationCheckSignalName.empty())
    {
        TAVRIC_LOGW(kTag, "no configurationCheckSignalName provided - signalled change will not be supported");
        return;
    }
    const std::string name = resolveSignalName();
    TAVRIC_LOGI(kTag, "configuration check semaphore name is '%s'", name.c_str());
    const std::string unusable = whySignalNameIsUnusable(name);
    if (!unusable.empty())
        TAVRIC_LOGE(kTag, "configuration check semaphore name '%s' is refused: %s", name.c_str(), unusable.c_str());
    // Without the claim the semaphore is left alone: it may be another service's.
    if (!unusable.empty() || !signalLock.isHeld() ||
        !signalListener.start(name.c_str(), cb_onCheckConfigurationSignalled, this))
        TAVRIC_LOGE(kTag, "failed to start the configuration signal listener with a name of '%s'", name.c_str());
}

void TavricSemServer::startWatchdog()
{
    const auto& watchdog = configuration.internals.watchdog;
    // Checked before the configuration, since a process halted at a breakpoint would look like a
    // hung queue to the watchdog.
    if (Utils::isDebuggerPresent())
        TAVRIC_LOGW(kTag, "watchdog has been disabled due to this process being debugged");
    else if (watchdog.enabled)
        mainQueue.startWatchdog(&watchdog);
    else
        TAVRIC_LOGW(kTag, "watchdog has been disabled in configuration");
    // Applies in all three cases above, so slow tasks have their threshold even without a
    // watchdog.
    mainQueue.setSlowExecutionThresholdMs(watchdog.slowExecutionThresholdMs);
    // Held to its budget whether or not the watchdog runs, so every debug build checks it.
    TaskCpuBudget::watch(mainQueue, TaskCpuBudget::shortestBudgetMs());
}

void TavricSemServer::stopWatchdog() { mainQueue.stopWatchdog(); }

void TavricSemServer::startExternalHealthCheckResponder()
{
    const auto& settings = configuration.externalHealthCheckResponder;
    // Port 0 means that no responder is wanted.
    if (settings.listenPort == 0)
        return;
    healthCheckResponder = std::make_unique<ExternalHealthCheckResponder>(settings.listenPort, settings.immediateClose,
                                                                          this, options.maxKeptHealthCheckConnections);
    // Failing to listen is not fatal: the half-started responder is removed and start() carries on
    // without it.
    if (!healthCheckResponder->start())
    {
        TAVRIC_LOGE(kTag, "failed to start the external health check responder on port %d", settings.listenPort);
        stopExternalHealthCheckResponder();
    }
}

void TavricSemServer::stopExternalHealthCheckResponder()
{
    if (healthCheckResponder)
    {
        healthCheckResponder->stop();
        healthCheckResponder.reset();
    }
}

void TavricSemServer::stop()
{
    // The exchange lets just one caller do the teardown; a second caller returns at once, perhaps
    // before the first has finished. From here on, ticks post no tasks, and requests still queued
    // are dropped when their turn comes.
    if (!running.exchange(false))
        return;
    TAVRIC_LOGD(kTag, "stopping...");

    // The report's command ends while the engine stops, and one queued later does not start.
    reportCommands.stop();
    signalListener.stop();
    // Released only after the listener has ended, so another service cannot claim the name while
    // this one still waits on the semaphore.
    signalLock.release();
    // Before the engine stops, so the groups command it ends is still told in the log. Nothing
    // else reaches the watcher once the signal listener has stopped.
    if (groupsWatcher)
    {
        groupsWatcher->cancel();
        groupsWatcher.reset();
    }
    // Within the runner's end of a command (about 1 s), and before the engine's shutdown ends the
    // log. A report written later finds "cmdLauncher" closed and hands on no command.
    drain(cmdLauncher);

    // The wait below ends with the engine's stopped event. An engine that never reported its start
    // might never send one, so the wait is skipped then.
    if (engineStarted.load())
    {
        // Clears a notification left from earlier. It has to come before engine.stop(), since the
        // stopped event may arrive during that call and a later reset would erase it, leaving the
        // wait without an end.
        stopHandOff.reset();
        engine.stop();
        stopHandOff.wait();
        stopHandOff.reset();
    }
    // Called even when the engine never started, which covers a start() that failed halfway.
    engine.shutdown();

    mainTimer.stop();
    stopExternalHealthCheckResponder();

    // On the queue, so no task still queued ever sees a tracker or semaphore half removed.
    mainQueue.submitAndWait("doCleanup", [this] { doCleanup(); });

    processMonitor.stop();
    stopWatchdog();
    // Nothing hands it a report any more. A disk that takes nothing holds the stop for the writer's
    // bound; the write it finishes later reaches nothing.
    reportWriter.reset();
    statusReport.leaveWrites();
    // Last of the threads to go, because the cleanup task above needs the queue.
    mainQueue.stop();
    TAVRIC_LOGD(kTag, "stopped");
}

void TavricSemServer::drain(TaskExecutor& executor)
{
    // New tasks are refused first, otherwise the executor might never become idle. The loop has no
    // time limit, so a task that does not end holds the caller; stop() therefore ends the report's
    // command before it drains cmdLauncher.
    executor.setAcceptingTasks(false);
    while (!executor.isIdle())
        std::this_thread::sleep_for(std::chrono::milliseconds(kDrainPollMs));
    executor.stop();
}

// Only local state is dropped here. The engine has been shut down by now, so no group is deleted
// or left through it.
void TavricSemServer::doCleanup()
{
    TAVRIC_DCHECK_ON_QUEUE(mainQueue);
    for (const auto& entry : trackers)
        TAVRIC_LOGD(kTag, "doCleanup deleting group %s", entry.first.c_str());
    trackers.clear();
    semaphores.clear();
}

bool TavricSemServer::timerCallbackHelper(void* context)
{
    return static_cast<TavricSemServer*>(context)->timerCallback();
}

bool TavricSemServer::timerCallback()
{
    // The flag is tested first, so a tick that fires during stop() posts nothing and a refused
    // task is not logged as fatal then.
    if (running.load() && !mainQueue.submit("timerCallback", [this] { onTimerTask(); }))
        TAVRIC_LOGF(kTag, "TaskExecutor enqueue failure for timerCallback()");
    return true;
}

void TavricSemServer::onTimerTask()
{
    TAVRIC_DCHECK_ON_QUEUE(mainQueue);
    if (engineStarted.load())
        semaphores.processSemaphores();
    // Ticks are counted even while the engine is down. The 100th resets the count and posts
    // housekeeping; tickCount needs no lock, as it is used on the queue alone.
    if (++tickCount >= kTicksPerHousekeeping)
    {
        tickCount = 0;
        performHousekeeping();
    }
}

// Posts a task instead of doing the work, so this public method can be called from any thread.
void TavricSemServer::performHousekeeping()
{
    if (!mainQueue.submit("performHousekeeping", [this] { onHousekeepingTask(); }))
        TAVRIC_LOGF(kTag, "TaskExecutor enqueue failure for performHousekeeping()");
}

void TavricSemServer::onHousekeepingTask()
{
    TAVRIC_DCHECK_ON_QUEUE(mainQueue);
    // Leaving early keeps groupsCheckNeeded set, so the first group check happens in the first
    // housekeeping after the engine has started, within about a second.
    if (!engineStarted.load())
        return;
    statusReport.produceStatusReportIfNeeded();
    if (groupsCheckNeeded)
    {
        checkOnGroups();
        groupsCheckNeeded = false;
    }
}

void TavricSemServer::cb_onCheckConfigurationSignalled(const void* context)
{
    // Casting const away is valid here because the listener was given this non-const server as its
    // context.
    static_cast<TavricSemServer*>(const_cast<void*>(context))->onCheckConfigurationSignalled();
}

// The watcher reads the file (or runs the command) at once, on its own thread, after the checks
// that keep a FIFO or a directory from ever being opened for reading; the service queue and this
// listener never wait on the file.
void TavricSemServer::onCheckConfigurationSignalled()
{
    TAVRIC_LOGD(kTag, "onCheckConfigurationSignalled");
    // The watcher is null when neither a groups file nor a command is configured, and a signal
    // then has no effect.
    if (!running.load() || !groupsWatcher)
        return;
    // Requested before the wake-up: the other way round, the watcher's thread could wake and
    // finish its check before the request is set.
    groupsWatcher->reportAtNextCheck();
    groupsWatcher->issueWakeUp();
}

void TavricSemServer::onExternalHealthCheck() { healthCheckCount.fetch_add(1); }

// ---- Engine events --------------------------------------------------------------------------

void TavricSemServer::on_TAVRIC_ENGINE_STARTED(const char* json)
{
    if (g_thisTavricSemCtlServerInstance != nullptr)
        g_thisTavricSemCtlServerInstance->onEngineStarted(json);
}

void TavricSemServer::on_TAVRIC_ENGINE_STOPPED(const char* json)
{
    if (g_thisTavricSemCtlServerInstance != nullptr)
        g_thisTavricSemCtlServerInstance->onEngineStopped(json);
}

void TavricSemServer::onEngineStarted(const char*)
{
    TAVRIC_LOGD(kTag, "onEngineStarted");
    engineStarted.store(true);
}

void TavricSemServer::onEngineStopped(const char*)
{
    TAVRIC_LOGD(kTag, "onEngineStopped");
    // Cleared before the notification, so the thread woken in stop() already sees the engine as
    // down.
    engineStarted.store(false);
    stopHandOff.notify();
}

void TavricSemServer::on_TAVRIC_GROUP_BLOB_SENT(const char* groupId, const char*)
{
    if (g_thisTavricSemCtlServerInstance != nullptr)
        g_thisTavricSemCtlServerInstance->queueBlobSendEvent("onGroupBlobSent", groupId);
}

void TavricSemServer::on_TAVRIC_GROUP_BLOB_SEND_FAILED(const char* groupId, const char*)
{
    if (g_thisTavricSemCtlServerInstance != nullptr)
        g_thisTavricSemCtlServerInstance->queueBlobSendEvent("onGroupBlobSendFailed", groupId);
}

void TavricSemServer::queueBlobSendEvent(const char* taskName, const char* groupId)
{
    // The task only writes a debug line: one per descriptor sent is not worth a queue hop.
    if (!logLevelOn(ILogger::debug))
        return;
    // The group id is copied because the task runs after the engine's callback has returned. The
    // task name is kept as a bare pointer, so callers must pass text that lives on, as the string
    // literals above do. The tracker lookup has to wait for the queue, and an unknown group is not
    // logged.
    mainQueue.submit(taskName, [this, taskName, id = std::string(orEmpty(groupId))] {
        if (getTracker(id.c_str()) != nullptr)
            TAVRIC_LOGD(kTag, "%s : '%s'", taskName, id.c_str());
    });
}

void TavricSemServer::on_TAVRIC_GROUP_BLOB_RECEIVED(const char* groupId, const char* blobInfoJson, const uint8_t* blob,
                                                    size_t size, const char*)
{
    if (g_thisTavricSemCtlServerInstance != nullptr)
        g_thisTavricSemCtlServerInstance->onGroupBlobReceived(groupId, blobInfoJson, blob, size);
}

void TavricSemServer::onGroupBlobReceived(const char* groupId, const char* blobInfoJson, const uint8_t* blob,
                                          size_t size)
{
    ConfigurationObjects::BlobInfo info;
    // The payload type comes from this JSON, and without it the blob cannot be interpreted, so the
    // request is dropped.
    if (!info.deserialize(blobInfoJson))
    {
        TAVRIC_LOGW(kTag, "onGroupBlobReceived: cannot parse blob info JSON");
        return;
    }
    // A null blob is read as empty text and its size is ignored, so null with a size of 12 is
    // parsed as 0 bytes.
    const char* bytes = blob != nullptr ? reinterpret_cast<const char*>(blob) : "";
    // Parsed before the hop to the queue, so a blob that yields no request never takes up a place
    // there.
    std::optional<SemaphoreRequest> request = SemaphoreProtocol::parseBlob(
        info.payloadType, bytes, blob != nullptr ? size : 0, unreadableRequestLines, getNowMs());
    if (!request)
        return;
    // kBounded holds this submission to the limit set in start(), so a flood of requests cannot
    // grow the queue without end. The timer and housekeeping tasks are submitted without it.
    const bool queued = mainQueue.submit(
        "onGroupBlobReceived",
        [this, id = std::string(orEmpty(groupId)), source = std::move(info.source), r = std::move(*request)] {
            // Tested again when the task runs, since stop() may have begun while the request was
            // waiting.
            if (running.load())
                semaphores.onMessage(id, source, r);
        },
        TaskExecutor::kBounded);
    // Drops tend to come in bursts, so the limiter decides whether this one is logged.
    if (!queued && droppedRequestLines.admit(getNowMs()))
        TAVRIC_LOGE(kTag, "TaskExecutor enqueue failure for onGroupBlobReceived()%s", droppedRequestLines.suffix());
}

// ---- Protocol host and status source --------------------------------------------------------

uint64_t TavricSemServer::getNowMs() { return static_cast<uint64_t>(Utils::getTickMs()); }

bool TavricSemServer::isTrackedGroup(const std::string& groupId) { return getTracker(groupId.c_str()) != nullptr; }

// An empty group id is logged as *NONE* and nothing is sent.
void TavricSemServer::sendDescriptor(const std::string& groupId, const std::string& descriptorJson)
{
    TAVRIC_LOGD(kTag, "sendJsonBlob '%s' to '%s'", descriptorJson.c_str(),
                groupId.empty() ? "*NONE*" : groupId.c_str());
    if (groupId.empty())
        return;
    // Every descriptor goes with the same blob parameters: written once.
    static const std::string infoJson = [] {
        ConfigurationObjects::BlobInfo info;
        info.payloadType = SemaphoreProtocol::kJsonBlobPayloadType;
        info.rtpHeader.pt = SemaphoreProtocol::kDescriptorRtpPayloadType;
        return info.serialize(-1);
    }();
    // The length excludes the terminating null, so the receiver gets the bare JSON bytes.
    engine.sendGroupBlob(groupId.c_str(), reinterpret_cast<const uint8_t*>(descriptorJson.data()),
                         descriptorJson.size(), infoJson.c_str());
}

uint64_t TavricSemServer::getWallclockMs() { return Utils::getWallclockMs(); }

TaskExecutor::Statistics TavricSemServer::getQueueStatistics() { return mainQueue.getStatistics(); }

double TavricSemServer::getSystemCpuLoad() { return processMonitor.cpuLoad().currentLoad.load(); }

// Returns copies, so the report can use them without holding on to the trackers. The map's order
// carries over, which lists the groups sorted by id.
std::vector<StatusReportGroup> TavricSemServer::getGroups()
{
    TAVRIC_DCHECK_ON_QUEUE(mainQueue);
    std::vector<StatusReportGroup> groups;
    groups.reserve(trackers.size());
    for (const auto& entry : trackers)
        groups.push_back({entry.second->id, entry.second->name, entry.second->state});
    return groups;
}

bool TavricSemServer::runWrite(std::function<void()> write)
{
    // One report waits at a time, so its size never counts against the writer's bound.
    return reportWriter != nullptr &&
           reportWriter->submit("status report", configuration.statusReport.fileName, 0, std::move(write));
}

bool TavricSemServer::launchCommand(const std::string& command)
{
    // The command is captured by value because it runs later on another thread. The captured
    // server stays valid, as drain() waits for this task during stop().
    return cmdLauncher.submit("produceStatusReportIfNeeded",
                              [this, command] { statusReport.runCommand(reportCommands, command); });
}
