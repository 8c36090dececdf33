#pragma once

// The engine's four subscribers: each event is logged, its arguments copied, and one delivery task
// named after it queued on "apiNotificationQ", which calls the same-named slot of the callback table.

#include "tavric/events/EngineNotifications.h"

class MyEngineNotifications : public IEngineNotifications
{
public:
    void onEngineStarted(const char* detailJson) override;
    void onEngineStopped(const char* detailJson) override;
    void onEngineAudioDevicesRefreshed(const char* detailJson) override;
    void onEngineGroupByGroupPcmPowerLevels(const char* detailJson) override;
    void onEngineAudioDeviceEvent(const char* detailJson) override;

private:
    const char* const _tag = "MyEngineNotifications";
};

class MyGroupNotifications : public IGroupNotifications
{
public:
    void onGroupCreated(const char* id, const char* detailJson) override;
    void onGroupCreateFailed(const char* id, const char* detailJson) override;
    void onGroupDeleted(const char* id, const char* detailJson) override;
    void onGroupConnected(const char* id, const char* detailJson) override;
    void onGroupConnectFailed(const char* id, const char* detailJson) override;
    void onGroupDisconnected(const char* id, const char* detailJson) override;
    void onGroupJoined(const char* id, const char* detailJson) override;
    void onGroupJoinFailed(const char* id, const char* detailJson) override;
    void onGroupLeft(const char* id, const char* detailJson) override;
    void onGroupTxStarted(const char* id, const char* detailJson) override;
    void onGroupTxEnded(const char* id, const char* detailJson) override;
    void onGroupTxFailed(const char* id, const char* detailJson) override;
    void onGroupTxUsurpedByPriority(const char* id, const char* detailJson) override;
    void onGroupMaxTxTimeExceeded(const char* id, const char* detailJson) override;
    void onGroupRxStarted(const char* id, const char* detailJson) override;
    void onGroupRxEnded(const char* id, const char* detailJson) override;
    void onGroupRxSpeakersChanged(const char* id, const char* talkersJson, const char* detailJson) override;
    void onGroupRxMuted(const char* id, const char* detailJson) override;
    void onGroupRxUnmuted(const char* id, const char* detailJson) override;
    void onGroupTxMuted(const char* id, const char* detailJson) override;
    void onGroupTxUnmuted(const char* id, const char* detailJson) override;
    void onGroupMembershipCountChanged(const char* id, size_t count, const char* detailJson) override;
    void onGroupNodeDiscovered(const char* id, const char* nodeJson, const char* detailJson) override;
    void onGroupNodeRediscovered(const char* id, const char* nodeJson, const char* detailJson) override;
    void onGroupNodeUndiscovered(const char* id, const char* nodeJson, const char* detailJson) override;
    void onGroupAssetDiscovered(const char* id, const char* assetJson, const char* detailJson) override;
    void onGroupAssetRediscovered(const char* id, const char* assetJson, const char* detailJson) override;
    void onGroupAssetUndiscovered(const char* id, const char* assetJson, const char* detailJson) override;
    void onGroupBlobSent(const char* id, const char* detailJson) override;
    void onGroupBlobSendFailed(const char* id, const char* detailJson) override;
    void onGroupBlobReceived(const char* id, const char* blobInfoJson, const uint8_t* bytes, size_t size,
                             const char* detailJson) override;
    void onGroupRtpSent(const char* id, const char* detailJson) override;
    void onGroupRtpSendFailed(const char* id, const char* detailJson) override;
    void onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const uint8_t* bytes, size_t size,
                            const char* detailJson) override;
    void onGroupRawSent(const char* id, const char* detailJson) override;
    void onGroupRawSendFailed(const char* id, const char* detailJson) override;
    void onGroupRawReceived(const char* id, const uint8_t* bytes, size_t size, const char* detailJson) override;
    void onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* detailJson) override;
    void onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* detailJson) override;
    void onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* detailJson) override;
    void onGroupTimelineReport(const char* id, const char* reportJson, const char* detailJson) override;
    void onGroupTimelineReportFailed(const char* id, const char* detailJson) override;
    void onGroupTimelineGroomed(const char* id, const char* reportJson, const char* detailJson) override;
    void onGroupHealthReport(const char* id, const char* reportJson, const char* detailJson) override;
    void onGroupHealthReportFailed(const char* id, const char* detailJson) override;
    void onGroupStatsReport(const char* id, const char* reportJson, const char* detailJson) override;
    void onGroupStatsReportFailed(const char* id, const char* detailJson) override;
    void onGroupRxVolumeChanged(const char* id, int left, int right, const char* detailJson) override;
    void onGroupRxDtmf(const char* id, const char* dtmfJson, const char* detailJson) override;
    void onGroupReconfigured(const char* id, const char* detailJson) override;
    void onGroupReconfigurationFailed(const char* id, const char* detailJson) override;

private:
    const char* const _tag = "MyGroupNotifications";
};

class MyBridgeNotifications : public IBridgeNotifications
{
public:
    void onBridgeCreated(const char* id, const char* detailJson) override;
    void onBridgeCreateFailed(const char* id, const char* detailJson) override;
    void onBridgeDeleted(const char* id, const char* detailJson) override;

private:
    const char* const _tag = "MyBridgeNotifications";
};

class MyNexhubNotifications : public INexhubNotifications
{
public:
    void onNhLeafConnecting(const char* host, const char* detailJson) override;
    void onNhLeafPausingConnectionAttempt(const char* host, const char* detailJson) override;
    void onNhLeafConnected(const char* host, const char* detailJson) override;
    void onNhLeafDisconnected(const char* host, const char* detailJson) override;
    void onNhLeafRoundtripReport(const char* host, uint32_t rtMs, uint32_t rating, const char* detailJson) override;

private:
    const char* const _tag = "MyNexhubNotifications";
};

extern MyEngineNotifications g_en;
extern MyGroupNotifications g_gn;
extern MyBridgeNotifications g_bn;
extern MyNexhubNotifications g_nhn;
