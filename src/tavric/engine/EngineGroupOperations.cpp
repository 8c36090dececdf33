// The engine's group operations: each copies its arguments and queues a task of its own name on
// "engineMainQ", where the group is looked up and called, or reported unknown.

#include <exception>

#include "configuration/records/EventDetails.h"
#include "shared/base/Logger.h"
#include "shared/discovery/DiscoveryManager.h"
#include "tavric/engine/Engine.h"
#include "tavric/engine/GroupPorts.h"
#include "tavric/group/GroupCreationLines.h"

namespace
{
    constexpr const char* TAG = "Engine";

    // Makes the copy that a queued task keeps, since the caller's text may be gone when the task
    // runs. Null becomes an empty string, so tasks need no null check of their own.
    std::string textOf(const char* text) { return text != nullptr ? text : ""; }

    // quiet lowers the line from warning to debug, for operations where a missing group is nothing
    // unusual.
    void logMissing(const char* operation, const std::string& id, bool quiet)
    {
        TAVRIC_LOG_AT(quiet ? ILogger::debug : ILogger::warning, TAG, "%s/group '%s' not found", operation, id.c_str());
    }

    // Builds the JSON that the two begin-transmit operations send with onGroupTxFailed when the id
    // is unknown.
    std::string txFailureDetail(const std::string& id)
    {
        ConfigurationObjects::GroupTxDetail detail;
        detail.id = id;
        detail.status = ConfigurationObjects::GroupTxDetail::tsGroupNotFound;
        return detail.serializeWrapped(-1);
    }
}

// The lookup happens when the task runs, not at the call: a group deleted in between counts as
// unknown, and one created by an earlier task is found. Both callbacks run on the main queue. name
// is kept as a bare pointer, so it must outlive the task, as a string literal does.
void Engine::queueOnGroup(const char* name, const char* id, bool quiet, MoveOnlyFunction<void(Group*)> found,
                          MoveOnlyFunction<void(const std::string&)> unknown)
{
    queueOnMain(name,
                [this, name, id = textOf(id), quiet, found = std::move(found), unknown = std::move(unknown)]() mutable {
                    Group* group = getGroup(id.c_str());
                    if (group == nullptr)
                    {
                        logMissing(name, id, quiet);
                        // The callback may be empty. An operation that passes none leaves a log
                        // line and notifies nobody about the missing group.
                        if (unknown)
                        {
                            unknown(id);
                        }
                        return;
                    }
                    found(group);
                });
}

// The pointer returned does not own the group. It is to be used on the main queue, where
// _internal_createGroup and _internal_deleteGroup change _groups and _groupsByKey together. An
// unknown key gives null.
Group* Engine::getGroup(uint64_t key)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    auto it = _groupsByKey.find(key);
    return it != _groupsByKey.end() ? it->second : nullptr;
}

DatagramConnectionPtr Engine::createDirectDatagramSocketConnection(const char* deviceName, const char* name,
                                                                   IDatagramSocketConnection::PacketType_t type,
                                                                   IPacketReceiver* receiver, unsigned long context)
{
    return _networkDevices.createConnection(deviceName, name, type, receiver, context);
}

void Engine::createGroup(const char* groupJson)
{
    _host.logArguments("void Engine::createGroup(const char *)", "Group", groupJson);
    queueOnMain("createGroup", [this, json = textOf(groupJson)] { _internal_createGroup(json); });
}

