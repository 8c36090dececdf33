/*
 * Builds the event interfaces from X-macro lists, so that an event's name and parameters are
 * stated in one place. A list macro calls the given X once per event; X pastes the shape onto
 * TAVRIC_EVENT_PARAMS_ to get a parameter list, or onto TAVRIC_EVENT_ARGS_ to get the matching
 * names for a call. TAVRIC_EVENT_PURE makes an interface's pure virtuals this way, and
 * TAVRIC_EVENT_OVERRIDE makes the declarations in a subscriber. A new shape therefore needs both
 * its macros before declaring and forwarding code can use it.
 */
#pragma once

// Every event the engine reports, written once: one list per subscriber interface, in the engine's
// order (not the callback table's), as X(shape, name). The shape names the parameters:
//   T     (detailJson)
//   TT    (id, detailJson)
//   TTT   (id, text, detailJson): the text is the event's own JSON (talkers, node, asset, report...)
//   TZT   (id, count, detailJson)
//   TIIT  (id, left, right, detailJson)
//   TTBT  (id, text, bytes, size, detailJson)
//   TBT   (id, bytes, size, detailJson)
//   TUUT  (host, rtMs, rating, detailJson)
// Texts are valid only during the call; a null detail text (the last one) is taken as "". Every
// other text is never null.

#include <cstddef>
#include <cstdint>

// The entries stand side by side with no separator, so the macro given as X must end its own
// output, as TAVRIC_EVENT_PURE does with a semicolon. With it, X(T, onEngineStarted) becomes
// virtual void onEngineStarted(const char* detailJson) = 0. An added entry is a new pure virtual,
// so a concrete subscriber does not compile until it overrides it.
#define TAVRIC_ENGINE_EVENTS(X)                                                                                        \
    X(T, onEngineStarted)                                                                                              \
    X(T, onEngineStopped)                                                                                              \
    X(T, onEngineAudioDevicesRefreshed)                                                                                \
    X(T, onEngineGroupByGroupPcmPowerLevels)                                                                           \
    X(T, onEngineAudioDeviceEvent)

// The first parameter is an id throughout this list, and the shape alone tells what lies between
// it and the detail. Received blobs and RTP use TTBT, with text and bytes, while raw packets use
// TBT, bytes without text. Changing an entry's shape changes the signature in IGroupNotifications,
// and a subscriber that still overrides the old one stops compiling. An entry added at the end
// needs a backslash on the line before it, or it falls outside the macro.
#define TAVRIC_GROUP_EVENTS(X)                                                                                         \
    X(TT, onGroupCreated)                                                                                              \
    X(TT, onGroupCreateFailed)                                                                                         \
    X(TT, onGroupDeleted)                                                                                              \
    X(TT, onGroupConnected)                                                                                            \
    X(TT, onGroupConnectFailed)                                                                                        \
    X(TT, onGroupDisconnected)                                                                                         \
    X(TT, onGroupJoined)                                                                                               \
    X(TT, onGroupJoinFailed)                                                                                           \
    X(TT, onGroupLeft)                                                                                                 \
    X(TT, onGroupTxStarted)                                                                                            \
    X(TT, onGroupTxEnded)                                                                                              \
    X(TT, onGroupTxFailed)                                                                                             \
    X(TT, onGroupTxUsurpedByPriority)                                                                                  \
    X(TT, onGroupMaxTxTimeExceeded)                                                                                    \
    X(TT, onGroupRxStarted)                                                                                            \
    X(TT, onGroupRxEnded)                                                                                              \
    X(TTT, onGroupRxSpeakersChanged)                                                                                   \
    X(TT, onGroupRxMuted)                                                                                              \
    X(TT, onGroupRxUnmuted)                                                                                            \
    X(TT, onGroupTxMuted)                                                                                              \
    X(TT, onGroupTxUnmuted)                                                                                            \
    X(TZT, onGroupMembershipCountChanged)                                                                              \
    X(TTT, onGroupNodeDiscovered)                                                                                      \
    X(TTT, onGroupNodeRediscovered)                                                                                    \
    X(TTT, onGroupNodeUndiscovered)                                                                                    \
    X(TTT, onGroupAssetDiscovered)                                                                                     \
    X(TTT, onGroupAssetRediscovered)                                                                                   \
    X(TTT, onGroupAssetUndiscovered)                                                                                   \
    X(TT, onGroupBlobSent)                                                                                             \
    X(TT, onGroupBlobSendFailed)                                                                                       \
    X(TTBT, onGroupBlobReceived)                                                                                       \
    X(TT, onGroupRtpSent)                                                                                              \
    X(TT, onGroupRtpSendFailed)                                                                                        \
    X(TTBT, onGroupRtpReceived)                                                                                        \
    X(TT, onGroupRawSent)                                                                                              \
    X(TT, onGroupRawSendFailed)                                                                                        \
    X(TBT, onGroupRawReceived)                                                                                         \
    X(TTT, onGroupTimelineEventStarted)                                                                                \
    X(TTT, onGroupTimelineEventUpdated)                                                                                \
    X(TTT, onGroupTimelineEventEnded)                                                                                  \
    X(TTT, onGroupTimelineReport)                                                                                      \
    X(TT, onGroupTimelineReportFailed)                                                                                 \
    X(TTT, onGroupTimelineGroomed)                                                                                     \
    X(TTT, onGroupHealthReport)                                                                                        \
    X(TT, onGroupHealthReportFailed)                                                                                   \
    X(TTT, onGroupStatsReport)                                                                                         \
    X(TT, onGroupStatsReportFailed)                                                                                    \
    X(TIIT, onGroupRxVolumeChanged)                                                                                    \
    X(TTT, onGroupRxDtmf)                                                                                              \
    X(TT, onGroupReconfigured)                                                                                         \
    X(TT, onGroupReconfigurationFailed)

