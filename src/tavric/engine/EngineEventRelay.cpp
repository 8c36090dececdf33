// Events raised on any thread reach the subscribers on "engineMainQ": each operation copies its
// arguments into a task named after the event; the task drops events of unknown groups.

#include <functional>

#include "configuration/group/Group.h"
#include "configuration/records/BlobInfo.h"
#include "shared/base/Logger.h"
#include "tavric/engine/Engine.h"

namespace
{
    constexpr const char* TAG = "Engine";

    // Null becomes empty text, so a subscriber always gets a readable string. The tasks below own
    // these copies, and the caller's pointers need to last just for the call that raises the
    // event.
    std::string copyOf(const char* text) { return text != nullptr ? text : ""; }

    using Bytes = std::shared_ptr<std::vector<uint8_t>>;
    // The bytes sit behind a shared pointer, so copying a task shares one buffer instead of
    // duplicating the payload.
    Bytes copyOf(const uint8_t* bytes, size_t size)
    {
        // A null pointer gives an empty vector whatever the size says: null with size 10 yields 0
        // bytes, where the unguarded range would start at null and be read.
        return std::make_shared<std::vector<uint8_t>>(bytes, bytes + (bytes != nullptr ? size : 0));
    }
}

// Common path of events that need nothing but an existing group and a subscriber. The caller packs
// the arguments into deliver, and the id given here serves the group lookup alone, so deliver
// carries its own copy for the subscriber.
void Engine::relayStandard(const char* name, const char* id, GroupDelivery deliver)
{
    queueOnMain(name, [this, id = copyOf(id), deliver = std::move(deliver)] {
        // Both conditions are tested when the task runs, not when the event is raised. An event
        // whose group was deleted while it waited is dropped silently.
        if (getGroup(id.c_str()) != nullptr && _groupSubscriber != nullptr)
        {
            deliver(_groupSubscriber);
        }
    });
}

// Path of events that concern the whole engine: no id and no group lookup. The operation says
// which subscriber method to call, so one body serves them all.
void Engine::relayEngineEvent(const char* name, const char* detailJson,
                              void (IEngineNotifications::*operation)(const char*))
{
    // std::mem_fn turns the member pointer into a callable that takes the subscriber as its first
    // argument.
    queueOnMain(name, [this, detail = copyOf(detailJson), call = std::mem_fn(operation)] {
        // The subscriber is read at delivery, so an event raised before one was set still reaches
        // it if it is there by then.
        if (_engineSubscriber != nullptr)
        {
            call(_engineSubscriber, detail.c_str());
        }
    });
}

// Runs directly on the calling thread and queues nothing. The callers in this document are already
// inside a main queue task with a group they have just looked up.
void Engine::signpost(Group* group, const char* name)
{
    // Loaded once into a local, so the test and the call use the same pointer even if the global
    // changes in between.
    if (ILogger* const logger = g_logger.load())
    {
        // The name goes in as an argument of a fixed format, so a percent sign in it would not be
        // read as a format specifier.
        logger->signpostEvent(group, TAG, "%s", name);
    }
}

// Engine events: started and stopped are raised by the programming interface itself.
void Engine::onEngineStarted(const char*) {}
void Engine::onEngineStopped(const char*) {}
void Engine::onEngineAudioDevicesRefreshed(const char* d)
{
    relayEngineEvent("onEngineAudioDevicesRefreshed", d, &IEngineNotifications::onEngineAudioDevicesRefreshed);
}
void Engine::onEngineGroupByGroupPcmPowerLevels(const char* d)
{
    // Called every 100 ms while a group is tracked, with the JSON built by
    // produceGroupPcmPowerLevelReport.
    relayEngineEvent("onEngineGroupByGroupPcmPowerLevels", d,
                     &IEngineNotifications::onEngineGroupByGroupPcmPowerLevels);
}
void Engine::onEngineAudioDeviceEvent(const char* d)
{
    relayEngineEvent("onEngineAudioDeviceEvent", d, &IEngineNotifications::onEngineAudioDeviceEvent);
}

