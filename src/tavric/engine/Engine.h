#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "configuration/policy/EnginePolicy.h"
#include "configuration/records/PresenceDescriptor.h"
#include "nhleaf/ILeafNotifications.h"
#include "shared/base/LogRateLimiter.h"
#include "shared/base/MoveOnlyFunction.h"
#include "shared/base/ReferencePtr.h"
#include "shared/discovery/IDiscoveryListener.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/ThreadsafeObjectPool.h"
#include "shared/net/BlobPacket.h"
#include "shared/runtime/DiskWriter.h"
#include "shared/runtime/HighResolutionTimer.h"
#include "shared/runtime/IHighResTimerNotification.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/runtime/TimerManager.h"
#include "shared/storage/EngineDatabase.h"
#include "shared/timeline/IGroupTimelineEventNotifier.h"
#include "shared/timeline/TimelineManager.h"
#include "shared/util/CommandRunner.h"
#include "shared/util/LoadableModule.h"
#include "shared/util/Sys.h"
#include "shared/util/Utils.h"
#include "tavric/audio/AudioInput.h"
#include "tavric/audio/AudioInterfaces.h"
#include "tavric/audio/AudioOutput.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/audio/device/ApplicationDevices.h"
#include "tavric/audio/device/CachedAudioResource.h"
#include "tavric/audio/device/HardwareDevices.h"
#include "tavric/engine/Bridge.h"
#include "tavric/engine/DiscoveredAssetReports.h"
#include "tavric/engine/EngineHost.h"
#include "tavric/engine/EngineOperations.h"
#include "tavric/engine/FileRecording.h"
#include "tavric/engine/NetworkDeviceRegistry.h"
#include "tavric/engine/RecordingMicrophoneFeed.h"
#include "tavric/engine/RelayLinks.h"
#include "tavric/events/EngineNotifications.h"
#include "tavric/group/Group.h"
#include "tavric/group/GroupEngine.h"
#include "tavric/group/InboundProcessorAdmission.h"
#include "tavric/rtp/RtpPacket.h"
#include "tavric/rtp/RtpPayloadManager.h"

class CertStore;
class DiscoveryManager;

// Wall-clock ms of the last engine start; the status report's uptime.
extern std::atomic<uint64_t> g_processStartTs;

