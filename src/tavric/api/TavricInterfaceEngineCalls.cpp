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
    // The task runs after the call has returned, when the caller may already have freed its text,
    // so it needs a copy of its own. Null becomes an empty string, which keeps c_str() usable in
    // the log line and the task.
    std::string own(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

    // A payload copy: the task holds it until the engine takes it.
    IEngineOperations::Payload copyPayload(const uint8_t* bytes, size_t size)
    {
        // Null bytes give an empty payload whatever the size says, so the pointer arithmetic is
        // done on a real buffer only. With 5 bytes the range is bytes to bytes + 5.
        return bytes != nullptr ? IEngineOperations::Payload(bytes, bytes + size) : IEngineOperations::Payload();
    }

    // Wraps a call so that the engine pointer is read when the task runs, not when it is queued.
    // The lambda is mutable because the payload calls move their bytes out of their captures.
    // std::function needs a copyable target, so a call must not capture move-only objects such as
    // a unique_ptr.
    template <typename Call>
    std::function<void()> engineTask(Call call)
    {
        return [call = std::move(call)]() mutable {
            // A failed initialisation leaves no engine to call.
            if (IEngineOperations* engine = g_pEngine.load(); engine != nullptr)
            {
                // The captures live in the task, so the c_str() pointers an operation receives are
                // good only while that task exists. An operation that needs a text for longer has
                // to copy it.
                call(*engine);
            }
        };
    }

    // Needs queues that a gate has already accepted, since apiCall is used without a check.
    // TAVRIC_RESULT_OK tells the caller that the task was handed over, not that the engine carried
    // it out.
    template <typename Call>
    int queueCall(const InterfaceQueues& queues, const char* name, Call call)
    {
        queues.apiCall->submit(name, engineTask(std::move(call)));
        return TAVRIC_RESULT_OK;
    }

    // Takes no queues, because the pacer does the submitting. Here the hand-over can be refused,
    // which the caller sees as TAVRIC_RESULT_GENERAL_FAILURE, and then the engine operation is not
    // run.
    template <typename Call>
    int paceCall(const char* name, Call call)
    {
        return apiCallPacer().submit(name, ApiCallLane::topology, engineTask(std::move(call)), 0)
                   ? TAVRIC_RESULT_OK
                   : TAVRIC_RESULT_GENERAL_FAILURE;
    }

    // 1 is the position of the format and 2 that of the first argument checked against it. The
    // attribute has a declaration of its own because GCC does not accept one after the parameter
    // list of a definition.
    void debugLine(const char* format, ...) TAVRIC_PRINTF_FORMAT(1, 2);

    void debugLine(const char* format, ...)
    {
        // Tested before any formatting, so with debug logging off a call does not pay for filling
        // the buffer.
        if (!logLevelOn(ILogger::debug))
        {
            return;
        }
        // vsnprintf cuts a longer line to 4095 characters and a terminator. This shortens the log
        // line alone; the task keeps the full text.
        char line[4096];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        // The finished line goes through "%s" because it may hold the caller's JSON, where a
        // percent sign would otherwise be read as a format directive.
        TAVRIC_LOGD(kInterfaceTag, "%s", line);
    }

    // The gates of every call here: -2 or -5 with their warnings, else 0.
    int gates(const char* function, InterfaceQueues& queues) { return passStartedGate(function, queues); }

    // Reads the one field the interface needs of advanced transmit parameters.
    bool readReBegin(const std::string& text, bool& reBegin)
    {
        // Returns false when the text cannot be used at all, and true with reBegin set when it is
        // an object. Parsing can throw, and the exception must not leave through the extern "C"
        // function that asked.
        try
        {
            const nlohmann::json parsed = ConfigurationObjects::parseJson(text);
            // Valid JSON such as [] or 5 is refused too, since the field can only be looked up in
            // an object.
            if (!parsed.is_object())
            {
                return false;
            }
            const auto it = parsed.find("reBegin");
            // A missing field counts as false and so does one of another type: {"reBegin": true}
            // gives true, while {"reBegin": 1} and {"reBegin": "true"} give false. None of these
            // is an error.
            reBegin = it != parsed.end() && it->is_boolean() && it->get<bool>();
            return true;
        }
        catch (...)
        {
            // reBegin keeps the value the caller gave it, so the caller must look at the result
            // before using it.
            return false;
        }
    }

    // Where a call's task goes: straight onto "apiCallQ", or through the pacer's topology lane.
    enum class Route
    {
        // The task is queued at once, and the caller gets TAVRIC_RESULT_OK.
        direct,
        // The pacer decides when the task goes on, and its refusal reaches the caller.
        paced
    };

    // The queues matter to the direct route alone, yet a caller passes its gate first on either
    // route, so a paced call is refused in the same states as a direct one.
    template <typename Call>
    int submitCall(Route route, const InterfaceQueues& queues, const char* name, Call call)
    {
        return route == Route::paced ? paceCall(name, std::move(call)) : queueCall(queues, name, std::move(call));
    }

    // The shapes most calls share, one function each.

    // A call that takes only an id.
    int idCall(const char* function, const char* id, void (IEngineOperations::*operation)(const char*),
               Route route = Route::direct)
    {
        // The gate fills this local object and the direct route submits through it, so the order
        // is gate, then submit. A refused call ends with the gate's code before anything is copied
        // or logged.
        InterfaceQueues queues;
        if (const int gate = gates(function, queues); gate != TAVRIC_RESULT_OK)
        {
            return gate;
        }
        std::string copy = own(id);
        // Logged before the submit, because the lambda below moves the string away and leaves copy
        // unspecified.
        debugLine("%s(%s)", function, copy.c_str());
        // The member pointer is captured by value beside the text, so one lambda shape serves each
        // operation with this signature.
        return submitCall(route, queues, function,
                          [copy = std::move(copy), operation](IEngineOperations& e) { (e.*operation)(copy.c_str()); });
    }

    // A call that takes an id and a small number.
    int idNumberCall(const char* function, const char* id, uint16_t number,
                     void (IEngineOperations::*operation)(const char*, uint16_t))
    {
        InterfaceQueues queues;
        if (const int gate = gates(function, queues); gate != TAVRIC_RESULT_OK)
        {
            return gate;
        }
        // The number needs no such care, as the lambda captures it by value.
        std::string copy = own(id);
        debugLine("%s(%s, %u)", function, copy.c_str(), static_cast<unsigned>(number));
        return queueCall(queues, function, [copy = std::move(copy), number, operation](IEngineOperations& e) {
            (e.*operation)(copy.c_str(), number);
        });
    }

    // Whether a call's debug line shows its texts or only its name.
    enum class Shown
    {
        // For texts that may appear in the log, cut to the size of the debug buffer.
        texts,
        // For calls whose texts should stay out of the log; the line then reads like
        // "tavricReconfigureGroup()".
        nameOnly
    };

    // A call that takes an id and one text.
    int idTextCall(const char* function, const char* id, const char* text,
                   void (IEngineOperations::*operation)(const char*, const char*), Shown shown)
    {
        InterfaceQueues queues;
        if (const int gate = gates(function, queues); gate != TAVRIC_RESULT_OK)
        {
            return gate;
        }
        std::string copy = own(id);
        // The second text is opaque here: it may be JSON or, for tavricDeleteGroupTimelineEvent,
        // an event id. It is not parsed on the caller's thread, so TAVRIC_RESULT_OK says nothing
        // about whether it is well formed.
        std::string json = own(text);
        if (shown == Shown::texts)
        {
            debugLine("%s(%s, %s)", function, copy.c_str(), json.c_str());
        }
        else
        {
            debugLine("%s()", function);
        }
        return queueCall(queues, function,
                         [copy = std::move(copy), json = std::move(json), operation](IEngineOperations& e) {
                             (e.*operation)(copy.c_str(), json.c_str());
                         });
    }

    // A send of a payload: size 0, or no bytes behind a non-zero size, is refused with -1.
    using SendOperation = void (IEngineOperations::*)(const char*, IEngineOperations::Payload, const char*);

    // The gates come before the payload check, so an empty payload sent in a state the gates
    // refuse gets the gate's code, not TAVRIC_RESULT_INVALID_PARAMETERS.
    int sendCall(const char* function, const char* id, const uint8_t* bytes, size_t size, const char* text,
                 SendOperation operation)
    {
        InterfaceQueues queues;
        if (const int gate = gates(function, queues); gate != TAVRIC_RESULT_OK)
        {
            return gate;
        }
        // Tested before the copies, so a refused send allocates nothing. It also means the payload
        // built below holds at least one byte.
        if (size == 0 || bytes == nullptr)
        {
            return TAVRIC_RESULT_INVALID_PARAMETERS;
        }
        std::string copy = own(id);
        std::string json = own(text);
        IEngineOperations::Payload payload = copyPayload(bytes, size);
        // Shows the size but neither the bytes nor the JSON text.
        debugLine("%s(%s, %zu bytes)", function, copy.c_str(), size);
        // Copying the bytes once is enough: they are moved into the lambda and from there into the
        // operation. This leaves the lambda's payload spent, so the task is good for one run.
        // Without mutable the captured payload would be const and the last move would become a
        // copy.
        return queueCall(queues, function,
                         [copy = std::move(copy), json = std::move(json), payload = std::move(payload),
                          operation](IEngineOperations& e) mutable {
                             (e.*operation)(copy.c_str(), std::move(payload), json.c_str());
                         });
    }

    // A timeline event: the blob is optional (null or size 0 passes none).
    using TimelineEventOperation = void (IEngineOperations::*)(const char*, const char*, IEngineOperations::Payload);

    int timelineEventCall(const char* function, const char* id, const char* eventJson, const uint8_t* blob, size_t size,
                          TimelineEventOperation operation)
    {
        InterfaceQueues queues;
        if (const int gate = gates(function, queues); gate != TAVRIC_RESULT_OK)
        {
            return gate;
        }
        std::string copy = own(id);
        std::string json = own(eventJson);
        // Nothing is refused here, unlike in sendCall: a null blob with size 10 and a real blob
        // with size 0 both reach the engine as an empty payload, and the event is still queued.
        IEngineOperations::Payload payload = copyPayload(blob, size);
        debugLine("%s()", function);
        // The payload is the last argument here but the middle one in a send, which is why the two
        // shapes have separate operation types and lambdas.
        return queueCall(queues, function,
                         [copy = std::move(copy), json = std::move(json), payload = std::move(payload),
                          operation](IEngineOperations& e) mutable {
                             (e.*operation)(copy.c_str(), json.c_str(), std::move(payload));
                         });
    }
}