// The standard relay of an event whose only text after the id is its detail.
#define TAVRIC_RELAY_DETAIL(event)                                                                                     \
    void Engine::event(const char* id, const char* detailJson)                                                         \
    {                                                                                                                  \
        relayStandard(#event, id, [gid = copyOf(id), d = copyOf(detailJson)](IGroupNotifications* s) {                 \
            s->event(gid.c_str(), d.c_str());                                                                          \
        });                                                                                                            \
    }
// The standard relay of an event that carries one more text before its detail.
#define TAVRIC_RELAY_TEXT_DETAIL(event)                                                                                \
    void Engine::event(const char* id, const char* text, const char* detailJson)                                       \
    {                                                                                                                  \
        relayStandard(#event, id,                                                                                      \
                      [gid = copyOf(id), t = copyOf(text), d = copyOf(detailJson)](IGroupNotifications* s) {           \
                          s->event(gid.c_str(), t.c_str(), d.c_str());                                                 \
                      });                                                                                              \
    }

// Each line defines one Engine method. The single token supplies the method name, the task name
// and the subscriber call, so these cannot drift apart. A new event needs its line here and
// declarations with the same signature in Engine and IGroupNotifications; one that keeps state or
// carries other arguments is written out by hand, as further below.
TAVRIC_RELAY_DETAIL(onGroupCreated)
TAVRIC_RELAY_DETAIL(onGroupCreateFailed)
TAVRIC_RELAY_DETAIL(onGroupDeleted)
TAVRIC_RELAY_DETAIL(onGroupConnectFailed)
TAVRIC_RELAY_DETAIL(onGroupDisconnected)
TAVRIC_RELAY_DETAIL(onGroupJoinFailed)
TAVRIC_RELAY_DETAIL(onGroupTxFailed)
TAVRIC_RELAY_DETAIL(onGroupTxUsurpedByPriority)
TAVRIC_RELAY_DETAIL(onGroupMaxTxTimeExceeded)
TAVRIC_RELAY_DETAIL(onGroupBlobSent)
TAVRIC_RELAY_DETAIL(onGroupBlobSendFailed)
TAVRIC_RELAY_DETAIL(onGroupRtpSent)
TAVRIC_RELAY_DETAIL(onGroupRtpSendFailed)
TAVRIC_RELAY_DETAIL(onGroupRawSent)
TAVRIC_RELAY_DETAIL(onGroupRawSendFailed)
TAVRIC_RELAY_DETAIL(onGroupTimelineReportFailed)
TAVRIC_RELAY_DETAIL(onGroupHealthReportFailed)
TAVRIC_RELAY_DETAIL(onGroupStatsReportFailed)
TAVRIC_RELAY_DETAIL(onGroupReconfigured)
TAVRIC_RELAY_DETAIL(onGroupReconfigurationFailed)
TAVRIC_RELAY_TEXT_DETAIL(onGroupRxSpeakersChanged)
TAVRIC_RELAY_TEXT_DETAIL(onGroupRxDtmf)
TAVRIC_RELAY_TEXT_DETAIL(onGroupTimelineReport)

// Timeline events reach the subscriber also for a group deleted meanwhile: grooming and the
// saves at deletion report after the group has gone.
#define TAVRIC_RELAY_TIMELINE_EVENT(event)                                                                             \
    void Engine::event(const char* id, const char* text, const char* detailJson)                                       \
    {                                                                                                                  \
        TAVRIC_LOGD(TAG, "{%p} " #event " %s, '%s'", static_cast<void*>(this), copyOf(id).c_str(),                     \
                    copyOf(text).c_str());                                                                             \
        queueOnMain(#event, [this, gid = copyOf(id), t = copyOf(text), d = copyOf(detailJson)] {                       \
            if (_groupSubscriber != nullptr)                                                                           \
            {                                                                                                          \
                _groupSubscriber->event(gid.c_str(), t.c_str(), d.c_str());                                            \
            }                                                                                                          \
        });                                                                                                            \
    }

