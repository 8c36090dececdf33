/*
 * Runs the engine's life cycle: construction starts the queues, initialization resets the state,
 * start brings up the services, stop takes them down and clean-up releases the rest. Most state is
 * changed in tasks on "engineMainQ", and calls from other threads either queue such a task or wait
 * for it. Slower work goes to "slowIo" and the disk writer. A stopped engine can be started again,
 * because stop only closes the queues to new tasks, while clean-up destroys them and is final.
 */
#include "tavric/engine/Engine.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "configuration/base/JsonNesting.h"
#include "configuration/records/EventDetails.h"
#include "shared/base/BuildFacts.h"
#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/crypto/CertStore.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/MissionGenerator.h"

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr const char* kNullGuid = "{00000000-0000-0000-0000-000000000000}";
}

std::atomic<uint64_t> g_processStartTs{0};

std::unique_ptr<IEngineOperations> createEngine(IEngineHost& host) { return std::make_unique<Engine>(host); }

Engine::Engine(IEngineHost& host)
    : _host(host),
      _decodeArea(std::make_unique<int16_t[]>(kDecodeAreaSamples)),
      _relayLinks(this, Utils::deviceIdFromMachineIdFile("/etc/machine-id"))
{
    // Both queues run from construction on, so performInitialization already has a queue to wait
    // on.
    _mainQueue = std::make_unique<TaskExecutor>();
    _mainQueue->setName("engineMainQ");
    _mainQueue->start(TaskExecutor::dtpHighest);
    _slowIoQueue = std::make_unique<TaskExecutor>();
    _slowIoQueue->setName("slowIo");
    _slowIoQueue->start(TaskExecutor::dtpNormal);
    _diskWriter = std::make_unique<DiskWriter>();
}

Engine::~Engine()
{
    // Normally clean-up ran first; this covers an engine dropped without it.
    if (_mainQueue != nullptr || _slowIoQueue != nullptr)
    {
        // performCleanup resets both queue pointers, so after an explicit clean-up this branch is
        // skipped.
        performCleanup();
    }
    _rtpPacketPool.clear();
    _blobPacketPool.clear();
}

// The caller does not wait for the task, so a task must own what it uses or capture pointers that
// stay valid until it has run.
void Engine::queueOnMain(const char* name, TaskExecutor::Function task) { _mainQueue->submit(name, std::move(task)); }

// Waits, so the node id and the discovery manager exist when this returns.
void Engine::performInitialization()
{
    _mainQueue->submitAndWait("performInitialization", [this] { initialize(); });
}

void Engine::initialize()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    _database.clearMaintained();
    _discoveryManager.reset();
    _housekeepingTimerId = 0;
    _lastHousekeepingTs = 0;
    _missionId.clear();
    _certStore = nullptr;
    _sysFlags = 0;

    const std::string sysFlags = Utils::getEnvString("TAVRIC_SYS_FLAGS_0", "");
    if (!sysFlags.empty())
    {
        // Read as a decimal number: "5" sets bits 0 and 2, and text that does not start with a
        // number gives 0.
        _sysFlags = static_cast<uint64_t>(std::atoll(sysFlags.c_str()));
        TAVRIC_LOGI(TAG, "TAVRIC_SYS_FLAGS_0 set to %llu", static_cast<unsigned long long>(_sysFlags));
    }

    _identity.clear();
    // Each initialization draws a new node id. The binary form is derived from the same text that
    // discovery advertises below, so the two must be changed together.
    _identity.nodeId = Utils::makeUuidString();
    Utils::nodeIdFromString(_identity.nodeId.c_str(), &_nodeId);

    _discoveryManager = makeReferenced<DiscoveryManager>();
    _discoveryManager->setTaskExecutor(_mainQueue.get());
    // Discovery keeps the engine as its listener, which is why deinitialize detaches it before the
    // engine goes.
    _discoveryManager->setDiscoveryListener(this);
    _discoveryManager->setDiscoveryState(&_host.discoveryState());
    _discoveryManager->setPooledPacketAllocator(this);
    _discoveryManager->setMulticastRejoinSecs(_policy.networking.multicastRejoinSecs);
    _discoveryManager->setAdvertisedNodeId(_identity.nodeId.c_str());
    _discoveryManager->setAdvertisedTool((std::string("Tavric Engine ") + BuildFacts::kVersion).c_str());

    _engineSubscriber = nullptr;
    _groupSubscriber = nullptr;
    _bridgeSubscriber = nullptr;
    _nexhubSubscriber = nullptr;
    _housekeeperRunning = false;
    _lastQueueStatsLogTs = 0;
    _lastVacuumCheckTs = 0;
    _started = false;
    _groupKeyCounter = 0;
    _lastRoundtripTs = 0;
    _lastTimelineHousekeepingTs = 0;
    _lastDiscoveryHousekeepingTs = 0;
    _database.setNeedsCleaning(true);
    _audioRegistryIdCounter = 0;
    _fileMicrophoneCounter = 0;
}

