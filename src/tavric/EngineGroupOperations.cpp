// The engine's group, bridge, timeline and recording operations while the group object, bridges
// and timelines are not built: every operation is queued and named as usual, and finds no group.

#include "configuration/EventDetails.h"
#include "shared/Logger.h"
#include "tavric/Engine.h"

namespace
{
    constexpr const char* TAG = "Engine";

    // Quiet misses go out at debug, others at warning. The level is asked first, so a suppressed
    // message is never formatted, and a null logger is allowed.
    void logMissing(const char* operation, const std::string& id, bool quiet)
    {
        const ILogger::Level level = quiet ? ILogger::debug : ILogger::warning;
        if (g_logger == nullptr || !g_logger->proceedAtLevel(level))
        {
            return;
        }
        if (quiet)
        {
            g_logger->d(TAG, "%s/group '%s' not found", operation, id.c_str());
        }
        else
        {
            g_logger->w(TAG, "%s/group '%s' not found", operation, id.c_str());
        }
    }

    // Building a std::string from a null pointer is undefined, so null becomes empty text.
    std::string textOf(const char* text)
    {
        return text != nullptr ? text : "";
    }
}

// The group is looked up when the queued task runs, not when the call is made, so the result
// reflects operations queued ahead of it.
void Engine::queueGroupOperation(const char* name, const char* id)
{
    const bool quiet = std::string(name) == "leaveGroup" || std::string(name) == "deleteGroup";
    // The task owns a copy of id, since the caller's pointer may be gone by the time it runs. The
    // name is captured as a bare pointer and must outlive the task; the callers here pass string
    // literals.
    queueOnMain(name, [this, name, id = textOf(id), quiet] {
        if (getGroup(id.c_str()) == nullptr)
        {
            logMissing(name, id, quiet);
        }
    });
}

// Runs directly on the calling thread, unlike deleteAllGroups. The groups stay in the map, and the
// subscriber must not remove one from inside onGroupLeft, because the loop still holds its
// iterator.
void Engine::leaveAllGroups()
{
    for (auto& entry : _groups)
    {
        _internal_onGroupLeft(entry.first.c_str(), nullptr);
    }
}

void Engine::deleteAllGroups()
{
    queueOnMain("deleteAllGroups", [this] { deleteAllGroupsNow(); });
}

void Engine::deleteAllGroupsNow()
{
    // Each pass starts again from begin(), since the delete erases the entry. The loop ends only
    // because every map key equals its group's getId(); a mismatch would erase nothing and repeat
    // forever.
    while (!_groups.empty())
    {
        Group* group = _groups.begin()->second;
        // The extra reference keeps the group alive, along with an id that may live inside it,
        // until the delete has returned.
        group->__add_a_reference();
        _internal_deleteGroup(group->getId());
        group->__release_a_reference();
    }
}

// The subscriber hears left (if a join had been announced), then disconnected, then deleted. An
// unknown id does nothing. The id must not refer to the map's own key, because it is still read
// after the erase has destroyed that key.
void Engine::_internal_deleteGroup(const std::string& id)
{
    auto it = _groups.find(id);
    if (it == _groups.end())
    {
        return;
    }
    // Both notices look the group up by id, so they have to come before the erase.
    _internal_onGroupLeft(id.c_str(), nullptr);
    _internal_onGroupDisconnected(id.c_str(), nullptr);
    Group* group = it->second;
    _groups.erase(it);
    // The second map is searched by group pointer because its key isn't known here. The erase
    // invalidates the iterator, so the loop must stop at once.
    for (auto keyed = _groupsByKey.begin(); keyed != _groupsByKey.end(); ++keyed)
    {
        if (keyed->second == group)
        {
            _groupsByKey.erase(keyed);
            break;
        }
    }
    // Sent after both maps have dropped the group but before the release, so the group object
    // still exists during the callback.
    if (_groupSubscriber != nullptr)
    {
        _groupSubscriber->onGroupDeleted(id.c_str(), "");
    }
    // Gives up the reference the map held. This may destroy the group, so nothing may touch it
    // afterwards.
    group->__release_a_reference();
}

// joinedNotified pairs each left notice with an earlier join: a group that was never announced, or
// has already been reported as left, stays silent. Without a subscriber the flag is left as it
// was.
void Engine::_internal_onGroupLeft(const char* id, const char* json)
{
    Group* group = getGroup(id);
    if (group == nullptr || _groupSubscriber == nullptr || !group->joinedNotified)
    {
        return;
    }
    // Cleared before the callback, so a subscriber that calls back into a leave gets no second
    // notice.
    group->joinedNotified = false;
    _groupSubscriber->onGroupLeft(id, json);
}

// No flag guards this one: every call for a known group reaches the subscriber.
void Engine::_internal_onGroupDisconnected(const char* id, const char* json)
{
    if (getGroup(id) != nullptr && _groupSubscriber != nullptr)
    {
        _groupSubscriber->onGroupDisconnected(id, json);
    }
}

