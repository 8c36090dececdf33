#pragma once

// The four interfaces through which the engine reports its events, each with one subscriber.
// Operations keep this order (the engine's, not the callback table's). Texts are valid only during
// the call; a null detail text (the last one) is taken as "". Every other text is never null.

#include <cstddef>
#include <cstdint>

class IEngineNotifications
{
public:
    virtual ~IEngineNotifications() = default;
    virtual void onEngineStarted(const char* detailJson) = 0;
    virtual void onEngineStopped(const char* detailJson) = 0;
    virtual void onEngineAudioDevicesRefreshed(const char* detailJson) = 0;
    virtual void onEngineGroupByGroupPcmPowerLevels(const char* detailJson) = 0;
    virtual void onEngineAudioDeviceEvent(const char* detailJson) = 0;
};

class IGroupNotifications
{
public:
    virtual ~IGroupNotifications() = default;
    virtual void onGroupCreated(const char* id, const char* detailJson) = 0;
    virtual void onGroupCreateFailed(const char* id, const char* detailJson) = 0;
    virtual void onGroupDeleted(const char* id, const char* detailJson) = 0;
    virtual void onGroupConnected(const char* id, const char* detailJson) = 0;
    virtual void onGroupConnectFailed(const char* id, const char* detailJson) = 0;
    virtual void onGroupDisconnected(const char* id, const char* detailJson) = 0;
    virtual void onGroupJoined(const char* id, const char* detailJson) = 0;
    virtual void onGroupJoinFailed(const char* id, const char* detailJson) = 0;
    virtual void onGroupLeft(const char* id, const char* detailJson) = 0;
    virtual void onGroupTxStarted(const char* id, const char* detailJson) = 0;
    virtual void onGroupTxEnded(const char* id, const char* detailJson) = 0;
    virtual void onGroupTxFailed(const char* id, const char* detailJson) = 0;
    virtual void onGroupTxUsurpedByPriority(const char* id, const char* detailJson) = 0;
    virtual void onGroupMaxTxTimeExceeded(const char* id, const char* detailJson) = 0;
    virtual void onGroupRxStarted(const char* id, const char* detailJson) = 0;
    virtual void onGroupRxEnded(const char* id, const char* detailJson) = 0;
    virtual void onGroupRxSpeakersChanged(const char* id, const char* talkersJson, const char* detailJson) = 0;
    virtual void onGroupRxMuted(const char* id, const char* detailJson) = 0;
    virtual void onGroupRxUnmuted(const char* id, const char* detailJson) = 0;
    virtual void onGroupTxMuted(const char* id, const char* detailJson) = 0;
    virtual void onGroupTxUnmuted(const char* id, const char* detailJson) = 0;
    virtual void onGroupMembershipCountChanged(const char* id, size_t count, const char* detailJson) = 0;
    virtual void onGroupNodeDiscovered(const char* id, const char* nodeJson, const char* detailJson) = 0;
    virtual void onGroupNodeRediscovered(const char* id, const char* nodeJson, const char* detailJson) = 0;
    virtual void onGroupNodeUndiscovered(const char* id, const char* nodeJson, const char* detailJson) = 0;
    virtual void onGroupAssetDiscovered(const char* id, const char* assetJson, const char* detailJson) = 0;
    virtual void onGroupAssetRediscovered(const char* id, const char* assetJson, const char* detailJson) = 0;
    virtual void onGroupAssetUndiscovered(const char* id, const char* assetJson, const char* detailJson) = 0;
    virtual void onGroupBlobSent(const char* id, const char* detailJson) = 0;
    virtual void onGroupBlobSendFailed(const char* id, const char* detailJson) = 0;
    virtual void onGroupBlobReceived(const char* id, const char* blobInfoJson, const uint8_t* bytes, size_t size,
                                     const char* detailJson) = 0;
    virtual void onGroupRtpSent(const char* id, const char* detailJson) = 0;
    virtual void onGroupRtpSendFailed(const char* id, const char* detailJson) = 0;
    virtual void onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const uint8_t* bytes, size_t size,
                                    const char* detailJson) = 0;
    virtual void onGroupRawSent(const char* id, const char* detailJson) = 0;
    virtual void onGroupRawSendFailed(const char* id, const char* detailJson) = 0;
    virtual void onGroupRawReceived(const char* id, const uint8_t* bytes, size_t size, const char* detailJson) = 0;
    virtual void onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* detailJson) = 0;
    virtual void onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* detailJson) = 0;
    virtual void onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* detailJson) = 0;
    virtual void onGroupTimelineReport(const char* id, const char* reportJson, const char* detailJson) = 0;
    virtual void onGroupTimelineReportFailed(const char* id, const char* detailJson) = 0;
    virtual void onGroupTimelineGroomed(const char* id, const char* reportJson, const char* detailJson) = 0;
    virtual void onGroupHealthReport(const char* id, const char* reportJson, const char* detailJson) = 0;
    virtual void onGroupHealthReportFailed(const char* id, const char* detailJson) = 0;
    virtual void onGroupStatsReport(const char* id, const char* reportJson, const char* detailJson) = 0;
    virtual void onGroupStatsReportFailed(const char* id, const char* detailJson) = 0;
    virtual void onGroupRxVolumeChanged(const char* id, int left, int right, const char* detailJson) = 0;
    virtual void onGroupRxDtmf(const char* id, const char* dtmfJson, const char* detailJson) = 0;
    virtual void onGroupReconfigured(const char* id, const char* detailJson) = 0;
    virtual void onGroupReconfigurationFailed(const char* id, const char* detailJson) = 0;
};

class IBridgeNotifications
{
public:
    virtual ~IBridgeNotifications() = default;
    virtual void onBridgeCreated(const char* id, const char* detailJson) = 0;
    virtual void onBridgeCreateFailed(const char* id, const char* detailJson) = 0;
    virtual void onBridgeDeleted(const char* id, const char* detailJson) = 0;
};

class INexhubNotifications
{
public:
    virtual ~INexhubNotifications() = default;
    virtual void onNhLeafConnecting(const char* host, const char* detailJson) = 0;
    virtual void onNhLeafPausingConnectionAttempt(const char* host, const char* detailJson) = 0;
    virtual void onNhLeafConnected(const char* host, const char* detailJson) = 0;
    virtual void onNhLeafDisconnected(const char* host, const char* detailJson) = 0;
    virtual void onNhLeafRoundtripReport(const char* host, uint32_t rtMs, uint32_t rating, const char* detailJson) = 0;
};