// The engine keeps the bare pointer and does not own the store. The change takes effect when the
// task runs, not when this returns.
void Engine::setCertStore(CertStore* store)
{
    queueOnMain("setCertStore", [this, store] { _certStore = store; });
}

void Engine::setTempStoragePath(const char* path)
{
    // The path is copied before queueing, since the caller's text may be gone when the task runs;
    // null counts as empty.
    queueOnMain("setTempStoragePath",
                [this, text = std::string(path != nullptr ? path : "")] { _tempStoragePath = text; });
}

void Engine::setEngineNotificationSubscriber(IEngineNotifications* subscriber)
{
    queueOnMain("setEngineNotificationSubscriber", [this, subscriber] { _engineSubscriber = subscriber; });
}

void Engine::setGroupNotificationSubscriber(IGroupNotifications* subscriber)
{
    queueOnMain("setGroupNotificationSubscriber", [this, subscriber] { _groupSubscriber = subscriber; });
}

void Engine::setBridgeNotificationSubscriber(IBridgeNotifications* subscriber)
{
    queueOnMain("setBridgeNotificationSubscriber", [this, subscriber] { _bridgeSubscriber = subscriber; });
}

void Engine::setNexhubNotificationSubscriber(INexhubNotifications* subscriber)
{
    queueOnMain("setNexhubNotificationSubscriber", [this, subscriber] { _nexhubSubscriber = subscriber; });
}

// Calling it on a started engine changes nothing and answers true. Otherwise it returns once the
// start task has run; a database or timeline setup that fails does not alter the result.
bool Engine::start()
{
    if (_started)
    {
        return true;
    }
    _started = true;
    _processMonitor.start();
    g_processStartTs = Utils::getWallclockMs();

    // Undoes what the last stop closed. The queues must accept tasks again before the start task
    // is submitted, or it would be refused.
    _reportCommands.resume();
    _mainQueue->setAcceptingTasks(true);
    _slowIoQueue->setAcceptingTasks(true);

    _mainQueue->submitAndWait("start", [this] {
        _nextStatusReportTs = 0;
        // A command of the last run that a stopped writer never handed on must not hold back this one's.
        _statusReportCommandPending = std::make_shared<std::atomic<bool>>(false);
        // The counters begin at zero for each run, and the limit is taken from the policy again.
        g_newInboundProcessorsAllowed = 0;
        g_newInboundProcessorsDenied = 0;
        g_maxActiveRtpProcessors = _policy.internals.tuning.maxActiveRtpProcessors;
        applyPoolLimits();
        _timerManager.start();

        if (Utils::getEnvBool("TAVRIC_DISABLE_DATABASE", false))
        {
            TAVRIC_LOGW(TAG, "database operation has been disabled by environment");
        }
        else
        {
            _database.open(_policy.database.forceMaintenance, _slowIoQueue.get());
        }

        // Timelines take the database handle and its maintained mark, so they follow the open and
        // come before clearMaintained.
        startTimelines();
        setupAndStartDiscovery();
        loadModules();
        _database.clearMaintained();
        startHouseKeeper();
        startWatchdog();
    });

    TAVRIC_LOGD(TAG, "engine started");
    return true;
}