extern "C" int tavricRefreshAudioDevices(void)
{
    InterfaceQueues queues;
    if (const int gate = gates("tavricRefreshAudioDevices", queues); gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    debugLine("tavricRefreshAudioDevices");
    return queueCall(queues, "tavricRefreshAudioDevices", [](IEngineOperations& e) { e.refreshAudioDevices(); });
}

extern "C" int tavricCreateGroup(const char* groupJson)
{
    InterfaceQueues queues;
    if (const int gate = gates("tavricCreateGroup", queues); gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    std::string json = own(groupJson);
    // A fixed text stands in for the JSON, which keeps the group's configuration out of the log.
    debugLine("tavricCreateGroup(%s)", "-cfg-");
    // Creation takes the paced route without exception. An OK means the pacer took the task;
    // whether the engine accepts the configuration is not known when this returns.
    return paceCall("tavricCreateGroup",
                    [json = std::move(json)](IEngineOperations& e) { e.createGroup(json.c_str()); });
}

extern "C" int tavricDeleteGroup(const char* id)
{
    InterfaceQueues queues;
    if (const int gate = gates("tavricDeleteGroup", queues); gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    std::string copy = own(id);
    debugLine("tavricDeleteGroup(%s)", copy.c_str());
    // Built after the log line, since it moves the id away, and before the route is chosen, so
    // both routes carry the same task.
    auto call = [copy = std::move(copy)](IEngineOperations& e) { e.deleteGroup(copy.c_str()); };
    // While creations are paced, a deletion queued directly could overtake the creation it undoes.
    const Route route = apiCallPacer().isLanePaced(ApiCallLane::topology) ? Route::paced : Route::direct;
    return submitCall(route, queues, "tavricDeleteGroup", std::move(call));
}

extern "C" int tavricJoinGroup(const char* id)
{
    // Joins share the topology lane with group creation, so a join does not go around a creation
    // that is still waiting there.
    return idCall("tavricJoinGroup", id, &IEngineOperations::joinGroup, Route::paced);
}

extern "C" int tavricLeaveGroup(const char* id)
{
    // Uses the same lane as the join it ends, for the same reason: queued directly, it could run
    // before a join that is still held back.
    return idCall("tavricLeaveGroup", id, &IEngineOperations::leaveGroup, Route::paced);
}

extern "C" int tavricBeginGroupTx(const char* id, int txPriority, uint32_t txFlags)
{
    InterfaceQueues queues;
    if (const int gate = gates("tavricBeginGroupTx", queues); gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    std::string copy = own(id);
    // Priority and flags are passed on as given, with no range check on this side.
    debugLine("tavricBeginGroupTx(%s, %d, %u)", copy.c_str(), txPriority, txFlags);
    return queueCall(queues, "tavricBeginGroupTx", [copy = std::move(copy), txPriority, txFlags](IEngineOperations& e) {
        e.beginGroupTx(copy.c_str(), txPriority, txFlags);
    });
}

extern "C" int tavricBeginGroupTxAdvanced(const char* id, const char* txParamsJson)
{
    InterfaceQueues queues;
    if (const int gate = gates("tavricBeginGroupTxAdvanced", queues); gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    std::string copy = own(id);
    std::string json = own(txParamsJson);
    debugLine("tavricBeginGroupTxAdvanced(%s, %s)", copy.c_str(), json.c_str());
    // The parameters are parsed on the caller's thread, so text that is not a JSON object is
    // reported at once and no task is queued. Null parameters become an empty text and are refused
    // in the same way.
    bool reBegin = false;
    if (!readReBegin(json, reBegin))
    {
        TAVRIC_LOGE(kInterfaceTag, "failed to deserialize group tx advanced params");
        return TAVRIC_RESULT_GENERAL_FAILURE;
    }
    return queueCall(queues, "tavricBeginGroupTxAdvanced",
                     [copy = std::move(copy), json = std::move(json), reBegin](IEngineOperations& e) {
                         // The engine gets the whole JSON as well as the flag; the parse above
                         // served to extract reBegin and does not replace the text.
                         e.beginGroupTxAdvanced(copy.c_str(), json.c_str(), reBegin);
                     });
}

extern "C" int tavricEndGroupTx(const char* id)
{
    return idCall("tavricEndGroupTx", id, &IEngineOperations::endGroupTx);
}

extern "C" int tavricMuteGroupRx(const char* id)
{
    return idCall("tavricMuteGroupRx", id, &IEngineOperations::muteGroupRx);
}

extern "C" int tavricUnmuteGroupRx(const char* id)
{
    return idCall("tavricUnmuteGroupRx", id, &IEngineOperations::unmuteGroupRx);
}

extern "C" int tavricMuteGroupTx(const char* id)
{
    return idCall("tavricMuteGroupTx", id, &IEngineOperations::muteGroupTx);
}

extern "C" int tavricUnmuteGroupTx(const char* id)
{
    return idCall("tavricUnmuteGroupTx", id, &IEngineOperations::unmuteGroupTx);
}

extern "C" int tavricPlatformServiceUndiscovered(const char* id)
{
    return idCall("tavricPlatformServiceUndiscovered", id, &IEngineOperations::platformServiceUndiscovered);
}

extern "C" int tavricQueryGroupHealth(const char* id)
{
    // The result only confirms that the request was queued; the report itself is not returned
    // through this call.
    return idCall("tavricQueryGroupHealth", id, &IEngineOperations::requestGroupHealthReport);
}

extern "C" int tavricQueryGroupStats(const char* id)
{
    return idCall("tavricQueryGroupStats", id, &IEngineOperations::requestGroupStatsReport);
}

extern "C" int tavricDeleteBridge(const char* id)
{
    return idCall("tavricDeleteBridge", id, &IEngineOperations::deleteBridge);
}

extern "C" int tavricEndFileRecording(const char* id)
{
    return idCall("tavricEndFileRecording", id, &IEngineOperations::endFileRecording);
}

extern "C" int tavricBeginFileRecording(const char* requestJson)
{
    // Passes the request JSON where other calls pass an id, which works because idCall treats its
    // argument as plain text. The debug line therefore shows the request.
    return idCall("tavricBeginFileRecording", requestJson, &IEngineOperations::beginFileRecording);
}

extern "C" int tavricBeginGroupPcmPowerTracking(const char* id)
{
    return idCall("tavricBeginGroupPcmPowerTracking", id, &IEngineOperations::beginGroupPcmPowerTracking);
}

extern "C" int tavricEndGroupPcmPowerTracking(const char* id)
{
    return idCall("tavricEndGroupPcmPowerTracking", id, &IEngineOperations::endGroupPcmPowerTracking);
}

extern "C" int tavricSetGroupRxTag(const char* id, uint16_t tag)
{
    return idNumberCall("tavricSetGroupRxTag", id, tag, &IEngineOperations::setGroupRxTag);
}

extern "C" int tavricSetGroupRxVolume(const char* id, int left, int right)
{
    InterfaceQueues queues;
    if (const int gate = gates("tavricSetGroupRxVolume", queues); gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    std::string copy = own(id);
    // Left and right are forwarded as given; no limits are applied before the engine.
    debugLine("tavricSetGroupRxVolume(%s, %d, %d)", copy.c_str(), left, right);
    return queueCall(queues, "tavricSetGroupRxVolume", [copy = std::move(copy), left, right](IEngineOperations& e) {
        e.setGroupRxVolume(copy.c_str(), left, right);
    });
}

extern "C" int tavricSetGroupRules(const char* id, const char* rulesJson)
{
    return idTextCall("tavricSetGroupRules", id, rulesJson, &IEngineOperations::setGroupRules, Shown::texts);
}

extern "C" int tavricPlatformServiceDiscovered(const char* id, const char* serviceJson)
{
    return idTextCall("tavricPlatformServiceDiscovered", id, serviceJson, &IEngineOperations::platformServiceDiscovered,
                      Shown::texts);
}

extern "C" int tavricPlatformServiceRediscovered(const char* id, const char* serviceJson)
{
    return idTextCall("tavricPlatformServiceRediscovered", id, serviceJson,
                      &IEngineOperations::platformServiceRediscovered, Shown::texts);
}

extern "C" int tavricQueryGroupTimeline(const char* id, const char* queryJson)
{
    return idTextCall("tavricQueryGroupTimeline", id, queryJson, &IEngineOperations::requestGroupTimelineReport,
                      Shown::texts);
}

extern "C" int tavricUpdatePresenceDescriptor(const char* id, const char* descriptorJson, int forceBeacon)
{
    InterfaceQueues queues;
    if (const int gate = gates("tavricUpdatePresenceDescriptor", queues); gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    std::string copy = own(id);
    std::string json = own(descriptorJson);
    debugLine("tavricUpdatePresenceDescriptor()");
    // The int flag is reduced to a bool when the task is made, and only 1 forces: 0, 2 and -1 all
    // give false.
    return queueCall(queues, "tavricUpdatePresenceDescriptor",
                     [copy = std::move(copy), json = std::move(json), force = forceBeacon == 1](IEngineOperations& e) {
                         e.updatePresenceDescriptor(copy.c_str(), json.c_str(), force);
                     });
}

extern "C" int tavricSendGroupBlob(const char* id, const uint8_t* blob, size_t size, const char* blobInfoJson)
{
    // The three sends differ in the operation they name and in what their JSON describes, so the
    // rules for an empty or null payload are those of sendCall.
    return sendCall("tavricSendGroupBlob", id, blob, size, blobInfoJson, &IEngineOperations::sendGroupBlob);
}

extern "C" int tavricSendGroupRtp(const char* id, const uint8_t* payload, size_t size, const char* rtpHeaderJson)
{
    return sendCall("tavricSendGroupRtp", id, payload, size, rtpHeaderJson, &IEngineOperations::sendGroupRtp);
}

extern "C" int tavricSendGroupRaw(const char* id, const uint8_t* raw, size_t size, const char* rawJson)
{
    return sendCall("tavricSendGroupRaw", id, raw, size, rawJson, &IEngineOperations::sendGroupRaw);
}

extern "C" int tavricRegisterGroupRtpHandler(const char* id, uint16_t payloadId)
{
    return idNumberCall("tavricRegisterGroupRtpHandler", id, payloadId, &IEngineOperations::registerGroupRtpHandler);
}

extern "C" int tavricUnregisterGroupRtpHandler(const char* id, uint16_t payloadId)
{
    return idNumberCall("tavricUnregisterGroupRtpHandler", id, payloadId,
                        &IEngineOperations::unregisterGroupRtpHandler);
}

extern "C" int tavricSetMissionId(const char* missionId)
{
    InterfaceQueues queues;
    // Passes the initialised gate, not the started one that gates() applies, so this call does not
    // depend on the engine having been started. The task still does nothing if no engine exists
    // when it runs.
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
    InterfaceQueues queues;
    if (const int gate = gates("tavricCreateBridge", queues); gate != TAVRIC_RESULT_OK)
    {
        return gate;
    }
    std::string json = own(bridgeJson);
    debugLine("tavricCreateBridge(%s)", "-cfg-");
    // Bridges are created through the same topology lane as groups, so a bridge does not run ahead
    // of paced group creations queued before it.
    return paceCall("tavricCreateBridge",
                    [json = std::move(json)](IEngineOperations& e) { e.createBridge(json.c_str()); });
}

extern "C" int tavricAddGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* blob, size_t size)
{
    // The blob is optional, so an event that has only JSON is passed with a null blob or size 0.
    return timelineEventCall("tavricAddGroupTimelineEvent", id, eventJson, blob, size,
                             &IEngineOperations::addGroupTimelineEvent);
}

extern "C" int tavricUpdateGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* blob, size_t size)
{
    return timelineEventCall("tavricUpdateGroupTimelineEvent", id, eventJson, blob, size,
                             &IEngineOperations::updateGroupTimelineEvent);
}

extern "C" int tavricDeleteGroupTimelineEvent(const char* id, const char* eventId)
{
    // The event id travels as the second text, and the debug line leaves out both ids.
    return idTextCall("tavricDeleteGroupTimelineEvent", id, eventId, &IEngineOperations::deleteGroupTimelineEvent,
                      Shown::nameOnly);
}

extern "C" int tavricReconfigureGroup(const char* id, const char* groupJson)
{
    // Logged by name only, as the JSON is a group configuration like the one tavricCreateGroup
    // hides. It is queued directly, not through the pacer.
    return idTextCall("tavricReconfigureGroup", id, groupJson, &IEngineOperations::reconfigureGroup, Shown::nameOnly);
}
