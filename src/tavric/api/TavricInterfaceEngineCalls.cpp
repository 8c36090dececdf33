// The asynchronous engine calls: gate, copy, log, queue one task on "apiCallQ" (the topology calls
// through the pacer) and return; the task hands its copies to one engine operation.

#include "configuration/base/JsonNesting.h"
#include "tavric/Tavric.h"
#include "tavric/api/ApiCallPacer.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <nlohmann/json.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace
{
    std::string own(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

    // A payload copy: the task holds it until the engine takes it.
    IEngineOperations::Payload copyPayload(const uint8_t* bytes, size_t size)
    {
        return bytes != nullptr ? IEngineOperations::Payload(bytes, bytes + size) : IEngineOperations::Payload();
    }

    template <typename Call>
    std::function<void()> engineTask(Call call)
    {
        return [call = std::move(call)]() mutable {
            // A failed initialisation leaves no engine to call.
            if (IEngineOperations* engine = g_pEngine.load(); engine != nullptr)
            {
                call(*engine);
            }
        };
    }

    template <typename Call>
    int queueCall(const InterfaceQueues& queues, const char* name, Call call)
    {
        queues.apiCall->submit(name, engineTask(std::move(call)));
        return TAVRIC_RESULT_OK;
    }

    template <typename Call>
    int paceCall(const char* name, Call call)
    {
        return apiCallPacer().submit(name, ApiCallLane::topology, engineTask(std::move(call)), 0)
                   ? TAVRIC_RESULT_OK
                   : TAVRIC_RESULT_GENERAL_FAILURE;
    }

    void debugLine(const char* format, ...) TAVRIC_PRINTF_FORMAT(1, 2);

    void debugLine(const char* format, ...)
    {
        if (!logLevelOn(ILogger::debug))
        {
            return;
        }
        char line[4096];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        TAVRIC_LOGD(kInterfaceTag, "%s", line);
    }

    // The gates of every call here: -2 or -5 with their warnings, else 0.
    int gates(const char* function, InterfaceQueues& queues) { return passStartedGate(function, queues); }

    // Reads the one field the interface needs of advanced transmit parameters.
    bool readReBegin(const std::string& text, bool& reBegin)
    {
        try
        {
            const nlohmann::json parsed = ConfigurationObjects::parseJson(text);
            if (!parsed.is_object())
            {
                return false;
            }
            const auto it = parsed.find("reBegin");
            reBegin = it != parsed.end() && it->is_boolean() && it->get<bool>();
            return true;
        }
        catch (...)
        {
            return false;
        }
    }
}

#define TAVRIC_GATES(name)                                                                                             \
    InterfaceQueues queues;                                                                                            \
    if (const int gate = gates(name, queues); gate != TAVRIC_RESULT_OK)                                                \
    {                                                                                                                  \
        return gate;                                                                                                   \
    }

// A call that takes only an id.
#define TAVRIC_ID_CALL(function, operation)                                                                            \
    extern "C" int function(const char* id)                                                                            \
    {                                                                                                                  \
        TAVRIC_GATES(#function)                                                                                        \
        std::string copy = own(id);                                                                                    \
        debugLine(#function "(%s)", copy.c_str());                                                                     \
        return queueCall(queues, #function,                                                                            \
                         [copy = std::move(copy)](IEngineOperations& e) { e.operation(copy.c_str()); });               \
    }

extern "C" int tavricRefreshAudioDevices(void)
{
    TAVRIC_GATES("tavricRefreshAudioDevices")
    debugLine("tavricRefreshAudioDevices");
    return queueCall(queues, "tavricRefreshAudioDevices", [](IEngineOperations& e) { e.refreshAudioDevices(); });
}

extern "C" int tavricCreateGroup(const char* groupJson)
{
    TAVRIC_GATES("tavricCreateGroup")
    std::string json = own(groupJson);
    debugLine("tavricCreateGroup(%s)", "-cfg-");
    return paceCall("tavricCreateGroup",
                    [json = std::move(json)](IEngineOperations& e) { e.createGroup(json.c_str()); });
}

extern "C" int tavricDeleteGroup(const char* id)
{
    TAVRIC_GATES("tavricDeleteGroup")
    std::string copy = own(id);
    debugLine("tavricDeleteGroup(%s)", copy.c_str());
    auto call = [copy = std::move(copy)](IEngineOperations& e) { e.deleteGroup(copy.c_str()); };
    // While creations are paced, a deletion queued directly could overtake the creation it undoes.
    if (apiCallPacer().isLanePaced(ApiCallLane::topology))
    {
        return paceCall("tavricDeleteGroup", std::move(call));
    }
    return queueCall(queues, "tavricDeleteGroup", std::move(call));
}

extern "C" int tavricJoinGroup(const char* id)
{
    TAVRIC_GATES("tavricJoinGroup")
    std::string copy = own(id);
    debugLine("tavricJoinGroup(%s)", copy.c_str());
    return paceCall("tavricJoinGroup", [copy = std::move(copy)](IEngineOperations& e) { e.joinGroup(copy.c_str()); });
}

extern "C" int tavricLeaveGroup(const char* id)
{
    TAVRIC_GATES("tavricLeaveGroup")
    std::string copy = own(id);
    debugLine("tavricLeaveGroup(%s)", copy.c_str());
    return paceCall("tavricLeaveGroup", [copy = std::move(copy)](IEngineOperations& e) { e.leaveGroup(copy.c_str()); });
}

extern "C" int tavricBeginGroupTx(const char* id, int txPriority, uint32_t txFlags)
{
    TAVRIC_GATES("tavricBeginGroupTx")
    std::string copy = own(id);
    debugLine("tavricBeginGroupTx(%s, %d, %u)", copy.c_str(), txPriority, txFlags);
    return queueCall(queues, "tavricBeginGroupTx", [copy = std::move(copy), txPriority, txFlags](IEngineOperations& e) {
        e.beginGroupTx(copy.c_str(), txPriority, txFlags);
    });
}

extern "C" int tavricBeginGroupTxAdvanced(const char* id, const char* txParamsJson)
{
    TAVRIC_GATES("tavricBeginGroupTxAdvanced")
    std::string copy = own(id);
    std::string json = own(txParamsJson);
    debugLine("tavricBeginGroupTxAdvanced(%s, %s)", copy.c_str(), json.c_str());
    bool reBegin = false;
    if (!readReBegin(json, reBegin))
    {
        TAVRIC_LOGE(kInterfaceTag, "failed to deserialize group tx advanced params");
        return TAVRIC_RESULT_GENERAL_FAILURE;
    }
    return queueCall(queues, "tavricBeginGroupTxAdvanced",
                     [copy = std::move(copy), json = std::move(json), reBegin](IEngineOperations& e) {
                         e.beginGroupTxAdvanced(copy.c_str(), json.c_str(), reBegin);
                     });
}

TAVRIC_ID_CALL(tavricEndGroupTx, endGroupTx)
TAVRIC_ID_CALL(tavricMuteGroupRx, muteGroupRx)
TAVRIC_ID_CALL(tavricUnmuteGroupRx, unmuteGroupRx)
TAVRIC_ID_CALL(tavricMuteGroupTx, muteGroupTx)
TAVRIC_ID_CALL(tavricUnmuteGroupTx, unmuteGroupTx)
TAVRIC_ID_CALL(tavricPlatformServiceUndiscovered, platformServiceUndiscovered)
TAVRIC_ID_CALL(tavricQueryGroupHealth, requestGroupHealthReport)
TAVRIC_ID_CALL(tavricQueryGroupStats, requestGroupStatsReport)
TAVRIC_ID_CALL(tavricDeleteBridge, deleteBridge)
TAVRIC_ID_CALL(tavricEndFileRecording, endFileRecording)
TAVRIC_ID_CALL(tavricBeginFileRecording, beginFileRecording)
TAVRIC_ID_CALL(tavricBeginGroupPcmPowerTracking, beginGroupPcmPowerTracking)
TAVRIC_ID_CALL(tavricEndGroupPcmPowerTracking, endGroupPcmPowerTracking)

extern "C" int tavricSetGroupRxTag(const char* id, uint16_t tag)
{
    TAVRIC_GATES("tavricSetGroupRxTag")
    std::string copy = own(id);
    debugLine("tavricSetGroupRxTag(%s, %u)", copy.c_str(), static_cast<unsigned>(tag));
    return queueCall(queues, "tavricSetGroupRxTag",
                     [copy = std::move(copy), tag](IEngineOperations& e) { e.setGroupRxTag(copy.c_str(), tag); });
}

extern "C" int tavricSetGroupRxVolume(const char* id, int left, int right)
{
    TAVRIC_GATES("tavricSetGroupRxVolume")
    std::string copy = own(id);
    debugLine("tavricSetGroupRxVolume(%s, %d, %d)", copy.c_str(), left, right);
    return queueCall(queues, "tavricSetGroupRxVolume", [copy = std::move(copy), left, right](IEngineOperations& e) {
        e.setGroupRxVolume(copy.c_str(), left, right);
    });
}

// A call that takes an id and one text, printed in full.
#define TAVRIC_ID_TEXT_CALL(function, operation)                                                                       \
    extern "C" int function(const char* id, const char* text)                                                          \
    {                                                                                                                  \
        TAVRIC_GATES(#function)                                                                                        \
        std::string copy = own(id);                                                                                    \
        std::string json = own(text);                                                                                  \
        debugLine(#function "(%s, %s)", copy.c_str(), json.c_str());                                                   \
        return queueCall(queues, #function, [copy = std::move(copy), json = std::move(json)](IEngineOperations& e) {   \
            e.operation(copy.c_str(), json.c_str());                                                                   \
        });                                                                                                            \
    }

TAVRIC_ID_TEXT_CALL(tavricSetGroupRules, setGroupRules)
TAVRIC_ID_TEXT_CALL(tavricPlatformServiceDiscovered, platformServiceDiscovered)
TAVRIC_ID_TEXT_CALL(tavricPlatformServiceRediscovered, platformServiceRediscovered)
TAVRIC_ID_TEXT_CALL(tavricQueryGroupTimeline, requestGroupTimelineReport)

extern "C" int tavricUpdatePresenceDescriptor(const char* id, const char* descriptorJson, int forceBeacon)
{
    TAVRIC_GATES("tavricUpdatePresenceDescriptor")
    std::string copy = own(id);
    std::string json = own(descriptorJson);
    debugLine("tavricUpdatePresenceDescriptor()");
    return queueCall(queues, "tavricUpdatePresenceDescriptor",
                     [copy = std::move(copy), json = std::move(json), force = forceBeacon == 1](IEngineOperations& e) {
                         e.updatePresenceDescriptor(copy.c_str(), json.c_str(), force);
                     });
}

// Sends of a payload: size 0, or no bytes behind a non-zero size, is refused with -1.
#define TAVRIC_SEND_CALL(function, operation)                                                                          \
    extern "C" int function(const char* id, const uint8_t* bytes, size_t size, const char* text)                       \
    {                                                                                                                  \
        TAVRIC_GATES(#function)                                                                                        \
        if (size == 0 || bytes == nullptr)                                                                             \
        {                                                                                                              \
            return TAVRIC_RESULT_INVALID_PARAMETERS;                                                                   \
        }                                                                                                              \
        std::string copy = own(id);                                                                                    \
        std::string json = own(text);                                                                                  \
        auto payload = copyPayload(bytes, size);                                                                       \
        debugLine(#function "(%s, %zu bytes)", copy.c_str(), size);                                                    \
        return queueCall(queues, #function,                                                                            \
                         [copy = std::move(copy), json = std::move(json),                                              \
                          payload = std::move(payload)](IEngineOperations& e) mutable {                                \
                             e.operation(copy.c_str(), std::move(payload), json.c_str());                              \
                         });                                                                                           \
    }

TAVRIC_SEND_CALL(tavricSendGroupBlob, sendGroupBlob)
TAVRIC_SEND_CALL(tavricSendGroupRtp, sendGroupRtp)
TAVRIC_SEND_CALL(tavricSendGroupRaw, sendGroupRaw)

extern "C" int tavricRegisterGroupRtpHandler(const char* id, uint16_t payloadId)
{
    TAVRIC_GATES("tavricRegisterGroupRtpHandler")
    std::string copy = own(id);
    debugLine("tavricRegisterGroupRtpHandler(%s, %u)", copy.c_str(), static_cast<unsigned>(payloadId));
    return queueCall(queues, "tavricRegisterGroupRtpHandler",
                     [copy = std::move(copy), payloadId](IEngineOperations& e) {
                         e.registerGroupRtpHandler(copy.c_str(), payloadId);
                     });
}

extern "C" int tavricUnregisterGroupRtpHandler(const char* id, uint16_t payloadId)
{
    TAVRIC_GATES("tavricUnregisterGroupRtpHandler")
    std::string copy = own(id);
    debugLine("tavricUnregisterGroupRtpHandler(%s, %u)", copy.c_str(), static_cast<unsigned>(payloadId));
    return queueCall(queues, "tavricUnregisterGroupRtpHandler",
                     [copy = std::move(copy), payloadId](IEngineOperations& e) {
                         e.unregisterGroupRtpHandler(copy.c_str(), payloadId);
                     });
}

extern "C" int tavricSetMissionId(const char* missionId)
{
    InterfaceQueues queues;
    if (const int gate = passInitializedGate("tavricSetMissionId", queues); gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    std::string copy = own(missionId);
    debugLine("tavricSetMissionId(%s)", copy.c_str());
    return queueCall(queues, "tavricSetMissionId",
                     [copy = std::move(copy)](IEngineOperations& e) { e.setMissionId(copy.c_str()); });
}

extern "C" int tavricCreateBridge(const char* bridgeJson)
{
    TAVRIC_GATES("tavricCreateBridge")
    std::string json = own(bridgeJson);
    debugLine("tavricCreateBridge(%s)", "-cfg-");
    return paceCall("tavricCreateBridge",
                    [json = std::move(json)](IEngineOperations& e) { e.createBridge(json.c_str()); });
}

// Timeline events: the blob is optional (null or size 0 passes none).
#define TAVRIC_TIMELINE_EVENT_CALL(function, operation)                                                                \
    extern "C" int function(const char* id, const char* eventJson, const uint8_t* blob, size_t size)                   \
    {                                                                                                                  \
        TAVRIC_GATES(#function)                                                                                        \
        std::string copy = own(id);                                                                                    \
        std::string json = own(eventJson);                                                                             \
        auto payload = copyPayload(blob, size);                                                                        \
        debugLine(#function "()");                                                                                     \
        return queueCall(queues, #function,                                                                            \
                         [copy = std::move(copy), json = std::move(json),                                              \
                          payload = std::move(payload)](IEngineOperations& e) mutable {                                \
                             e.operation(copy.c_str(), json.c_str(), std::move(payload));                              \
                         });                                                                                           \
    }

TAVRIC_TIMELINE_EVENT_CALL(tavricAddGroupTimelineEvent, addGroupTimelineEvent)
TAVRIC_TIMELINE_EVENT_CALL(tavricUpdateGroupTimelineEvent, updateGroupTimelineEvent)

extern "C" int tavricDeleteGroupTimelineEvent(const char* id, const char* eventId)
{
    TAVRIC_GATES("tavricDeleteGroupTimelineEvent")
    std::string copy = own(id);
    std::string event = own(eventId);
    debugLine("tavricDeleteGroupTimelineEvent()");
    return queueCall(queues, "tavricDeleteGroupTimelineEvent",
                     [copy = std::move(copy), event = std::move(event)](IEngineOperations& e) {
                         e.deleteGroupTimelineEvent(copy.c_str(), event.c_str());
                     });
}

extern "C" int tavricReconfigureGroup(const char* id, const char* groupJson)
{
    TAVRIC_GATES("tavricReconfigureGroup")
    std::string copy = own(id);
    std::string json = own(groupJson);
    debugLine("tavricReconfigureGroup()");
    return queueCall(queues, "tavricReconfigureGroup",
                     [copy = std::move(copy), json = std::move(json)](IEngineOperations& e) {
                         e.reconfigureGroup(copy.c_str(), json.c_str());
                     });
}