void Engine::startTimelines()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (!_policy.timelines.enabled)
    {
        TAVRIC_LOGI(TAG, "timeline recording has been disabled");
        return;
    }
    // The manager becomes the engine's only after configure succeeds. Otherwise it is destroyed
    // here, the member stays null and the engine runs without timelines.
    auto manager = std::make_unique<TimelineManager>();
    manager->setStorageQueue(_slowIoQueue.get());
    manager->setDiskWriter(_diskWriter.get());
    manager->setNodeId(_identity.nodeId);
    manager->setGroupTimelineEventNotifier(this);
    manager->setDatabaseNeedsCleaning([this] { _database.setNeedsCleaning(true); });
    if (manager->configure(&_policy.timelines, _database.getHandle(), _database.wasMaintained()))
    {
        manager->start();
        _timelineManager = std::move(manager);
    }
}

void Engine::stopTimelines()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (_timelineManager != nullptr)
    {
        // Waits for the writes and saves already handed to the disk writer and "slowIo".
        _timelineManager->stop();
        _timelineManager.reset();
    }
}

// Answers null when timelines are disabled or could not be configured, so callers must expect a
// group without one.
ReferencePtr<Timeline> Engine::allocateTimeline(const std::string& groupId, const std::string& groupName)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    return _timelineManager != nullptr ? _timelineManager->allocateTimeline(groupId, groupName) : nullptr;
}

void Engine::setupAndStartDiscovery()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (_discoveryManager == nullptr)
    {
        return;
    }
    auto& discovery = _policy.discovery;
    if (!discovery.zelmar.enabled && !discovery.ssdp.enabled && !discovery.sap.enabled && !discovery.cistech.enabled &&
        !discovery.dirorezurur.enabled)
    {
        TAVRIC_LOGI(TAG, "discovery has been disabled");
        return;
    }
    // The defaults are written into the engine's own policy, so they are still there at the next
    // start. An interface named explicitly is kept.
    for (std::string* interfaceName : {&discovery.zelmar.interfaceName, &discovery.ssdp.interfaceName,
                                       &discovery.sap.interfaceName, &discovery.cistech.interfaceName})
    {
        if (interfaceName->empty())
        {
            *interfaceName = _policy.networking.defaultNic;
        }
    }
    // Certificate and key are replaced together even if just one is missing, because a key only
    // works with the certificate it belongs to.
    if (discovery.zelmar.enabled &&
        (discovery.zelmar.security.certificate.empty() || discovery.zelmar.security.key.empty()))
    {
        discovery.zelmar.security.certificate = _policy.security.certificate.certificate;
        discovery.zelmar.security.key = _policy.security.certificate.key;
        TAVRIC_LOGI(TAG, "assigned engine default certificate and key for zelmar discovery");
    }
    if (_discoveryManager->configure(&discovery))
    {
        _discoveryManager->start();
    }
}

// Works from the caller's thread and returns when the final task has run. Groups are left and
// deleted first, while the queue still takes tasks; _internal_stop then removes the ones that
// remain.
void Engine::stop()
{
    // The stop waits for "slowIo", which may be running the status report's command.
    _reportCommands.stop();
    // Recordings the application left running keep what they captured.
    endAllFileRecordings();
    _processMonitor.stop();
    queueForEachGroup("leaveGroup", &Engine::leaveGroupForStop);
    queueForEachGroup("deleteGroup", &Engine::_internal_deleteGroup);

    // Heartbeats are refused once the queues stop accepting, so the watchdogs go first: a stop
    // that takes longer than the hang detection time must not abort the process.
    stopWatchdog();

    // The task itself closes both queues, so it is the last one they run.
    _mainQueue->submitAndWait("stop", [this] {
        _slowIoQueue->setAcceptingTasks(false);
        _mainQueue->setAcceptingTasks(false);
        // The host hears of the stop only if the engine was started, so a second stop does not
        // notify it again.
        if (_started)
        {
            _internal_stop();
            _host.engineHasStopped();
        }
    });
}