// Every request ends in onGroupCreateFailed, delivered from the queued task. Readable JSON reports
// its own id with csInvalidConfiguration; unreadable JSON reports an empty id with
// csNoConfiguration.
void Engine::createGroup(const char* groupJson)
{
    queueOnMain("createGroup", [this, json = textOf(groupJson)] {
        ConfigurationObjects::Group configuration;
        ConfigurationObjects::GroupCreationDetail detail;
        const bool readable = configuration.deserialize(json.c_str());
        detail.id = readable ? configuration.id : "";
        detail.status = readable ? ConfigurationObjects::GroupCreationDetail::csInvalidConfiguration :
                                   ConfigurationObjects::GroupCreationDetail::csNoConfiguration;
        if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::error))
        {
            g_logger->e(TAG, "createGroup/groups cannot be created by this engine yet ('%s')", detail.id.c_str());
        }
        if (_groupSubscriber != nullptr)
        {
            // Both texts belong to objects that die with this task, so a subscriber that needs
            // them later must copy them.
            _groupSubscriber->onGroupCreateFailed(detail.id.c_str(), detail.serializeWrapped(-1).c_str());
        }
    });
}

void Engine::refreshAudioDevices() { queueOnMain("refreshAudioDevices", [] {}); }
void Engine::deleteGroup(const char* id) { queueGroupOperation("deleteGroup", id); }
void Engine::joinGroup(const char* id) { queueGroupOperation("joinGroup", id); }
void Engine::leaveGroup(const char* id) { queueGroupOperation("leaveGroup", id); }
// The unnamed arguments here and in the calls below are dropped; only the name and id reach the
// queue.
void Engine::beginGroupTx(const char* id, int, uint32_t) { queueGroupOperation("beginGroupTx", id); }
void Engine::beginGroupTxAdvanced(const char* id, const char*, bool) { queueGroupOperation("beginGroupTxAdvanced", id); }
void Engine::endGroupTx(const char* id) { queueGroupOperation("endGroupTx", id); }
void Engine::setGroupRxTag(const char* id, uint16_t) { queueGroupOperation("setGroupRxTag", id); }
void Engine::muteGroupRx(const char* id) { queueGroupOperation("muteGroupRx", id); }
void Engine::unmuteGroupRx(const char* id) { queueGroupOperation("unmuteGroupRx", id); }
void Engine::muteGroupTx(const char* id) { queueGroupOperation("muteGroupTx", id); }
void Engine::unmuteGroupTx(const char* id) { queueGroupOperation("unmuteGroupTx", id); }
void Engine::setGroupRxVolume(const char* id, int, int) { queueGroupOperation("setGroupRxVolume", id); }
void Engine::setGroupRules(const char* id, const char*) { queueGroupOperation("setGroupRules", id); }
void Engine::updatePresenceDescriptor(const char* id, const char*, bool)
{
    queueGroupOperation("updatePresenceDescriptor", id);
}
// The payload is the engine's; with no group it is freed here.
void Engine::sendGroupBlob(const char* id, std::unique_ptr<uint8_t[]>, size_t, const char*)
{
    queueGroupOperation("sendGroupBlob", id);
}
// The payload is freed as in sendGroupBlob, without waiting for the queued task, which never sees
// it.
void Engine::sendGroupRtp(const char* id, std::unique_ptr<uint8_t[]>, size_t, const char*)
{
    queueGroupOperation("sendGroupRtp", id);
}
void Engine::sendGroupRaw(const char* id, std::unique_ptr<uint8_t[]>, size_t, const char*)
{
    queueGroupOperation("sendGroupRaw", id);
}
void Engine::registerGroupRtpHandler(const char* id, uint16_t) { queueGroupOperation("registerGroupRtpHandler", id); }
void Engine::unregisterGroupRtpHandler(const char* id, uint16_t)
{
    queueGroupOperation("unregisterGroupRtpHandler", id);
}
void Engine::reconfigureGroup(const char* id, const char*) { queueGroupOperation("reconfigureGroup", id); }
// A bridge is not looked up as a group, so this queues an empty task and logs no missing id.
void Engine::createBridge(const char*) { queueOnMain("createBridge", [] {}); }
void Engine::deleteBridge(const char*) { queueOnMain("deleteBridge", [] {}); }
void Engine::requestGroupHealthReport(const char* id) { queueGroupOperation("requestGroupHealthReport", id); }
void Engine::requestGroupStatsReport(const char* id) { queueGroupOperation("requestGroupStatsReport", id); }
void Engine::beginGroupPcmPowerTracking(const char* id) { queueGroupOperation("beginGroupPcmPowerTracking", id); }
void Engine::endGroupPcmPowerTracking(const char* id) { queueGroupOperation("endGroupPcmPowerTracking", id); }
void Engine::platformServiceDiscovered(const char*, const char*) { queueOnMain("platformServiceDiscovered", [] {}); }
void Engine::platformServiceRediscovered(const char*, const char*)
{
    queueOnMain("platformServiceRediscovered", [] {});
}
void Engine::platformServiceUndiscovered(const char*) { queueOnMain("platformServiceUndiscovered", [] {}); }
void Engine::requestGroupTimelineReport(const char* id, const char*)
{
    queueGroupOperation("requestGroupTimelineReport", id);
}
// This call takes ownership of the payload, so the caller's pointer is empty afterwards even
// though no event is stored.
void Engine::addGroupTimelineEvent(const char* id, const char*, std::unique_ptr<uint8_t[]>, size_t)
{
    queueGroupOperation("addGroupTimelineEvent", id);
}
void Engine::updateGroupTimelineEvent(const char* id, const char*, std::unique_ptr<uint8_t[]>, size_t)
{
    queueGroupOperation("updateGroupTimelineEvent", id);
}
void Engine::deleteGroupTimelineEvent(const char* id, const char*) { queueGroupOperation("deleteGroupTimelineEvent", id); }
// Recording calls return at once: no task is queued and nothing is logged.
void Engine::beginFileRecording(const char*) {}
void Engine::endFileRecording(const char*) {}
