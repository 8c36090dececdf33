#pragma once

// The seam between the programming interface and the engine: exactly the engine operations the
// `tavric` functions call, all from "apiCallQ". `Engine` implements it; tests put a fake behind it.
// Each operation copies what it keeps; a payload is handed over by moving it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/LibraryIdentity.h"
#include "tavric/Tavric.h"

class CertStore;
class IEngineHost;
class IEngineNotifications;
class IGroupNotifications;
class IBridgeNotifications;
class INexhubNotifications;
class IHighResTimerNotification;

class IEngineOperations
{
public:
    // The bytes of a send or a timeline event, copied from the application's.
    using Payload = std::vector<uint8_t>;

    virtual ~IEngineOperations() = default;

    // Lifecycle, in the order tavricInitialize, tavricStart, tavricStop and tavricShutdown use them.
    virtual void performInitialization() = 0;
    virtual void setCertStore(CertStore* store) = 0;
    virtual void setEngineNotificationSubscriber(IEngineNotifications* subscriber) = 0;
    virtual void setGroupNotificationSubscriber(IGroupNotifications* subscriber) = 0;
    virtual void setBridgeNotificationSubscriber(IBridgeNotifications* subscriber) = 0;
    virtual void setNexhubNotificationSubscriber(INexhubNotifications* subscriber) = 0;
    virtual void setTempStoragePath(const char* path) = 0;
    virtual void setUserIdentity(const char* identityJson) = 0;
    // False when the policy cannot be applied (the engine logs why).
    virtual bool setPolicy(const char* policyJson) = 0;
    // Returns once the engine runs.
    virtual bool start() = 0;
    // Returns once the engine stopped; a running engine tells its host it has stopped first.
    virtual void stop() = 0;
    // Runs the clean-up and ends the engine's queues; the object is deleted next.
    virtual void performCleanup() = 0;
    virtual void enableWatchdog(bool enable) = 0;
    virtual void platformNotifyChanges(const char* changesJson) = 0;
    // Sets the atomic flag the housekeeper acts on; any thread.
    virtual void setDatabaseNeedsCleaning() = 0;

    // Groups, bridges and presence.
    virtual void deleteAllGroups() = 0;
    virtual void refreshAudioDevices() = 0;
    virtual void createGroup(const char* groupJson) = 0;
    virtual void deleteGroup(const char* id) = 0;
    virtual void joinGroup(const char* id) = 0;
    virtual void leaveGroup(const char* id) = 0;
    virtual void beginGroupTx(const char* id, int txPriority, uint32_t txFlags) = 0;
    virtual void beginGroupTxAdvanced(const char* id, const char* txParamsJson, bool reBegin) = 0;
    virtual void endGroupTx(const char* id) = 0;
    virtual void setGroupRxTag(const char* id, uint16_t tag) = 0;
    virtual void muteGroupRx(const char* id) = 0;
    virtual void unmuteGroupRx(const char* id) = 0;
    virtual void muteGroupTx(const char* id) = 0;
    virtual void unmuteGroupTx(const char* id) = 0;
    virtual void setGroupRxVolume(const char* id, int left, int right) = 0;
    virtual void setGroupRules(const char* id, const char* rulesJson) = 0;
    virtual void updatePresenceDescriptor(const char* id, const char* descriptorJson, bool forceBeacon) = 0;
    virtual void sendGroupBlob(const char* id, Payload blob, const char* blobInfoJson) = 0;
    virtual void sendGroupRtp(const char* id, Payload rtpPayload, const char* rtpHeaderJson) = 0;
    virtual void sendGroupRaw(const char* id, Payload raw, const char* json) = 0;
    virtual void registerGroupRtpHandler(const char* id, uint16_t payloadId) = 0;
    virtual void unregisterGroupRtpHandler(const char* id, uint16_t payloadId) = 0;
    virtual void reconfigureGroup(const char* id, const char* groupJson) = 0;
    virtual void createBridge(const char* bridgeJson) = 0;
    virtual void deleteBridge(const char* id) = 0;
    virtual void requestGroupHealthReport(const char* id) = 0;
    virtual void requestGroupStatsReport(const char* id) = 0;
    virtual void beginGroupPcmPowerTracking(const char* id) = 0;
    virtual void endGroupPcmPowerTracking(const char* id) = 0;
    // Waits until "engineMainQ" has stored the id.
    virtual void setMissionId(const char* missionId) = 0;

    // Runs in the caller's "apiCallQ" task: the mission text, or "" without a certificate and key.
    virtual std::string generateMission(const char* passphrase, int audioGroupCount, const char* nexhubHost,
                                        const char* missionName, const char* certStoreFileName,
                                        const char* certStorePasswordHex, const char* certStoreElement) = 0;

    // Discovery reported by the platform.
    virtual void platformServiceDiscovered(const char* id, const char* serviceJson) = 0;
    virtual void platformServiceRediscovered(const char* id, const char* serviceJson) = 0;
    virtual void platformServiceUndiscovered(const char* id) = 0;

    // Timelines and recordings; an empty blob means none. The recordings run on the caller's thread.
    virtual void requestGroupTimelineReport(const char* id, const char* queryJson) = 0;
    virtual void addGroupTimelineEvent(const char* id, const char* eventJson, Payload blob) = 0;
    virtual void updateGroupTimelineEvent(const char* id, const char* eventJson, Payload blob) = 0;
    virtual void deleteGroupTimelineEvent(const char* id, const char* eventId) = 0;
    virtual void beginFileRecording(const char* requestJson) = 0;
    virtual void endFileRecording(const char* id) = 0;

    // Application network devices: called directly on the application's thread, not from
    // "apiCallQ". An engine without a device registry refuses every device.
    virtual int networkDeviceRegister(const char*, TavricNetworkDeviceCtl_t) { return -2; }
    virtual int networkDeviceUnregister(int16_t) { return 0; }

    // Application audio devices, on the application's thread as well; without an audio registry
    // registration is refused, writes find no buffer and reads no instance.
    virtual int audioDeviceRegister(const char*, TavricAudioDeviceCtl_t) { return -2; }
    virtual int audioDeviceUnregister(int16_t) { return 0; }
    virtual int audioDeviceWriteBuffer(int16_t, int16_t, const int16_t*, size_t) { return -1; }
    virtual int audioDeviceReadBuffer(int16_t, int16_t, int16_t*, size_t) { return -5; }
    // The registry as JSON; waits for the engine's queue.
    virtual std::string getAudioDevicesJson() { return ""; }

    // The application timer's core-timer registration, from "apiCallQ".
    virtual void registerForCoreTimer(IHighResTimerNotification*, uint64_t) {}
    virtual void unregisterFromHigResTimer(IHighResTimerNotification*, uint64_t) {}
};

// Builds the engine for tavricInitialize (on "apiCallQ"), owned by the given host.
std::unique_ptr<IEngineOperations> createEngine(IEngineHost& host);

// Tests put a fake engine behind the interface; null restores createEngine.
using EngineFactory_t = std::function<std::unique_ptr<IEngineOperations>(IEngineHost&)>;
void setEngineFactoryForTesting(EngineFactory_t factory);
// What tavricInitialize uses: the test factory when one is set, else createEngine.
std::unique_ptr<IEngineOperations> makeEngineForInterface(IEngineHost& host);