TAVRIC_RELAY_TIMELINE_EVENT(onGroupTimelineEventStarted)
TAVRIC_RELAY_TIMELINE_EVENT(onGroupTimelineEventUpdated)
TAVRIC_RELAY_TIMELINE_EVENT(onGroupTimelineEventEnded)
TAVRIC_RELAY_TIMELINE_EVENT(onGroupTimelineGroomed)

// Relayed with a signpost once the group is known.
#define TAVRIC_RELAY_SIGNPOSTED(event)                                                                                 \
    void Engine::event(const char* id, const char* detailJson)                                                         \
    {                                                                                                                  \
        queueOnMain(#event, [this, gid = copyOf(id), d = copyOf(detailJson)] {                                         \
            Group* group = getGroup(gid.c_str());                                                                      \
            if (group == nullptr)                                                                                      \
            {                                                                                                          \
                return;                                                                                                \
            }                                                                                                          \
            signpost(group, #event);                                                                                   \
            if (_groupSubscriber != nullptr)                                                                           \
            {                                                                                                          \
                _groupSubscriber->event(gid.c_str(), d.c_str());                                                       \
            }                                                                                                          \
        });                                                                                                            \
    }

TAVRIC_RELAY_SIGNPOSTED(onGroupRxStarted)
TAVRIC_RELAY_SIGNPOSTED(onGroupRxEnded)
TAVRIC_RELAY_SIGNPOSTED(onGroupRxMuted)
TAVRIC_RELAY_SIGNPOSTED(onGroupRxUnmuted)
TAVRIC_RELAY_SIGNPOSTED(onGroupTxMuted)
TAVRIC_RELAY_SIGNPOSTED(onGroupTxUnmuted)

void Engine::onGroupConnected(const char* id, const char* detailJson)
{
    // Not a standard relay, because the presence step has to run in the same task and does not
    // depend on a subscriber.
    queueOnMain("onGroupConnected", [this, gid = copyOf(id), d = copyOf(detailJson)] {
        Group* group = getGroup(gid.c_str());
        if (group == nullptr)
        {
            return;
        }
        // A missing subscriber skips the notification alone. An early return here would also leave
        // the presence group without its entries.
        if (_groupSubscriber != nullptr)
        {
            _groupSubscriber->onGroupConnected(gid.c_str(), d.c_str());
        }
        // A presence group that comes up gathers the entries of every group it carries.
        if (group->getType() == ConfigurationObjects::Group::gtPresence)
        {
            // Covers all groups, including the presence group itself. The loop keeps its place in
            // _groups, so updatePresenceForGroup must not remove the group it is called for.
            for (auto& entry : _groups)
            {
                updatePresenceForGroup(entry.first.c_str());
            }
        }
    });
}

// joinedNotified pairs the joined and left events for the subscriber. Joined, joined, left, left
// arrives as one joined and one left.
void Engine::onGroupJoined(const char* id, const char* detailJson)
{
    queueOnMain("onGroupJoined", [this, gid = copyOf(id), d = copyOf(detailJson)] {
        Group* group = getGroup(gid.c_str());
        // Without a subscriber the flag stays false, so a later joined event is still reported
        // once there is one.
        if (group == nullptr || _groupSubscriber == nullptr || group->joinedNotified)
        {
            return;
        }
        // Set before the callback, so anything the callback sets off already finds the group
        // marked as joined.
        group->joinedNotified = true;
        _groupSubscriber->onGroupJoined(gid.c_str(), d.c_str());
    });
}

// Counterpart of onGroupJoined: a group that never reported joined does not report left, for
// example when joining failed.
void Engine::onGroupLeft(const char* id, const char* detailJson)
{
    queueOnMain("onGroupLeft", [this, gid = copyOf(id), d = copyOf(detailJson)] {
        Group* group = getGroup(gid.c_str());
        // When there is no subscriber the flag keeps its value, so the left event is still owed
        // and a later one can deliver it.
        if (group == nullptr || _groupSubscriber == nullptr || !group->joinedNotified)
        {
            return;
        }
        // Reset so that the next join is announced again.
        group->joinedNotified = false;
        _groupSubscriber->onGroupLeft(gid.c_str(), d.c_str());
    });
}