// Checks the configuration step by step, then attaches and configures a new group, and enters it
// in the two maps only after configure() succeeded. A refusal before that leaves both maps as they
// were, and the half-built group loses its local reference on return.
void Engine::_internal_createGroup(const std::string& json)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    ConfigurationObjects::GroupCreationDetail detail;
    // Stays empty until the JSON has been parsed, so a failure for missing or unreadable JSON is
    // reported to the subscriber with an empty id.
    std::string localId;
    LogEventLines& lines = GroupCreationLines::current();
    // Asked with the current time before a failure line is written. A line that is not admitted is
    // missing from the log only; the subscriber is still told of the failure.
    auto admit = [&lines] { return lines.admit(static_cast<uint64_t>(TimerManager::getNowMs())); };
    // Sends detail as it stands at the moment of the call, so detail.status has to be set before
    // calling it. It returns void, which lets the checks below write "return fail(...)" and leave
    // the function in one statement.
    auto fail = [&](const char* message) {
        if (admit())
            TAVRIC_LOG_AT(ILogger::error, TAG, "createGroup/failed configuration: %s%s", message, lines.suffix());
        if (_groupSubscriber != nullptr)
        {
            _groupSubscriber->onGroupCreateFailed(localId.c_str(), detail.serializeWrapped(-1).c_str());
        }
    };
    try
    {
        if (json.empty())
        {
            detail.status = ConfigurationObjects::GroupCreationDetail::csNoConfiguration;
            return fail("createGroup/empty configuration");
        }
        ConfigurationObjects::Group configuration;
        if (!configuration.deserialize(json.c_str()))
        {
            detail.status = ConfigurationObjects::GroupCreationDetail::csInvalidConfiguration;
            return fail("cannot deserialize group object");
        }
        // The policy's profile fills in only when the JSON brought none; a profile given for the
        // group is kept whole.
        if (!configuration.hasRtpProfile)
        {
            configuration.rtpProfile = _policy.networking.rtpProfile;
        }
        localId = configuration.id;
        detail.id = localId;
        // An empty result means that the ports fit. The range is that of a 16-bit port number:
        // 70000 forced into 16 bits would become 4464 (70000 - 65536), a valid port but not the
        // one asked for, hence the refusal.
        if (const std::string port = groupPortThatDoesNotFit(configuration); !port.empty())
        {
            detail.status = ConfigurationObjects::GroupCreationDetail::csInvalidConfiguration;
            const std::string message = "port out of range (0..65535): " + port;
            return fail(message.c_str());
        }
        // Relays can be given as a plain list or as a cluster, not both. One of them or neither
        // passes, so the later step that adds a leaf never has to choose between two filled
        // settings.
        if (!configuration.nexhubs.empty() && !configuration.nexhubCluster.nexhubs.empty())
        {
            detail.status = ConfigurationObjects::GroupCreationDetail::csConflictingNexhubSettings;
            return fail("cannot have nexhubs and nexhubCluster");
        }
        // Zero and negative values mean "not set" and take the policy's value; 1 is the smallest
        // value kept from the configuration.
        if (configuration.stickyTidHangSecs < 1)
        {
            configuration.stickyTidHangSecs = _policy.internals.stickyTidHangSecs;
        }
        // Tested before a key is drawn or a group is made, so the group already running under this
        // id is not touched. The line naming the id is written here; fail("") follows for the
        // notification and may add its general line.
        if (getGroup(localId.c_str()) != nullptr)
        {
            detail.status = ConfigurationObjects::GroupCreationDetail::csAlreadyExists;
            if (admit())
                TAVRIC_LOG_AT(ILogger::error, TAG, "createGroup/group '%s' already exists%s", localId.c_str(),
                              lines.suffix());
            return fail("");
        }
        // Devices matter for audio groups only. An empty hardware id skips the registry check, and
        // a named one must be registered for the matching direction: an output device given as
        // input is refused.
        if (configuration.type == ConfigurationObjects::Group::gtAudio)
        {
            const auto& audio = configuration.audio;
            if (!audio.inputHardwareId.empty() &&
                !isRegisteredAudioHardwareId(audio.inputHardwareId,
                                             ConfigurationObjects::AudioDeviceDescriptor::dirInput))
            {
                detail.status = ConfigurationObjects::GroupCreationDetail::csAudioInputDeviceNotFound;
                return fail("audio input device not found in registry");
            }
            if (!audio.outputHardwareId.empty() &&
                !isRegisteredAudioHardwareId(audio.outputHardwareId,
                                             ConfigurationObjects::AudioDeviceDescriptor::dirOutput))
            {
                detail.status = ConfigurationObjects::GroupCreationDetail::csAudioOutputDeviceNotFound;
                return fail("audio output device not found in registry");
            }
        }
        // The key is drawn before the encoder and configure() checks, so a refused group uses one
        // up. If the counter is 7 and the next group fails its encoder check, that group had 8 and
        // the following one gets 9. Gaps are normal and a refused key is not handed out again.
        ++_groupKeyCounter;
        const ReferencePtr<Group> group = makeReferenced<Group>();
        // The group gets its engine, queue, id and key before configure() runs on it.
        group->attach(this, _mainQueue.get(), localId, _groupKeyCounter);
        // Filled in before configure(), which receives this same record and so sees the default
        // interface in place of an empty name.
        if (configuration.interfaceName.empty())
        {
            configuration.interfaceName = _policy.networking.defaultNic;
        }
        if (configuration.type == ConfigurationObjects::Group::gtAudio)
        {
            ConfigurationObjects::TxAudio& txAudio = configuration.txAudio;
            // Asked only when transmitting is enabled. A group that does not transmit passes this
            // step, yet an encoder it names must still yield a key below.
            if (txAudio.enabled && !_payloadManager.isSupportedEncoder(txAudio.encoder))
            {
                detail.status = ConfigurationObjects::GroupCreationDetail::csUnsupportedEncoder;
                if (admit())
                    TAVRIC_LOG_AT(ILogger::error, TAG, "encoder %d is not supported on this platform%s",
                                  txAudio.encoder, lines.suffix());
                return fail("");
            }
            // Zero stands for "no encoder". With encoder 0 and no name the key stays 0 and the
            // group goes on; once a number or a name is given, a key of 0 from determineKey means
            // that nothing matched, and the group is refused.
            txAudio.encoderKey = 0;
            if (txAudio.encoder != 0 || !txAudio.encoderName.empty())
            {
                txAudio.encoderKey = _payloadManager.determineKey(txAudio.encoder, txAudio.encoderName.c_str());
                if (txAudio.encoderKey == 0)
                {
                    detail.status = ConfigurationObjects::GroupCreationDetail::csUnsupportedEncoder;
                    if (admit())
                        TAVRIC_LOG_AT(ILogger::error, TAG, "unsupported audio encoder %d/%s%s", txAudio.encoder,
                                      txAudio.encoderName.c_str(), lines.suffix());
                    return fail("");
                }
            }
        }
        // configure() gets a pointer to detail.status for its own reason, so no status is set here
        // before the failure is reported.
        if (!group->configure(&configuration, &detail.status))
        {
            if (admit())
                TAVRIC_LOG_AT(ILogger::error, TAG, "createGroup/failed configuration%s", lines.suffix());
            return fail("");
        }
        // Runs after configure(), so a group refused there has taken no link. Links obtained here
        // are given back through _relayLinks.release() in _internal_deleteGroup; adding a leaf
        // elsewhere needs the same pairing.
        if (!configuration.nexhubs.empty() || !configuration.nexhubCluster.nexhubs.empty())
        {
            const ConfigurationObjects::NexhubCluster cluster = relayClusterFor(configuration, _policy);
            group->addLeaf(_relayLinks.linkFor(cluster, _policy, _identity.nodeId), _missionId);
        }
        // _groups holds the reference that keeps the group alive, while _groupsByKey has a raw
        // pointer to the same object. Whoever removes one entry must remove the other, or a lookup
        // by key could return a destroyed group.
        _groups[localId] = group;
        _groupsByKey[group->getKey()] = group.get();
        // Created is created: a microphone that could not be opened was logged by the group, which
        // transmits once a reconfiguration gives it one.
        detail.status = ConfigurationObjects::GroupCreationDetail::csOk;
        TAVRIC_LOG_AT(ILogger::debug, TAG, "createGroup/created group '%s'", localId.c_str());
        if (_groupSubscriber != nullptr)
        {
            _groupSubscriber->onGroupCreated(localId.c_str(), detail.serializeWrapped(-1).c_str());
        }
        // This queues a task of its own, so the presence groups are updated after the present
        // task, from the group's state at that time.
        updatePresenceForGroup(localId.c_str());
        wireUpBridges();
    }
    catch (const std::exception&)
    {
        // Ends an exception here so that it does not leave the task. The subscriber gets detail
        // with whatever id and status had been set before the throw.
        if (admit())
            TAVRIC_LOG_AT(ILogger::error, TAG, "createGroup/failed configuration%s", lines.suffix());
        if (_groupSubscriber != nullptr)
        {
            _groupSubscriber->onGroupCreateFailed(localId.c_str(), detail.serializeWrapped(-1).c_str());
        }
    }
}