// Reached from the stop task and from deinitialize; the _started check makes the second arrival do
// nothing. Users go before what they use: bridges before groups, and timelines before the database
// whose handle they were given.
void Engine::_internal_stop()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (!_started)
    {
        TAVRIC_LOGD(TAG, "_internal_stop already stopped");
        return;
    }
    TAVRIC_LOGD(TAG, "_internal_stop");
    // The stop task has already closed both queues, but clean-up arrives here with the main queue
    // opened again.
    _mainQueue->setAcceptingTasks(false);
    _slowIoQueue->setAcceptingTasks(false);
    _started = false;

    // Timers end first, before the objects their callbacks may use are taken apart.
    _timerManager.stop();
    clearAllTimers();
    stopHouseKeeper();

    while (!_bridges.empty())
    {
        // The id is copied because deleting the bridge removes the map entry that holds it. The
        // loop ends only because each delete shrinks the map.
        const std::string id = _bridges.begin()->first;
        _internal_deleteBridge(id.c_str(), true);
    }

    // Discovery's stop undiscovers every asset: the application hears each, in this task.
    if (_discoveryManager != nullptr)
    {
        _discoveryManager->stop();
    }
    takeAssetReports(true);
    _assetsHeard.clear();

    while (!_groups.empty())
    {
        // Holding a reference keeps the group, and the id passed from it, alive while the delete
        // drops it from the map.
        const ReferencePtr<Group> group = _groups.begin()->second;
        _internal_deleteGroup(group->getId());
    }
    _groupsByKey.clear();

    stopAllDelayedAudioInputs();
    audioSystemShutdown();
    _audioResources.clear();

    _relayLinks.stopAll();

    stopTimelines();
    _database.close();
    // Needed when clean-up runs without a stop before it; stop() has already done this otherwise.
    stopWatchdog();
    unloadModules();

    TAVRIC_LOGD(TAG, "engine stopped @ _internal_stop");
}

// May be called again: once the main queue is gone it returns at once. The order matters, since
// deinitialize needs the main queue, and the queues can be destroyed only after the work that
// feeds them has ended.
void Engine::performCleanup()
{
    if (_mainQueue == nullptr)
    {
        return;
    }
    // Stop left the queue refusing work; this one task must still run, or nothing is released.
    _mainQueue->setAcceptingTasks(true);
    _mainQueue->submitAndWait("performCleanup", [this] { deinitialize(); });
    // Before "slowIo", to which a write may still hand a status report's command; a disk that
    // takes nothing holds this no longer than the writer's stop.
    _diskWriter.reset();
    _diskWriterOwner->leave();
    // Comes before the "slowIo" stop, which would otherwise wait for a report command still
    // running there.
    _reportCommands.stop();
    _slowIoQueue->stop();
    _slowIoQueue.reset();
    _mainQueue->stop();
    _mainQueue.reset();
}

void Engine::deinitialize()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (_discoveryManager != nullptr)
    {
        // Done here as well because _internal_stop returns early on an engine that is not started.
        // On a started one, _internal_stop still passes on the reports this stop raises, and then
        // finds no manager to stop.
        _discoveryManager->stop();
        // A fetch still running would report to this engine after it is gone.
        _discoveryManager->cancelFetches();
        _discoveryManager->setDiscoveryListener(nullptr);
        _discoveryManager.reset();
    }
    _internal_stop();
    // Reports of a manager that stopped without a started engine reach nobody.
    _assetReports.clear();
    _assetsHeard.clear();
    releaseAudioDevices();
    // A stop that never ran leaves the queues accepting; nothing more may start from here.
    _slowIoQueue->setAcceptingTasks(false);
    _rtpPacketPool.clear();
    _blobPacketPool.clear();
}

void Engine::enableWatchdog(bool enable)
{
    _mainQueue->enableWatchdog(enable);
    _slowIoQueue->enableWatchdog(enable);
}