// The entries share one shape, so an X that handles only TT is enough to expand this list.
#define TAVRIC_BRIDGE_EVENTS(X)                                                                                        \
    X(TT, onBridgeCreated)                                                                                             \
    X(TT, onBridgeCreateFailed)                                                                                        \
    X(TT, onBridgeDeleted)

// The roundtrip report is the one entry that is not TT, so an X that pastes shapes needs the TUUT
// macros as well to expand this list.
#define TAVRIC_NEXHUB_EVENTS(X)                                                                                        \
    X(TT, onNhLeafConnecting)                                                                                          \
    X(TT, onNhLeafPausingConnectionAttempt)                                                                            \
    X(TT, onNhLeafConnected)                                                                                           \
    X(TT, onNhLeafDisconnected)                                                                                        \
    X(TUUT, onNhLeafRoundtripReport)

// The parameters of each shape (kept out of clang-format, which reads them as expressions), and the
// arguments that pass them on unchanged.
// clang-format off
#define TAVRIC_EVENT_PARAMS_T    const char* detailJson
// The parameter names are part of the contract: TAVRIC_EVENT_ARGS_TT repeats id and detailJson, so
// a body declared with this macro can pass its call on with that one. Rename a parameter in only
// one of them and the forwarding code stops compiling.
#define TAVRIC_EVENT_PARAMS_TT   const char* id, const char* detailJson
// Three pointers of the same type follow each other, so the compiler cannot catch text and
// detailJson swapped in a hand-written call.
#define TAVRIC_EVENT_PARAMS_TTT  const char* id, const char* text, const char* detailJson
// The count is unsigned, so a negative int passed here arrives as a huge number.
#define TAVRIC_EVENT_PARAMS_TZT  const char* id, size_t count, const char* detailJson
// Both levels are plain ints, so a swapped pair compiles unnoticed.
#define TAVRIC_EVENT_PARAMS_TIIT const char* id, int left, int right, const char* detailJson
// The size is the only measure of how far the bytes may be read, so the two must stay together.
// The backslash joins the second line to the macro and must be the last character on its line.
#define TAVRIC_EVENT_PARAMS_TTBT \
    const char* id, const char* text, const uint8_t* bytes, size_t size, const char* detailJson
// Uses the same names and order as TTBT with the text left out, so code that works on bytes and
// size by name fits both shapes.
#define TAVRIC_EVENT_PARAMS_TBT  const char* id, const uint8_t* bytes, size_t size, const char* detailJson
// The first name is host, so a macro body that refers to id does not compile for this shape.
#define TAVRIC_EVENT_PARAMS_TUUT const char* host, uint32_t rtMs, uint32_t rating, const char* detailJson
// clang-format on

#define TAVRIC_EVENT_ARGS_T detailJson
// Gives a bare argument list for the parentheses of a call, inside a function whose parameters
// came from TAVRIC_EVENT_PARAMS_TT. An X that forwards events can paste one shape onto both
// prefixes and so serve a whole list.
#define TAVRIC_EVENT_ARGS_TT id, detailJson
#define TAVRIC_EVENT_ARGS_TTT id, text, detailJson
#define TAVRIC_EVENT_ARGS_TZT id, count, detailJson
#define TAVRIC_EVENT_ARGS_TIIT id, left, right, detailJson
// The order must follow TAVRIC_EVENT_PARAMS_TTBT. Exchanging id and text here would still compile,
// since both are character pointers, and would hand the receiver the wrong strings.
#define TAVRIC_EVENT_ARGS_TTBT id, text, bytes, size, detailJson
#define TAVRIC_EVENT_ARGS_TBT id, bytes, size, detailJson
#define TAVRIC_EVENT_ARGS_TUUT host, rtMs, rating, detailJson

// Declares an event as an operation of its interface, or as the override of one.
#define TAVRIC_EVENT_PURE(shape, name) virtual void name(TAVRIC_EVENT_PARAMS_##shape) = 0;
// Used as TAVRIC_GROUP_EVENTS(TAVRIC_EVENT_OVERRIDE) inside a class derived from
// IGroupNotifications, it declares the whole list. It only declares, so the bodies must be defined
// separately. The paste takes the shape as written, so an entry must name it literally and not
// through another macro.
#define TAVRIC_EVENT_OVERRIDE(shape, name) void name(TAVRIC_EVENT_PARAMS_##shape) override;