void Engine::deleteGroup(const char* id)
{
    queueOnMain("deleteGroup", [this, id = textOf(id)] { _internal_deleteGroup(id); });
}

void Engine::deleteAllGroups() { queueForEachGroup("deleteGroup", &Engine::_internal_deleteGroup); }

// Called off the main queue. One task a group, queued in order from the caller's thread: leaving or
// deleting hundreds of groups in one task would hold "engineMainQ" for seconds.
void Engine::queueForEachGroup(const char* name, void (Engine::*operation)(const std::string&))
{
    std::vector<std::string> ids;
    // _groups belongs to the main queue, so the ids are collected there while this thread waits.
    // Later tasks carry ids, not pointers: a group deleted meanwhile is simply not found when its
    // turn comes. Groups created after the listing are not covered.
    _mainQueue->submitAndWait("listGroups", [this, &ids] {
        TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
        for (auto& entry : _groups)
            ids.push_back(entry.second->configuration().id);
    });
    for (std::string& id : ids)
        queueOnMain(name, [this, operation, id = std::move(id)] { (this->*operation)(id); });
}

// Gives _internal_leaveGroup the std::string signature that queueForEachGroup expects of its
// operation.
void Engine::leaveGroupForStop(const std::string& id) { _internal_leaveGroup(id.c_str()); }