// The one engine of the process. Its state changes only on "engineMainQ"; operations called from
// other threads copy their arguments and queue a task named after the operation.
class Engine : public IGroupEngine,
               public ILeafNotifications,
               public IDiscoveryListener,
               public IPooledPacket::IAllocator,
               public IEngineNotifications,
               public IHighResTimerNotification,
               public IEngineOperations,
               public IGroupTimelineEventNotifier,
               public IAudioEngine
{
public:
    static constexpr uint64_t kDecodeAreaSamples = 40000;
    // The registry's built-in output that plays nothing, known by this name.
    static constexpr const char* kNullAudioDeviceName = "76964560-4910-4523-9F06-0CA9ADCB7490";

    // One entry of the audio device registry.
    struct RegistryAudioDevice : public ReferenceCountedObject
    {
        ConfigurationObjects::AudioDeviceDescriptor descriptor;
        AudioDeviceCtlFunc controlCallback = nullptr;
    };

    explicit Engine(IEngineHost& host);
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Lifecycle (the interface's seam).
    void performInitialization() override;
    void setCertStore(CertStore* store) override;
    void setEngineNotificationSubscriber(IEngineNotifications* subscriber) override;
    void setGroupNotificationSubscriber(IGroupNotifications* subscriber) override;
    void setBridgeNotificationSubscriber(IBridgeNotifications* subscriber) override;
    void setNexhubNotificationSubscriber(INexhubNotifications* subscriber) override;
    void setTempStoragePath(const char* path) override;
    void setUserIdentity(const char* identityJson) override;
    bool setPolicy(const char* policyJson) override;
    bool start() override;
    void stop() override;
    void performCleanup() override;
    void enableWatchdog(bool enable) override;
    void platformNotifyChanges(const char* changesJson) override;
    void setDatabaseNeedsCleaning() override { _database.setNeedsCleaning(true); }

    // Group, bridge, timeline and recording operations.
    void deleteAllGroups() override;
    void refreshAudioDevices() override;
    void createGroup(const char* groupJson) override;
    void deleteGroup(const char* id) override;
    void joinGroup(const char* id) override;
    void leaveGroup(const char* id) override;
    void beginGroupTx(const char* id, int txPriority, uint32_t txFlags) override;
    void beginGroupTxAdvanced(const char* id, const char* txParamsJson, bool reBegin) override;
    void endGroupTx(const char* id) override;
    void setGroupRxTag(const char* id, uint16_t tag) override;
    void muteGroupRx(const char* id) override;
    void unmuteGroupRx(const char* id) override;
    void muteGroupTx(const char* id) override;
    void unmuteGroupTx(const char* id) override;
    void setGroupRxVolume(const char* id, int left, int right) override;
    void setGroupRules(const char* id, const char* rulesJson) override;
    void updatePresenceDescriptor(const char* id, const char* descriptorJson, bool forceBeacon) override;
    void sendGroupBlob(const char* id, Payload blob, const char* blobInfoJson) override;
    void sendGroupRtp(const char* id, Payload rtpPayload, const char* rtpHeaderJson) override;
    void sendGroupRaw(const char* id, Payload raw, const char* json) override;
    void registerGroupRtpHandler(const char* id, uint16_t payloadId) override;
    void unregisterGroupRtpHandler(const char* id, uint16_t payloadId) override;
    void reconfigureGroup(const char* id, const char* groupJson) override;
    void createBridge(const char* bridgeJson) override;
    void deleteBridge(const char* id) override;
    void deleteAllBridges();
    void requestGroupHealthReport(const char* id) override;
    void requestGroupStatsReport(const char* id) override;
    void beginGroupPcmPowerTracking(const char* id) override;
    void endGroupPcmPowerTracking(const char* id) override;
    void setMissionId(const char* missionId) override;
    std::string generateMission(const char* passphrase, int audioGroupCount, const char* nexhubHost,
                                const char* missionName, const char* certStoreFileName,
                                const char* certStorePasswordHex, const char* certStoreElement) override;
    void platformServiceDiscovered(const char* id, const char* serviceJson) override;
    void platformServiceRediscovered(const char* id, const char* serviceJson) override;
    void platformServiceUndiscovered(const char* id) override;
    void requestGroupTimelineReport(const char* id, const char* queryJson) override;
    void addGroupTimelineEvent(const char* id, const char* eventJson, Payload blob) override;
    void updateGroupTimelineEvent(const char* id, const char* eventJson, Payload blob) override;
    void deleteGroupTimelineEvent(const char* id, const char* eventId) override;
    void beginFileRecording(const char* requestJson) override;
    void endFileRecording(const char* id) override;
    // Recording events (any thread), relayed to the recording subscriber on "engineMainQ".
    void setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber);
    void onAudioRecordingStarted(const char* id, const char* json);
    void onAudioRecordingFailed(const char* id, const char* json);
    void onAudioRecordingEnded(const char* id, const char* json);

    // Engine events (relayed on "engineMainQ"; started and stopped are raised by the interface).
    TAVRIC_ENGINE_EVENTS(TAVRIC_EVENT_OVERRIDE)

    // Group events, relayed to the group subscriber on "engineMainQ".
    TAVRIC_GROUP_EVENTS(TAVRIC_EVENT_OVERRIDE)
    void onGroupBlobInfoReceived(const char* id, ConfigurationObjects::BlobInfo info, const uint8_t* bytes, size_t size,
                                 const char* detailJson) override;

    // Relay link reports (the links' threads), relayed to the relay-link subscriber on "engineMainQ".
    void onLeafConnecting(Leaf* link, void* user, const nlohmann::json* detail) override;
    void onLeafPausingConnectionAttempt(Leaf* link, void* user, const nlohmann::json* detail) override;
    void onLeafConnected(Leaf* link, void* user, const nlohmann::json* detail) override;
    void onLeafDisconnected(Leaf* link, void* user, const nlohmann::json* detail) override;
    void onLeafRoundtripReport(Leaf* link, void* user, const nlohmann::json* detail) override;

    // Discovery results.
    void onAssetDiscovered(const char* id, const char* groupJson) override;
    void onAssetRediscovered(const char* id, const char* groupJson) override;
    void onAssetUndiscovered(const char* id, const char* groupJson) override;
    void onGroupDiscovered(const char* id, const char* discoveredGroupJson) override;
    void onGroupRediscovered(const char* id, const char* discoveredGroupJson) override;
    void onGroupUndiscovered(const char* id, const char* discoveredGroupJson) override;

    // Pools (any thread).
    PooledPtr<IPooledPacket> allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override;
    PooledPtr<RtpPacket> allocateRtpPacket() override;
    PooledPtr<BlobPacket> allocateBlobPacket();
    ReferencePtr<ReferencedBuffer> allocateInboundReferencedBuffer(const unsigned char* data, size_t length) override;
    ReferencePtr<ReferencedBuffer> allocateInputAudioReferencedBuffer(const short* samples, size_t count) override;

    // Core high-resolution timers (any thread).
    void registerForCoreTimer(IHighResTimerNotification* registrant, uint64_t intervalNs) override;
    void unregisterFromHigResTimer(IHighResTimerNotification* registrant, uint64_t intervalNs) override;
    void notifyHighResTimerRegistrants(uint64_t intervalNs);
    void onHighResTimerPreTick(uint64_t, uint64_t) override {}
    // The group PCM power report, every 100 ms while a group tracks its power.
    void onHighResTimerTick(uint64_t intervalNs, uint64_t tick) override;
    void onHighResTimerPostTick(uint64_t, uint64_t) override {}
    void onAddHighResTimerReference() override {}
    void onReleaseHighResTimerReference() override {}

    // Application network devices (any thread; the registry has its own lock).
    using RegistryNetworkDevice = NetworkDeviceRegistry::RegistryNetworkDevice;
    int networkDeviceRegister(const char* descriptorJson, TavricNetworkDeviceCtl_t ctl) override
    {
        return _networkDevices.registerDevice(descriptorJson, ctl);
    }
    int networkDeviceUnregister(int16_t deviceId) override { return _networkDevices.unregisterDevice(deviceId); }
    bool isRegisteredTransportId(const char* name) const { return _networkDevices.isRegisteredTransportId(name); }
    NetworkDeviceRegistry& getNetworkDevices() { return _networkDevices; }

    // What audio devices need of the engine.
    TaskExecutor* getAudioQueue() override { return _mainQueue.get(); }
    std::unique_ptr<IEncoder> createEncoderForKey(uint32_t key, bool allowDtx) override;
    const ConfigurationObjects::EnginePolicyAudio& getEngineAudioPolicy() override
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
        return _policy.audio;
    }

    // The audio device registry (any thread; audioRegistryLock).
    void buildAudioDeviceRegistry(bool reset);
    void mergeAudioDeviceRegistry(const std::vector<AudioUtils::_AudioDeviceInfo_t>& inputs,
                                  const std::vector<AudioUtils::_AudioDeviceInfo_t>& outputs);
    void clearAudioDeviceRegistry();
    // Waits for "engineMainQ"; "" when called on it.
    std::string getAudioDevicesJson() override;
    std::string _internal_getAudioDevicesJson();
    // The application's thread: an id, or -2 for a descriptor refused.
    int audioDeviceRegister(const char* json, AudioDeviceCtlFunc callback) override;
    int audioDeviceUnregister(int16_t deviceId) override;
    // 0 queued, -1 no pooled buffer, -5 when no application microphone has the ids.
    int audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count) override;
    // The speaker's result, or -5 when no application speaker has the ids; 0 on "engineMainQ".
    int audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* samples, size_t count) override;
    bool isRegisteredAudioHardwareId(const std::string& hardwareId, int direction);

    // Speakers and microphones, shared by use count ("engineMainQ"; the lookups any thread).
    AudioOutput* createAudioOutput(int deviceId) override;
    AudioOutput* createAudioOutputByName(const char* name);
    void destroyAudioOutput(AudioOutput* speaker) override;
    AudioInput* createAudioInput(int deviceId) override;
    // A file microphone: "file://" and the path, or the path; a negative count loops forever.
    AudioInput* createAudioInput(const char* name, int loopCount) override;
    void destroyAudioInput(AudioInput* microphone) override;
    bool subscribeToAudioInput(AudioInput* microphone, IAudioCapturedNotification* subscriber) override;
    void unsubscribeFromAudioInput(AudioInput* microphone, IAudioCapturedNotification* subscriber) override;
    void addDelayedAudioInput(const char* who, AudioInput* microphone);
    void checkOnDelayedAudioInputs(int64_t now);
    void stopAllDelayedAudioInputs();
    void audioSystemShutdown();
    ReferencePtr<CachedAudioResource> getAudioResource(const char* path);
    ReferencePtr<AudioOutput> getSpeaker(int16_t deviceId, int16_t instanceId);
    ReferencePtr<AudioInput> getMicrophone(int16_t deviceId, int16_t instanceId);
    void produceGroupPcmPowerLevelReport();

    // Housekeeping (groups time their own periodic work by it).
    uint64_t getNextHouseKeeperTs() override;
    void performHousekeeping();

    // What groups and tests read ("engineMainQ", except the started flag).
    bool isStarted() const { return _started.load(); }
    const ConfigurationObjects::EnginePolicy& getPolicy() const override
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
        return _policy;
    }
    const ConfigurationObjects::Identity& getIdentity() const override
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
        return _identity;
    }
    const _TavricNodeId_t& getNodeId() const override
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
        return _nodeId;
    }
    const std::string& getDatabasePath() const
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
        return _database.getLocation();
    }
    TaskExecutor* getMainQueue() { return _mainQueue.get(); }
    TaskExecutor* getSlowIoQueue() { return _slowIoQueue.get(); }
    DiskWriter* getDiskWriter() { return _diskWriter.get(); }
    TimerManager& getTimerManager() { return _timerManager; }
    int32_t getMaxTxSecs() const
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
        return _maxTxSecs;
    }
    Group* getGroup(const char* id);
    // The bridge whose id matches exactly, or null ("engineMainQ").
    Bridge* getBridge(const char* id);
    // Sends the bytes on every group of the bridge but the source; ids that name no group are
    // skipped ("engineMainQ").
    void onRawPacketFromGroupToBridge(Group* source, Bridge* bridge, const uint8_t* bytes, size_t size);

    // What groups call (group operations file; "engineMainQ" unless noted).
    Group* getGroup(uint64_t key);
    RtpPayloadManager& getPayloadManager() override
    {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
        return _payloadManager;
    }
    DatagramConnectionPtr createDirectDatagramSocketConnection(const char* deviceName, const char* name,
                                                               IDatagramSocketConnection::PacketType_t type,
                                                               IPacketReceiver* receiver,
                                                               unsigned long context) override;
    // Any thread: queues the rebuild of the group's entry in the presence groups.
    void updatePresenceForGroup(const char* id) override;
    void connectLeaf(Leaf* link) override;
    void disconnectLeaf(Leaf* link) override;
    void advertiseGroup(const char* id, ConfigurationObjects::Group::Type_t type, const char* rxAddress, int rxPort,
                        const char* txAddress, int txPort) override;
    void unadvertiseGroup(const char* id) override;
    // Null while timelines are off or for a group id that cannot name a directory.
    ReferencePtr<Timeline> allocateTimeline(const std::string& groupId, const std::string& groupName) override;
    // Tests groom and inspect the store through it ("engineMainQ").
    TimelineManager* getTimelineManager() { return _timelineManager.get(); }