// Same pairing as for joined and left, kept in its own flag, txStartedNotified. A group can
// therefore start and end transmission many times within one join.
void Engine::onGroupTxStarted(const char* id, const char* detailJson)
{
    queueOnMain("onGroupTxStarted", [this, gid = copyOf(id), d = copyOf(detailJson)] {
        Group* group = getGroup(gid.c_str());
        if (group == nullptr)
        {
            return;
        }
        // Placed before the duplicate test, so the trace shows each start raised for a known
        // group, including those the subscriber does not hear.
        signpost(group, "onGroupTxStarted");
        // A repeated start while one is already reported is swallowed, and its detail is lost with
        // it.
        if (_groupSubscriber == nullptr || group->txStartedNotified)
        {
            return;
        }
        // From here until onGroupTxEnded has reported, further starts are treated as repeats.
        group->txStartedNotified = true;
        _groupSubscriber->onGroupTxStarted(gid.c_str(), d.c_str());
    });
}

// Reports the end just for a start the subscriber has heard. A transmission that failed before its
// start was reported gives no ended event here.
void Engine::onGroupTxEnded(const char* id, const char* detailJson)
{
    queueOnMain("onGroupTxEnded", [this, gid = copyOf(id), d = copyOf(detailJson)] {
        Group* group = getGroup(gid.c_str());
        if (group == nullptr)
        {
            return;
        }
        // Recorded even when no start was reported, so signposts of starts and ends need not match
        // the subscriber's events in number.
        signpost(group, "onGroupTxEnded");
        if (_groupSubscriber == nullptr || !group->txStartedNotified)
        {
            return;
        }
        // Opens the way for the next start to be reported.
        group->txStartedNotified = false;
        _groupSubscriber->onGroupTxEnded(gid.c_str(), d.c_str());
    });
}

// Written by hand because the relay macros carry text alone. The count is captured by value and is
// the one at the time of the event, so the membership may have moved on when the subscriber hears
// it.
void Engine::onGroupMembershipCountChanged(const char* id, size_t count, const char* detailJson)
{
    relayStandard("onGroupMembershipCountChanged", id,
                  [gid = copyOf(id), count, d = copyOf(detailJson)](IGroupNotifications* s) {
                      s->onGroupMembershipCountChanged(gid.c_str(), count, d.c_str());
                  });
}

// Both channel volumes travel as given; nothing here clamps or compares them, so an unchanged
// volume is relayed too.
void Engine::onGroupRxVolumeChanged(const char* id, int left, int right, const char* detailJson)
{
    relayStandard("onGroupRxVolumeChanged", id,
                  [gid = copyOf(id), left, right, d = copyOf(detailJson)](IGroupNotifications* s) {
                      s->onGroupRxVolumeChanged(gid.c_str(), left, right, d.c_str());
                  });
}

// Node events: a debug line naming the node when the descriptor reads, then the standard relay.
#define TAVRIC_RELAY_NODE(event)                                                                                       \
    void Engine::event(const char* id, const char* nodeJson, const char* detailJson)                                   \
    {                                                                                                                  \
        queueOnMain(#event, [this, gid = copyOf(id), n = copyOf(nodeJson), d = copyOf(detailJson)] {                   \
            if (logLevelOn(ILogger::debug))                                                                            \
            {                                                                                                          \
                ConfigurationObjects::PresenceDescriptor descriptor;                                                   \
                if (descriptor.deserialize(n.c_str()))                                                                 \
                {                                                                                                      \
                    TAVRIC_LOGD(TAG, #event ": %s -> nid='%s'%s", gid.c_str(), descriptor.identity.nodeId.c_str(),     \
                                descriptor.self ? " (self)" : " (remote)");                                            \
                }                                                                                                      \
            }                                                                                                          \
            if (getGroup(gid.c_str()) != nullptr && _groupSubscriber != nullptr)                                       \
            {                                                                                                          \
                _groupSubscriber->event(gid.c_str(), n.c_str(), d.c_str());                                            \
            }                                                                                                          \
        });                                                                                                            \
    }