// The group stays in both maps after leaving and can be joined again by its id. The subscriber
// hears of it through _internal_onGroupLeft, and only if a join was reported before.
void Engine::_internal_leaveGroup(const char* id)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    Group* group = getGroup(id);
    if (group == nullptr)
    {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "leaveGroup/group '%s' not found", id);
        return;
    }
    TAVRIC_LOG_AT(ILogger::debug, TAG, "leaveGroup/leaving group '%s'", id);
    group->leave(true);
    _internal_onGroupLeft(id, nullptr);
}

// Takes the group down in a fixed order: leave and free its audio devices, notify, erase it from
// the maps, then undo its ties to bridges, relay links, timeline and presence groups. An unknown
// id is logged at debug level and the subscriber is not told.
void Engine::_internal_deleteGroup(const std::string& id)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    // Held here: the group outlives its entry for the rest of this function.
    const ReferencePtr<Group> group(getGroup(id.c_str()));
    if (group == nullptr)
    {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "deleteGroup/group '%s' not found", id.c_str());
        return;
    }
    TAVRIC_LOG_AT(ILogger::debug, TAG, "deleteGroup/deleting group '%s'", id.c_str());
    group->leave(false);
    group->releaseAudioDevices();
    // Both calls look the group up by id, so they must come before the erase; after it they would
    // find nothing and return without notifying.
    _internal_onGroupLeft(id.c_str(), nullptr);
    _internal_onGroupDisconnected(id.c_str(), nullptr);
    // The raw pointer goes before the owning entry. The key is read from the group itself, which
    // the local reference keeps valid.
    _groupsByKey.erase(group->getKey());
    _groups.erase(id);
    // A deleted group passes nothing on and is passed nothing, before its last reference goes.
    group->clearBridgingTargets();
    wireUpBridges();
    // Gives back the links taken from _relayLinks when the leaves were added. The leaves are read
    // from the group, which is already out of the maps and lives on through the local reference.
    for (const Group::_LeafTracker_t& tracker : group->getLeaves())
    {
        _relayLinks.release(tracker.link);
    }
    if (_timelineManager != nullptr)
    {
        _timelineManager->unloadGroupTimeline(id);
    }
    // Removes the group's item from the presence groups it reported to. The deleted group is no
    // longer in _groups, so the loop cannot meet it, and the affinity question goes to the held
    // reference.
    for (auto& entry : _groups)
    {
        Group* presence = entry.second.get();
        if (presence->getType() == ConfigurationObjects::Group::gtPresence &&
            group->hasPresenceGroupAffinity(presence->getId().c_str()))
        {
            presence->removeGroupPresence(id.c_str());
        }
    }
    // Comes last, so the subscriber hears of the deletion once the maps, links, timeline and
    // presence are already cleared.
    if (_groupSubscriber != nullptr)
    {
        _groupSubscriber->onGroupDeleted(id.c_str(), nullptr);
    }
}

