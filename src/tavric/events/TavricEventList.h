#pragma once

// Every event of the callback table, as X(form, adapter, name): the adapter that raises it and the
// form of its parameters. Forms: T (detail); TT (id, detail); TTT (id, text, detail); TZT (id,
// count, detail); TUUT (host, rtMs, rating, detail); TIIT (id, left, right, detail); TTBT (id, text,
// bytes, size, detail); TBT (id, bytes, size, detail).
#define TAVRIC_EVENT_LIST(X)                                                                                           \
    X(T, g_en, onEngineStarted)                                                                                        \
    X(T, g_en, onEngineStopped)                                                                                        \
    X(T, g_en, onEngineAudioDevicesRefreshed)                                                                          \
    X(T, g_en, onEngineGroupByGroupPcmPowerLevels)                                                                     \
    X(T, g_en, onEngineAudioDeviceEvent)                                                                               \
    X(TT, g_gn, onGroupCreated)                                                                                        \
    X(TT, g_gn, onGroupCreateFailed)                                                                                   \
    X(TT, g_gn, onGroupDeleted)                                                                                        \
    X(TT, g_gn, onGroupConnected)                                                                                      \
    X(TT, g_gn, onGroupConnectFailed)                                                                                  \
    X(TT, g_gn, onGroupDisconnected)                                                                                   \
    X(TT, g_gn, onGroupJoined)                                                                                         \
    X(TT, g_gn, onGroupJoinFailed)                                                                                     \
    X(TT, g_gn, onGroupLeft)                                                                                           \
    X(TT, g_gn, onGroupTxStarted)                                                                                      \
    X(TT, g_gn, onGroupTxEnded)                                                                                        \
    X(TT, g_gn, onGroupTxFailed)                                                                                       \
    X(TT, g_gn, onGroupTxUsurpedByPriority)                                                                            \
    X(TT, g_gn, onGroupMaxTxTimeExceeded)                                                                              \
    X(TT, g_gn, onGroupRxStarted)                                                                                      \
    X(TT, g_gn, onGroupRxEnded)                                                                                        \
    X(TTT, g_gn, onGroupRxSpeakersChanged)                                                                             \
    X(TT, g_gn, onGroupRxMuted)                                                                                        \
    X(TT, g_gn, onGroupRxUnmuted)                                                                                      \
    X(TT, g_gn, onGroupTxMuted)                                                                                        \
    X(TT, g_gn, onGroupTxUnmuted)                                                                                      \
    X(TZT, g_gn, onGroupMembershipCountChanged)                                                                        \
    X(TTT, g_gn, onGroupNodeDiscovered)                                                                                \
    X(TTT, g_gn, onGroupNodeRediscovered)                                                                              \
    X(TTT, g_gn, onGroupNodeUndiscovered)                                                                              \
    X(TTT, g_gn, onGroupAssetDiscovered)                                                                               \
    X(TTT, g_gn, onGroupAssetRediscovered)                                                                             \
    X(TTT, g_gn, onGroupAssetUndiscovered)                                                                             \
    X(TT, g_gn, onGroupBlobSent)                                                                                       \
    X(TT, g_gn, onGroupBlobSendFailed)                                                                                 \
    X(TTBT, g_gn, onGroupBlobReceived)                                                                                 \
    X(TT, g_gn, onGroupRtpSent)                                                                                        \
    X(TT, g_gn, onGroupRtpSendFailed)                                                                                  \
    X(TTBT, g_gn, onGroupRtpReceived)                                                                                  \
    X(TT, g_gn, onGroupRawSent)                                                                                        \
    X(TT, g_gn, onGroupRawSendFailed)                                                                                  \
    X(TBT, g_gn, onGroupRawReceived)                                                                                   \
    X(TTT, g_gn, onGroupTimelineEventStarted)                                                                          \
    X(TTT, g_gn, onGroupTimelineEventUpdated)                                                                          \
    X(TTT, g_gn, onGroupTimelineEventEnded)                                                                            \
    X(TTT, g_gn, onGroupTimelineReport)                                                                                \
    X(TT, g_gn, onGroupTimelineReportFailed)                                                                           \
    X(TTT, g_gn, onGroupTimelineGroomed)                                                                               \
    X(TTT, g_gn, onGroupHealthReport)                                                                                  \
    X(TT, g_gn, onGroupHealthReportFailed)                                                                             \
    X(TTT, g_gn, onGroupStatsReport)                                                                                   \
    X(TT, g_gn, onGroupStatsReportFailed)                                                                              \
    X(TIIT, g_gn, onGroupRxVolumeChanged)                                                                              \
    X(TTT, g_gn, onGroupRxDtmf)                                                                                        \
    X(TT, g_gn, onGroupReconfigured)                                                                                   \
    X(TT, g_gn, onGroupReconfigurationFailed)                                                                          \
    X(TT, g_bn, onBridgeCreated)                                                                                       \
    X(TT, g_bn, onBridgeCreateFailed)                                                                                  \
    X(TT, g_bn, onBridgeDeleted)                                                                                       \
    X(TT, g_nhn, onNhLeafConnecting)                                                                                   \
    X(TT, g_nhn, onNhLeafPausingConnectionAttempt)                                                                     \
    X(TT, g_nhn, onNhLeafConnected)                                                                                    \
    X(TT, g_nhn, onNhLeafDisconnected)                                                                                 \
    X(TUUT, g_nhn, onNhLeafRoundtripReport)