private:
    friend class EngineTestAccess;

    struct _TimerRegistrantTracker_t
    {
        HighResTimerRegistrantPtr registrant;
        uint64_t tick = 0;
    };
    struct _TimerTracker_t
    {
        bool running = false;
        HighResolutionTimer timer;
        std::vector<_TimerRegistrantTracker_t> registrants;
    };

    void initialize();
    // A target that names a node other than this one; any other target (none, not a node id, the
    // all-zero id) addresses everyone.
    bool addressedToAnotherNode(const ConfigurationObjects::BlobInfo& info) const;
    void deinitialize();
    void applyUserIdentity(const char* identityJson);
    bool applyPolicy(const char* policyJson);
    void _internal_stop();
    void queueForEachGroup(const char* name, void (Engine::*operation)(const std::string&));
    void leaveGroupForStop(const std::string& id);
    void _internal_deleteGroup(const std::string& id);
    void _internal_createGroup(const std::string& json);
    void _internal_leaveGroup(const char* id);
    void _internal_createBridge(const std::string& json);
    void _internal_deleteBridge(const char* id, bool notify);
    // Every group's bridging targets from the bridge table; only groups whose set changed are
    // rewired, since rewiring ends what a group receives.
    void wireUpBridges();
    void queueOnGroup(const char* name, const char* id, bool quiet, MoveOnlyFunction<void(Group*)> found,
                      MoveOnlyFunction<void(const std::string&)> unknown = nullptr);
    void _internal_onGroupLeft(const char* id, const char* json);
    void _internal_onGroupDisconnected(const char* id, const char* json);
    void queueOnMain(const char* name, TaskExecutor::Function task);
    void setupAndStartDiscovery();
    // Discovered assets: any thread reports, "engineMainQ" takes the reports in turns (or all of
    // them, at stop).
    void reportAsset(const char* id, const char* json, DiscoveredAssetReports::Report report);
    void takeAssetReports(bool all);
    void discoverAsset(const std::string& id, const std::string& json);
    void undiscoverAsset(const std::string& id, const std::string& json);
    void applyPoolLimits();
    void checkAndDefaultTuningValue(const char* name, uint32_t* value, uint32_t whenValue, uint32_t defaultValue);
    void applyTuningDefaults();
    void setDataDirectoryAndDatabasePath();
    void prepareTimelineStorage();
    void startTimelines();
    void stopTimelines();
    // The policy's external codec modules, loaded and registered in order until one fails.
    bool loadModules();
    void unloadModules();

    // Housekeeper, watchdogs and report.
    void startHouseKeeper();
    void stopHouseKeeper();
    void houseKeep();
    void startWatchdog();
    void stopWatchdog();
    void logTaskQueueStats(int64_t now);
    void produceStatusReportIfNeeded(int64_t now);

    // Audio devices.
    ReferencePtr<RegistryAudioDevice> chooseRegistryDevice(int deviceId, bool output);
    void configureAudioDevice(AudioEntity& device, const ConfigurationObjects::AudioDeviceDescriptor& entry,
                              int deviceId, bool output);
    void applyAgc(AudioEntity& device, int deviceId, bool output);
    void openAudioSaveFile(AudioEntity& device, const std::string& what, bool output);
    void removeDelayedAudioInput(AudioInput* microphone);
    bool anyGroupTracksPcmPower() const;
    void releaseAudioDevices();

    // File recordings.
    struct _FileRecording_t
    {
        ReferencePtr<AudioInput> microphone;
        std::unique_ptr<RecordingMicrophoneFeed> feed;
        std::unique_ptr<FileRecording> recording;
    };
    void finishFileRecording(_FileRecording_t entry);
    void endAllFileRecordings();
    void relayRecordingEvent(const char* name, const char* id, const char* json,
                             void (IAudioRecordingNotifications::*operation)(const char*, const char*));

    // Core timers.
    void startTimer(uint64_t intervalNs);
    void stopTimer(uint64_t intervalNs);
    void clearAllTimers();
    void fanOutCoreTimer(uint64_t intervalNs);

    // Relay helpers.
    using GroupDelivery = std::function<void(IGroupNotifications*)>;
    void relayStandard(const char* name, const char* id, GroupDelivery deliver);
    void relayEngineEvent(const char* name, const char* detailJson,
                          void (IEngineNotifications::*operation)(const char*));
    void signpost(Group* group, const char* name);
    void relayLinkEvent(const char* name, Leaf* link, const nlohmann::json* detail,
                        void (INexhubNotifications::*operation)(const char*, const char*));

    IEngineHost& _host;
    uint64_t _sysFlags = 0;
    ConfigurationObjects::EnginePolicy _policy;
    ConfigurationObjects::Identity _identity;
    _TavricNodeId_t _nodeId{};
    CertStore* _certStore = nullptr;
    std::string _tempStoragePath;
    std::string _missionId;
    std::unique_ptr<TaskExecutor> _mainQueue;
    std::unique_ptr<TaskExecutor> _slowIoQueue;
    // Every file the engine writes while it runs; its writes may hand work to "slowIo", through
    // the owner, which the clean-up leaves before "slowIo" goes.
    std::unique_ptr<DiskWriter> _diskWriter;
    std::shared_ptr<DiskWriter::Owner> _diskWriterOwner = std::make_shared<DiskWriter::Owner>();
    // A status report handed to the disk writer and not yet written.
    std::shared_ptr<std::atomic<bool>> _statusReportWaiting = std::make_shared<std::atomic<bool>>(false);
    LogRateLimiter _statusReportSkipLines;
    // Runs the status report's command on "slowIo"; a stop ends it, so "slowIo" never holds a
    // stop for the command.
    CommandRunner _reportCommands;
    // Set while a report's command waits on "slowIo" or runs: a command slower than the reports
    // is not queued behind itself again and again.
    std::shared_ptr<std::atomic<bool>> _statusReportCommandPending = std::make_shared<std::atomic<bool>>(false);
    LogRateLimiter _statusReportCommandSkipLines;
    std::atomic<bool> _started{false};

    // Looked up by the callers' id texts, for every blob sent, without copying them into a string.
    struct IdHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
    };
    std::unordered_map<std::string, ReferencePtr<Group>, IdHash, std::equal_to<>> _groups;
    // An index of _groups, which holds the references.
    std::unordered_map<uint64_t, Group*> _groupsByKey;
    uint64_t _groupKeyCounter = 0;
    std::map<std::string, ReferencePtr<Bridge>> _bridges;
    RtpPayloadManager _payloadManager;

    IEngineNotifications* _engineSubscriber = nullptr;
    IGroupNotifications* _groupSubscriber = nullptr;
    IBridgeNotifications* _bridgeSubscriber = nullptr;
    INexhubNotifications* _nexhubSubscriber = nullptr;

    ThreadsafeObjectPool<RtpPacket> _rtpPacketPool;
    ThreadsafeObjectPool<BlobPacket> _blobPacketPool;
    BufferPool _inboundPacketBufferPool;
    BufferPool _inputAudioBufferPool;
    std::unique_ptr<int16_t[]> _decodeArea;

    ReferencePtr<DiscoveryManager> _discoveryManager;
    DiscoveredAssetReports _assetReports;
    // The assets the application heard discovered and not yet undiscovered, each with the key of
    // the group made of it (0 when none was made): what an undiscovery may tell and delete.
    std::unordered_map<std::string, uint64_t> _assetsHeard;
    LogRateLimiter _refusedAssetLines{10000}; // one line in 10 s, as discovery's own lines
    TimerManager _timerManager;
    bool _housekeeperRunning = false;
    uint64_t _housekeepingTimerId = 0;
    std::atomic<int64_t> _lastHousekeepingTs{0};
    int64_t _lastQueueStatsLogTs = 0;
    int64_t _lastVacuumCheckTs = 0;
    int64_t _lastTimelineHousekeepingTs = 0;
    int64_t _lastDiscoveryHousekeepingTs = 0;
    int64_t _lastRoundtripTs = 0;
    int64_t _nextStatusReportTs = 0;

    int32_t _maxTxSecs = 0;
    int32_t _maxRxSecs = 0;
    EngineDatabase _database;
    // From start to stop, when the policy enables timelines; deleted before the database closes.
    std::unique_ptr<TimelineManager> _timelineManager;
    // Loaded at start and unloaded at stop, after the groups and devices whose codecs use them.
    std::vector<std::unique_ptr<LoadableModule>> _modules;

    std::recursive_mutex _coreTimerLock;
    std::unordered_map<uint64_t, std::unique_ptr<_TimerTracker_t>> _coreTimers;

    Sys::ProcessMonitor _processMonitor;
    NetworkDeviceRegistry _networkDevices;

    // The audio registry and the speaker and microphone tables change under this lock, so that
    // the application's thread can look a device up; everything else of them is "engineMainQ".
    std::recursive_mutex _audioRegistryLock;
    std::map<int16_t, ReferencePtr<RegistryAudioDevice>> _audioRegistry;
    int32_t _audioRegistryIdCounter = 0;
    // The policy's internal format, the one application devices must register with.
    struct
    {
        int32_t rate = 16000;
        int32_t channels = 2;
    } _engineAudioFormat;
    std::map<uint64_t, ReferencePtr<AudioOutput>> _speakers;
    std::map<uint64_t, ReferencePtr<AudioInput>> _microphones;
    uint64_t _fileMicrophoneCounter = 0;
    struct _DelayedMicrophone_t
    {
        ReferencePtr<AudioInput> microphone;
        int64_t deadlineMs = 0;
    };
    std::vector<_DelayedMicrophone_t> _delayedMicrophones;
    std::map<std::string, ReferencePtr<CachedAudioResource>> _audioResources;
    // Running file recordings by request id: the callers' queue (a lock, as tests call from
    // their own threads); the subscriber is "engineMainQ"'s.
    std::mutex _fileRecordingsLock;
    std::map<std::string, _FileRecording_t> _fileRecordings;
    IAudioRecordingNotifications* _audioRecordingSubscriber = nullptr;
    // Last: its links report through the main queue until they stop.
    RelayLinks _relayLinks;
};