// Reports a leave at most once for a reported join. With joinedNotified set, the first leave
// notifies and clears the flag; a second leave, or deleting a group already left, passes silently.
// Without a subscriber the flag is not changed.
void Engine::_internal_onGroupLeft(const char* id, const char* json)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    Group* group = getGroup(id);
    if (group == nullptr || _groupSubscriber == nullptr || !group->joinedNotified)
    {
        return;
    }
    group->joinedNotified = false;
    _groupSubscriber->onGroupLeft(id, json);
}

// Unlike the left notification this has no flag to guard it: while the group is in the map and a
// subscriber is set, each call is passed on.
void Engine::_internal_onGroupDisconnected(const char* id, const char* json)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (getGroup(id) != nullptr && _groupSubscriber != nullptr)
    {
        _groupSubscriber->onGroupDisconnected(id, json);
    }
}

// Reports a failure from here only for an unknown id. What becomes of join() on a group that
// exists is not looked at in this task.
void Engine::joinGroup(const char* id)
{
    queueOnGroup(
        "joinGroup", id, false,
        [](Group* group) {
            TAVRIC_LOG_AT(ILogger::debug, TAG, "joinGroup/joining group '%s'", group->getId().c_str());
            group->join();
        },
        [this](const std::string& gid) {
            if (_groupSubscriber != nullptr)
            {
                _groupSubscriber->onGroupJoinFailed(gid.c_str(), nullptr);
            }
        });
}

// Goes through _internal_leaveGroup instead of queueOnGroup, so an unknown id is logged at debug
// level, not as a warning.
void Engine::leaveGroup(const char* id)
{
    queueOnMain("leaveGroup", [this, id = textOf(id)] { _internal_leaveGroup(id.c_str()); });
}

// An unknown id is answered with onGroupTxFailed carrying tsGroupNotFound, so the caller is not
// left waiting for a start that cannot come.
void Engine::beginGroupTx(const char* id, int txPriority, uint32_t txFlags)
{
    queueOnGroup(
        "beginGroupTx", id, false,
        [txPriority, txFlags](Group* group) {
            TAVRIC_LOG_AT(ILogger::debug, TAG, "beginGroupTx/starting tx on group '%s' with priority %d",
                          group->getId().c_str(), txPriority);
            group->beginTx(txPriority, txFlags);
        },
        [this](const std::string& gid) {
            if (_groupSubscriber != nullptr)
            {
                _groupSubscriber->onGroupTxFailed(gid.c_str(), txFailureDetail(gid).c_str());
            }
        });
}

// The parameters travel as unparsed text; null arrives at the group as an empty string. An unknown
// id is reported as in beginGroupTx.
void Engine::beginGroupTxAdvanced(const char* id, const char* txParamsJson, bool reBegin)
{
    queueOnGroup(
        "beginGroupTxAdvanced", id, false,
        [params = textOf(txParamsJson), reBegin](Group* group) {
            TAVRIC_LOG_AT(ILogger::debug, TAG, "beginGroupTxAdvanced/starting tx on group '%s'",
                          group->getId().c_str());
            group->beginTxAdvanced(params.c_str(), reBegin);
        },
        [this](const std::string& gid) {
            if (_groupSubscriber != nullptr)
            {
                _groupSubscriber->onGroupTxFailed(gid.c_str(), txFailureDetail(gid).c_str());
            }
        });
}