// The descriptor is parsed just for the debug line, so that cost is spared at other log levels. A
// descriptor that does not parse loses its log line and nothing else: the subscriber still gets
// the event with the node text as it came.
TAVRIC_RELAY_NODE(onGroupNodeDiscovered)
TAVRIC_RELAY_NODE(onGroupNodeRediscovered)
TAVRIC_RELAY_NODE(onGroupNodeUndiscovered)

void Engine::onGroupBlobReceived(const char* id, const char* blobInfoJson, const uint8_t* bytes, size_t size,
                                 const char* detailJson)
{
    // The blob information stays text until the task runs, so the parsing is done on the main
    // queue and not on the thread that raised the event.
    queueOnMain("onGroupBlobReceived", [this, gid = copyOf(id), info = copyOf(blobInfoJson), blob = copyOf(bytes, size),
                                        d = copyOf(detailJson)] {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "onGroupBlobReceived: %s", gid.c_str());
        // Tested before the parsing, so a blob for a deleted group costs no more than a log line.
        // Unlike the standard relay, this path reports the unknown group as an error.
        if (getGroup(gid.c_str()) == nullptr)
        {
            TAVRIC_LOG_AT(ILogger::error, TAG, "onGroupBlobReceived: %s for an unknown group!", gid.c_str());
            return;
        }
        ConfigurationObjects::BlobInfo blobInfo;
        // Without readable information the addressee is unknown, so the blob is dropped instead of
        // being passed on.
        if (!blobInfo.deserialize(info.c_str()))
        {
            TAVRIC_LOG_AT(ILogger::warning, TAG, "onGroupBlobReceived: %s cannot deserialize blob info", gid.c_str());
            return;
        }
        // Blobs meant for another node are dropped without a log line.
        if (!addressedToAnotherNode(blobInfo) && _groupSubscriber != nullptr)
        {
            // The subscriber gets the original text, not a new serialization, so fields the parser
            // does not know survive.
            _groupSubscriber->onGroupBlobReceived(gid.c_str(), info.c_str(), blob->data(), blob->size(), d.c_str());
        }
    });
}

// Variant for a caller that already holds the parsed information. It shares the task name, the log
// lines and the subscriber operation with onGroupBlobReceived, so the subscriber cannot tell the
// two apart.
void Engine::onGroupBlobInfoReceived(const char* id, ConfigurationObjects::BlobInfo blobInfo, const uint8_t* bytes,
                                     size_t size, const char* detailJson)
{
    // The information was taken by value, so it can be moved into the task without touching the
    // caller's object.
    queueOnMain("onGroupBlobReceived", [this, gid = copyOf(id), info = std::move(blobInfo), blob = copyOf(bytes, size),
                                        d = copyOf(detailJson)] {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "onGroupBlobReceived: %s", gid.c_str());
        if (getGroup(gid.c_str()) == nullptr)
        {
            TAVRIC_LOG_AT(ILogger::error, TAG, "onGroupBlobReceived: %s for an unknown group!", gid.c_str());
            return;
        }
        if (!addressedToAnotherNode(info) && _groupSubscriber != nullptr)
        {
            // The subscriber expects text, so the information is serialized here, after the
            // filter, and not for blobs that are dropped. The temporary string lives until the
            // call returns.
            _groupSubscriber->onGroupBlobReceived(gid.c_str(), info.serialize().c_str(), blob->data(), blob->size(),
                                                  d.c_str());
        }
    });
}

// True just for a target that is present, parses, is not the null id and differs from this node's
// id. An empty, unreadable or null target counts as addressed to everyone, so such a blob is
// delivered.
bool Engine::addressedToAnotherNode(const ConfigurationObjects::BlobInfo& info) const
{
    _TavricNodeId_t target{};
    // The order matters: nodeIdFromString fills target, and the two tests after it read that
    // value. Short-circuiting keeps them from judging an id that failed to parse.
    return !info.target.empty() && Utils::nodeIdFromString(info.target.c_str(), &target) &&
           !Utils::isNullNodeId(&target) && Utils::compareNodeId(&target, &_nodeId) != 0;
}