// Expects a JSON array of strings, copied so that the caller may free its text. Elements are
// applied in order, and one that is not a string throws and ends the loop: the changes before it
// stay in effect and the rest are dropped.
void Engine::platformNotifyChanges(const char* changesJson)
{
    std::string text = changesJson != nullptr ? changesJson : "";
    queueOnMain("platformNotifyChanges", [this, text] {
        try
        {
            const nlohmann::json value = ConfigurationObjects::parseJson(text);
            if (!value.is_array())
            {
                TAVRIC_LOGE(TAG, "platformNotifyChanges was not passed an array '%s'", text.c_str());
                return;
            }
            for (const nlohmann::json& element : value)
            {
                const std::string change = element.get<std::string>();
                TAVRIC_LOGD(TAG, "platformNotifyChanges '%s'", change.c_str());
                const bool offline = change == "TAVRIC_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE";
                if (offline || change == "TAVRIC_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE")
                {
                    // Host, leaves and relay links must agree on the state. For the OFFLINE change
                    // all three receive false; for ONLINE, true. Other changes skip this and go
                    // only to the platform.
                    _host.setAppNetworkOnline(!offline);
                    Leaf::setNetworkAvailable(!offline);
                    _relayLinks.networkConnected(!offline);
                }
                PlatformOnPlatformChangeNotification(change.c_str());
            }
        }
        catch (...)
        {
            TAVRIC_LOGE(TAG, "exception in platformNotifyChanges!");
        }
    });
}

void Engine::setMissionId(const char* missionId)
{
    // Null selects the all-zero GUID, while an empty text is stored as it is. The call returns
    // after the new id is in place.
    std::string id = missionId != nullptr ? missionId : kNullGuid;
    _mainQueue->submitAndWait("setMissionId", [this, id] { _missionId = id; });
}

namespace
{
    bool empty(const char* text) { return text == nullptr || text[0] == '\0'; }

    // The certificate and key of the store element, or of the one tagged "-enginedefault"; both
    // stay empty when either cannot be had.
    void identityFromStore(const char* path, const char* passwordHex, const char* element, std::string& certificate,
                           std::string& key)
    {
        // Opens a store of its own from the file, leaving the one given to setCertStore untouched.
        CertStore store;
        if (!store.load(path, passwordHex != nullptr ? passwordHex : ""))
            return;
        std::string id = empty(element) ? std::string() : std::string(element);
        if (id.empty() && !store.getIdOfElementWithTag("-enginedefault", id))
            return;
        // The certificate may already be loaded when the key fails, so both are cleared to avoid
        // returning half an identity.
        if (!store.loadCertificatePemIntoString(id.c_str(), certificate) ||
            !store.loadPrivateKeyPemIntoString(id.c_str(), key))
        {
            certificate.clear();
            key.clear();
        }
    }
}

std::string Engine::generateMission(const char* passphrase, int audioGroupCount, const char* nexhubHost,
                                    const char* missionName, const char* certStoreFileName,
                                    const char* certStorePasswordHex, const char* certStoreElement)
{
    std::string certificate;
    std::string key;
    // A named store is the only source then: if it cannot be opened or lacks the element, the
    // engine's own identity is not used instead and the result is an empty string.
    if (!empty(certStoreFileName))
    {
        identityFromStore(certStoreFileName, certStorePasswordHex, certStoreElement, certificate, key);
    }
    else
    {
        // Written only by initialization, which "apiCallQ" waits for: this task runs there too.
        certificate = _policy.security.certificate.certificate;
        key = _policy.security.certificate.key;
    }
    if (certificate.empty() || key.empty())
    {
        TAVRIC_LOGE(TAG, "no certificate and/or key available for mission generation");
        return {};
    }
    // The bounds, like the identity, are written only by initialization.
    MissionGenerator generator(_policy.discovery.maxMissionGroups, _policy.discovery.maxMissionAttempts);
    // Only the passphrase has null replaced by empty text; host and mission name are passed on as
    // received.
    return generator.generateMission(passphrase != nullptr ? passphrase : "", audioGroupCount, nexhubHost, missionName,
                                     certificate.c_str(), key.c_str());
}

// The map keeps ownership, so the pointer is good only while the group stays in it; use it within
// the same main queue task. A null or unknown id gives null, and the lookup adds no entry.
Group* Engine::getGroup(const char* id)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (id == nullptr)
    {
        return nullptr;
    }
    auto it = _groups.find(id);
    return it != _groups.end() ? it->second.get() : nullptr;
}