// Reports the end only for a transmission whose start was reported. Calling it twice gives one
// onGroupTxEnded, because the first call clears txStartedNotified. An unknown id is logged and
// nobody is notified.
void Engine::endGroupTx(const char* id)
{
    queueOnGroup("endGroupTx", id, false, [this](Group* group) {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "endGroupTx/ending tx on group '%s'", group->getId().c_str());
        group->endTx(ConfigurationObjects::GroupTxDetail::tsEnded);
        // Read after endTx(), so if ending the transmission has already cleared the flag, no
        // second notification goes out from here.
        if (group->txStartedNotified && _groupSubscriber != nullptr)
        {
            group->txStartedNotified = false;
            ConfigurationObjects::GroupTxDetail detail;
            detail.id = group->getId();
            detail.status = ConfigurationObjects::GroupTxDetail::tsEnded;
            _groupSubscriber->onGroupTxEnded(group->getId().c_str(), detail.serializeWrapped(-1).c_str());
        }
    });
}

// Defines a whole method for operations without further arguments. #operation yields a literal,
// which serves as the task name and so outlives the task. Adjacent literals join into the log
// format: muteGroupRx with "mute rx" gives "muteGroupRx/mute rx on group '%s'". line must
// therefore be a string literal without a percent sign of its own.
#define TAVRIC_SIMPLE_GROUP_OPERATION(operation, line, call)                                                           \
    void Engine::operation(const char* id)                                                                             \
    {                                                                                                                  \
        queueOnGroup(#operation, id, false, [](Group* group) {                                                         \
            TAVRIC_LOG_AT(ILogger::debug, TAG, #operation "/" line " on group '%s'", group->getId().c_str());          \
            group->call();                                                                                             \
        });                                                                                                            \
    }

TAVRIC_SIMPLE_GROUP_OPERATION(muteGroupRx, "mute rx", muteRx)
TAVRIC_SIMPLE_GROUP_OPERATION(unmuteGroupRx, "unmute rx", unmuteRx)
TAVRIC_SIMPLE_GROUP_OPERATION(muteGroupTx, "mute tx", muteTx)
TAVRIC_SIMPLE_GROUP_OPERATION(unmuteGroupTx, "unmute tx", unmuteTx)

void Engine::setGroupRxTag(const char* id, uint16_t tag)
{
    queueOnGroup("setGroupRxTag", id, false, [tag](Group* group) {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "setGroupRxTag/set rx tag on group '%s'", group->getId().c_str());
        group->setRxTag(tag);
    });
}

// Both values are passed on as given; no range is checked or enforced at this level.
void Engine::setGroupRxVolume(const char* id, int left, int right)
{
    queueOnGroup("setGroupRxVolume", id, false, [left, right](Group* group) {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "setGroupRxVolume/set rx volume on group '%s' : %d,%d",
                      group->getId().c_str(), left, right);
        group->setRxVolume(left, right);
    });
}

// The rules are handed over as text, so a parsing problem does not show up at the call or in this
// task's log line.
void Engine::setGroupRules(const char* id, const char* rulesJson)
{
    queueOnGroup("setGroupRules", id, false, [rules = textOf(rulesJson)](Group* group) {
        TAVRIC_LOGD(TAG, "setGroupRules setting rules on group '%s'", group->getId().c_str());
        group->setRules(rules.c_str());
    });
}

// The payload comes by value and is moved into the task, which then owns the bytes until it has
// run. The caller may drop its own buffer as soon as this returns.
void Engine::sendGroupBlob(const char* id, Payload blob, const char* blobInfoJson)
{
    queueOnGroup("sendGroupBlob", id, false, [payload = std::move(blob), info = textOf(blobInfoJson)](Group* group) {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "sendGroupBlob/send blob of %zu bytes on group '%s'", payload.size(),
                      group->getId().c_str());
        group->sendBlob(payload, info.c_str(), false);
    });
}

// Takes the payload over as sendGroupBlob does. The header JSON is copied and passed on as text,
// with null turned into an empty string.
void Engine::sendGroupRtp(const char* id, Payload rtpPayload, const char* rtpHeaderJson)
{
    queueOnGroup("sendGroupRtp", id, false,
                 [payload = std::move(rtpPayload), header = textOf(rtpHeaderJson)](Group* group) {
                     TAVRIC_LOG_AT(ILogger::debug, TAG, "sendGroupRtp/send rtp payload of %zu bytes on group '%s'",
                                   payload.size(), group->getId().c_str());
                     group->sendRtp(payload, header.c_str());
                 });
}