// The header is passed on as text without being parsed, so an unreadable one still reaches the
// subscriber, unlike blob information.
void Engine::onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const uint8_t* bytes, size_t size,
                                const char* detailJson)
{
    queueOnMain("onGroupRtpReceived", [this, gid = copyOf(id), header = copyOf(rtpHeaderJson),
                                       payload = copyOf(bytes, size), d = copyOf(detailJson)] {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "onGroupRtpReceived: %s", gid.c_str());
        // The group is looked up in the task, so packets still queued when their group is deleted
        // end here, each with an error line.
        if (getGroup(gid.c_str()) == nullptr)
        {
            TAVRIC_LOG_AT(ILogger::error, TAG, "onGroupRtpReceived: %s for an unknown group!", gid.c_str());
            return;
        }
        if (_groupSubscriber != nullptr)
        {
            // The pointer leads into the buffer owned by this task and is good only during the
            // call. A subscriber that needs the bytes later has to copy them.
            _groupSubscriber->onGroupRtpReceived(gid.c_str(), header.c_str(), payload->data(), payload->size(),
                                                 d.c_str());
        }
    });
}

// Same path as the RTP event but without a header: the bytes are handed over uninterpreted.
void Engine::onGroupRawReceived(const char* id, const uint8_t* bytes, size_t size, const char* detailJson)
{
    queueOnMain("onGroupRawReceived", [this, gid = copyOf(id), raw = copyOf(bytes, size), d = copyOf(detailJson)] {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "onGroupRawReceived: %s", gid.c_str());
        if (getGroup(gid.c_str()) == nullptr)
        {
            TAVRIC_LOG_AT(ILogger::error, TAG, "onGroupRawReceived: %s for an unknown group!", gid.c_str());
            return;
        }
        // A missing subscriber is no error: the packet is dropped quietly, whereas an unknown
        // group is logged.
        if (_groupSubscriber != nullptr)
        {
            // An empty packet is still delivered, with size 0. The data pointer may then be null,
            // so the subscriber has to go by the size.
            _groupSubscriber->onGroupRawReceived(gid.c_str(), raw->data(), raw->size(), d.c_str());
        }
    });
}

// Reports reach the subscriber even when their group was deleted meanwhile.
void Engine::onGroupHealthReport(const char* id, const char* reportJson, const char* detailJson)
{
    TAVRIC_LOGD(TAG, "{%p} onGroupHealthReport %s, '%s'", static_cast<void*>(this), id, reportJson);
    // Queued directly instead of through relayStandard, whose group lookup would discard a report
    // that finishes after its group was deleted. The id in the report may therefore name a group
    // that getGroup no longer finds.
    queueOnMain("onGroupHealthReport", [this, gid = copyOf(id), r = copyOf(reportJson), d = copyOf(detailJson)] {
        if (_groupSubscriber != nullptr)
        {
            _groupSubscriber->onGroupHealthReport(gid.c_str(), r.c_str(), d.c_str());
        }
    });
}

void Engine::onGroupStatsReport(const char* id, const char* reportJson, const char* detailJson)
{
    TAVRIC_LOGD(TAG, "{%p} onGroupStatsReport %s, '%s'", static_cast<void*>(this), id, reportJson);
    // Like the health report, it skips the group lookup on purpose. The log line above is written
    // on the raising thread, so it can appear well before the subscriber is called.
    queueOnMain("onGroupStatsReport", [this, gid = copyOf(id), r = copyOf(reportJson), d = copyOf(detailJson)] {
        // The one condition for delivery. Without a subscriber the report is discarded and not
        // kept for a later one.
        if (_groupSubscriber != nullptr)
        {
            _groupSubscriber->onGroupStatsReport(gid.c_str(), r.c_str(), d.c_str());
        }
    });
}