void Engine::sendGroupRaw(const char* id, Payload raw, const char* json)
{
    queueOnGroup("sendGroupRaw", id, false, [payload = std::move(raw), params = textOf(json)](Group* group) {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "sendGroupRaw/send raw payload of %zu bytes on group '%s'", payload.size(),
                      group->getId().c_str());
        group->sendRaw(payload, params.c_str(), false);
    });
}

// Queued like the send operations, so success is not returned to the caller; an unknown group
// shows up as a warning in the log.
void Engine::registerGroupRtpHandler(const char* id, uint16_t payloadId)
{
    queueOnGroup("registerGroupRtpHandler", id, false, [payloadId](Group* group) {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "registerGroupRtpHandler/register payload ID %u on group '%s'", payloadId,
                      group->getId().c_str());
        group->registerRtpHandler(payloadId);
    });
}

void Engine::unregisterGroupRtpHandler(const char* id, uint16_t payloadId)
{
    queueOnGroup("unregisterGroupRtpHandler", id, false, [payloadId](Group* group) {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "unregisterGroupRtpHandler/unregister payload ID %u on group '%s'",
                      payloadId, group->getId().c_str());
        group->unregisterRtpHandler(payloadId);
    });
}

// Builds the presence item from the group's state when the task runs, so changes made between the
// call and the task are included. A group that is gone by then is skipped without a log line.
void Engine::updatePresenceForGroup(const char* id)
{
    queueOnMain("updatePresenceForGroup", [this, id = textOf(id)] {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            return;
        }
        ConfigurationObjects::PresenceDescriptorGroupItem item;
        item.groupId = id;
        // The states are separate bits that are combined: a group that is joined and connected but
        // not muted gets sfJoined | sfConnected.
        if (group->isJoined())
        {
            item.status |= ConfigurationObjects::PresenceDescriptorGroupItem::sfJoined;
        }
        if (group->isConnected())
        {
            item.status |= ConfigurationObjects::PresenceDescriptorGroupItem::sfConnected;
        }
        if (group->getType() == ConfigurationObjects::Group::gtAudio)
        {
            // Either condition is enough for the muted bit: a muted transmit side, or output muted
            // in the configuration. Other group types get neither this bit nor the alias.
            if (group->isTxMuted() || group->configuration().audio.outputMuted)
            {
                item.status |= ConfigurationObjects::PresenceDescriptorGroupItem::sfMuted;
            }
            item.alias = group->configuration().alias;
        }
        // Affinity is asked of the reporting group, with the presence group's id. The item is a
        // local of this task, so the pointer passed on is valid during the call only.
        for (auto& entry : _groups)
        {
            Group* presence = entry.second.get();
            if (presence->getType() == ConfigurationObjects::Group::gtPresence &&
                group->hasPresenceGroupAffinity(presence->getId().c_str()))
            {
                presence->addGroupPresence(&item);
            }
        }
    });
}

// An empty or null id addresses all presence groups; otherwise the id must match one exactly. The
// id of a group of another type matches nothing and passes silently, and a descriptor that cannot
// be parsed is logged and dropped without a notification.
void Engine::updatePresenceDescriptor(const char* id, const char* descriptorJson, bool forceBeacon)
{
    queueOnMain("updatePresenceDescriptor", [this, id = textOf(id), json = textOf(descriptorJson), forceBeacon] {
        ConfigurationObjects::PresenceDescriptor descriptor;
        if (!descriptor.deserialize(json.c_str()))
        {
            TAVRIC_LOG_AT(ILogger::debug, TAG, "updatePresenceDescriptor exception detected");
            return;
        }
        for (auto& entry : _groups)
        {
            if (entry.second->getType() == ConfigurationObjects::Group::gtPresence && (id.empty() || entry.first == id))
            {
                entry.second->updatePresenceDescriptor(&descriptor, forceBeacon);
            }
        }
    });
}

// The JSON is parsed before the group is looked up, so bad JSON for an unknown id is reported as
// rcInvalidConfiguration, not rcGroupNotFound. Success returns from inside the branch; the three
// failures fall through to the shared notification at the end.
void Engine::reconfigureGroup(const char* id, const char* groupJson)
{
    queueOnMain("reconfigureGroup", [this, id = textOf(id), json = textOf(groupJson)] {
        ConfigurationObjects::GroupReconfigurationDetail detail;
        ConfigurationObjects::Group configuration;
        if (!configuration.deserialize(json.c_str()))
        {
            detail.status = ConfigurationObjects::GroupReconfigurationDetail::rcInvalidConfiguration;
        }
        else if (getGroup(id.c_str()) == nullptr)
        {
            logMissing("reconfigureGroup", id, false);
            detail.status = ConfigurationObjects::GroupReconfigurationDetail::rcGroupNotFound;
        }
        else
        {
            TAVRIC_LOG_AT(ILogger::debug, TAG, "reconfigureGroup group '%s'", id.c_str());
            // The group writes its reason into detail.status through the pointer. The same detail
            // goes out with either notification.
            if (getGroup(id.c_str())->reconfigure(&configuration, &detail.status))
            {
                if (_groupSubscriber != nullptr)
                {
                    _groupSubscriber->onGroupReconfigured(id.c_str(), detail.serializeWrapped(-1).c_str());
                }
                return;
            }
        }
        if (_groupSubscriber != nullptr)
        {
            _groupSubscriber->onGroupReconfigurationFailed(id.c_str(), detail.serializeWrapped(-1).c_str());
        }
    });
}

// Hands a service found by the platform to the discovery manager. The manager is tested when the
// task runs, and with none in place the event is dropped rather than kept for later.
void Engine::platformServiceDiscovered(const char* id, const char* serviceJson)
{
    queueOnMain("platformServiceDiscovered", [this, id = textOf(id), json = textOf(serviceJson)] {
        if (_discoveryManager != nullptr)
        {
            _discoveryManager->platformServiceDiscovered(id.c_str(), json.c_str());
        }
    });
}

void Engine::platformServiceRediscovered(const char* id, const char* serviceJson)
{
    queueOnMain("platformServiceRediscovered", [this, id = textOf(id), json = textOf(serviceJson)] {
        if (_discoveryManager != nullptr)
        {
            _discoveryManager->platformServiceRediscovered(id.c_str(), json.c_str());
        }
    });
}

// Needs just the id, since a service that has gone has no description to pass on.
void Engine::platformServiceUndiscovered(const char* id)
{
    queueOnMain("platformServiceUndiscovered", [this, id = textOf(id)] {
        if (_discoveryManager != nullptr)
        {
            _discoveryManager->platformServiceUndiscovered(id.c_str());
        }
    });
}

// Copies the three texts because the task outlives the call. The group must be in _groups when the
// task runs, so a group deleted after the call is not advertised any more.
void Engine::advertiseGroup(const char* id, ConfigurationObjects::Group::Type_t type, const char* rxAddress, int rxPort,
                            const char* txAddress, int txPort)
{
    TAVRIC_LOGD(TAG, "{%p} advertiseGroup %s", static_cast<void*>(this), id);
    queueOnMain("advertiseGroup",
                [this, id = textOf(id), type, rx = textOf(rxAddress), rxPort, tx = textOf(txAddress), txPort] {
                    if (_discoveryManager != nullptr && _groups.count(id) != 0)
                    {
                        _discoveryManager->advertiseGroup(id.c_str(), type, rx.c_str(), rxPort, tx.c_str(), txPort);
                    }
                });
}

// Unlike advertiseGroup this does not ask whether the group still exists, so an advertisement can
// be withdrawn after its group has been deleted.
void Engine::unadvertiseGroup(const char* id)
{
    TAVRIC_LOGD(TAG, "{%p} unadvertiseGroup %s", static_cast<void*>(this), id);
    queueOnMain("unadvertiseGroup", [this, id = textOf(id)] {
        if (_discoveryManager != nullptr)
        {
            _discoveryManager->unadvertiseGroup(id.c_str());
        }
    });
}
