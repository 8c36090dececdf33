// Group tracking: the groups document, reconciled with one tracker per configured group, and
// the engine's groups kept in line with the trackers.

#include <string>

#include "shared/base/Logger.h"
#include "shared/util/UtilsFiles.h"
#include "tavricsem/TavricSemServer.h"

namespace
{
    constexpr const char* kTag = "KPXServer";
    // A writer holds the file's lock only while it writes; longer would hold up the service's stop.
    constexpr uint64_t kGroupsFileLockWaitMs = 1000;

    // Null has to become an empty string here: passing it to a %s format or to the std::string
    // constructor is undefined behaviour.
    const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

    // Names the failure code that deserialize left in the document.
    // loadGroupsConfigurationFromJson answers gcfBadGroup itself, since it can add the group's
    // index; a code without a case of its own ends as "not JSON".
    std::string describeFailure(const ConfigurationObjects::TavricSemGroupsConfiguration& document)
    {
        using Document = ConfigurationObjects::TavricSemGroupsConfiguration;
        switch (document.failure)
        {
        case Document::gcfNotAnObject: return "the document is not an object";
        case Document::gcfGroupsNotAnArray: return "\"groups\" is not an array";
        case Document::gcfBadGroup: return "a group cannot be read";
        case Document::gcfTooDeeplyNested:
            return "the text nests deeper than " + std::to_string(ConfigurationObjects::kMaxJsonNesting) + " levels";
        default: return "the text is not JSON";
        }
    }
} // namespace

// Reads and parses on the calling thread, so the main queue gets a document only once it has been
// accepted whole.
void TavricSemServer::processGroupsConfigurationFileChange(const char* path)
{
    if (!running.load())
        return;
    TAVRIC_LOGD(kTag, "processGroupsConfigurationFileChange '%s'", orEmpty(path));
    auto document = std::make_unique<ConfigurationObjects::TavricSemGroupsConfiguration>();
    // A false result has two causes, told apart by groupsFileProblem. It is set when the file
    // could not be read, and empty when the text was read but refused; only the first asks for
    // another look, as the same text would be refused again.
    if (!loadGroupsConfigurationFromFile(path, document.get()))
    {
        // Read again at the next check, changed or not: the file may only have been replaced or
        // locked for a moment.
        if (!groupsFileProblem.empty() && groupsWatcher)
            groupsWatcher->reportAtNextCheck();
        return;
    }
    queueGroupsDocument("processGroupsConfigurationFileChange", std::move(document));
}

bool TavricSemServer::loadGroupsConfigurationFromFile(const char* path,
                                                      ConfigurationObjects::TavricSemGroupsConfiguration* document)
{
    std::string text;
    std::string why;
    // An empty file counts as a read problem instead of reaching the parser, so it is retried at
    // the next check. From here on a non-empty why is the sole sign of failure.
    if (Utils::readRegularFileLocked(orEmpty(path), kGroupsFileLockWaitMs, kMaxGroupsDocumentBytes, text, why) &&
        text.empty())
        why = "is empty";
    if (!why.empty())
    {
        // Told once while the reason stays, as the watcher tells its own.
        if (why != groupsFileProblem)
            TAVRIC_LOGW(kTag, "could not read groups configuration from '%s': %s", orEmpty(path), why.c_str());
        // Remembered whether or not it was logged, so a different reason gets its own warning.
        groupsFileProblem = why;
        return false;
    }
    // Cleared before parsing: a refused document must not look like an unreadable file to the
    // caller. It also lets the same read problem be logged again if it returns after a good read.
    groupsFileProblem.clear();
    return loadGroupsConfigurationFromJson(text, document);
}

// A document that does not read whole is refused, so a broken file never reads as "no groups"
// and deletes every group; so is one with a NUL byte, whose text before it could read as one.
bool TavricSemServer::loadGroupsConfigurationFromJson(const std::string& text,
                                                      ConfigurationObjects::TavricSemGroupsConfiguration* document)
{
    // The order of the checks matters. deserialize takes a C string and would stop at the first
    // NUL, so that test comes before it, and failure is looked at only after deserialize has
    // returned false. For example, {"groups":[]} followed by a NUL and more text is refused with
    // offset 13. A text of exactly kMaxGroupsDocumentBytes still passes the size test.
    std::string why;
    const size_t nul = text.find('\0');
    if (text.size() > kMaxGroupsDocumentBytes)
        why = "it is " + std::to_string(text.size()) + " bytes, more than the " +
              std::to_string(kMaxGroupsDocumentBytes) + " it may have";
    else if (nul != std::string::npos)
        why = "it holds a NUL byte at offset " + std::to_string(nul);
    else if (document->deserialize(text.c_str()))
        return true;
    else if (document->failure == ConfigurationObjects::TavricSemGroupsConfiguration::gcfBadGroup)
        why = "group " + std::to_string(document->failedGroupIndex) + " cannot be read";
    else
        why = describeFailure(*document);
    TAVRIC_LOGE(kTag, "loadGroupsConfigurationFromJson cannot deserialize json");
    TAVRIC_LOGE(kTag, "groups document refused: %s", why.c_str());
    return false;
}

void TavricSemServer::processGroupsConfigurationContentChange(const uint8_t* data, size_t length)
{
    if (!running.load() || data == nullptr || length == 0 || data[0] == '0')
        return;
    TAVRIC_LOGD(kTag, "processGroupsConfigurationContentChange");
    auto document = std::make_unique<ConfigurationObjects::TavricSemGroupsConfiguration>();
    // The copy is made with an explicit length, so the bytes need no terminator and an embedded
    // NUL survives to be found by the loader.
    if (!loadGroupsConfigurationFromJson(std::string(reinterpret_cast<const char*>(data), length), document.get()))
        return;
    queueGroupsDocument("processGroupsConfigurationContentChange", std::move(document));
}

// What a command printed before it failed, timed out or was ended may be any part of a document,
// or an empty list: applied, it would delete the operator's groups.
void TavricSemServer::onGroupsCommandRan(const CommandRunner::Result& result)
{
    if (result.succeeded())
    {
        processGroupsConfigurationContentChange(reinterpret_cast<const uint8_t*>(result.output.data()),
                                                result.output.size());
        return;
    }
    // The limiter is asked only while the server runs, because the && stops before admit
    // otherwise.
    if (running.load() && groupsCommandFailureLines.admit(getNowMs()))
        TAVRIC_LOGW(kTag, "groups command '%s' %s - its output is not applied and the groups stay as they are%s",
                    configuration.groupsConfigurationFileCommand.c_str(), result.describe().c_str(),
                    groupsCommandFailureLines.suffix());
}

void TavricSemServer::queueGroupsDocument(const char* taskName,
                                          std::unique_ptr<ConfigurationObjects::TavricSemGroupsConfiguration> document)
{
    // A lambda holding a unique_ptr could not be copied; with a shared_ptr the task can be, and
    // the document lives until the last copy of the task is gone. The task also holds a plain
    // this, so the server must outlive it.
    std::shared_ptr<ConfigurationObjects::TavricSemGroupsConfiguration> shared = std::move(document);
    if (!mainQueue.submit(taskName, [this, shared] { processGroupsConfiguration(shared.get()); }))
        TAVRIC_LOGE(kTag, "TaskExecutor enqueue failure for %s()", taskName);
}

// Called for added and changed groups only, so resending an identical document does not repeat the
// warning.
void TavricSemServer::warnIfUnencrypted(const ConfigurationObjects::Group& group)
{
    if (group.cryptoPassword.empty())
        TAVRIC_LOGW(kTag, "group %s has no cryptoPassword - any host that reaches its address can send requests",
                    group.id.c_str());
}

// Works by mark and sweep: each tracker is marked stale, each group in the document clears the
// mark or adds a tracker, and checkOnGroups deletes what is still marked. With trackers A and B
// and a document listing B and C, A stays stale, B is kept and C is added. This loop only records
// what is wanted; the engine calls for it are made in checkOnGroups.
bool TavricSemServer::processGroupsConfiguration(ConfigurationObjects::TavricSemGroupsConfiguration* document)
{
    TAVRIC_DCHECK_ON_QUEUE(mainQueue);
    for (auto& entry : trackers)
        entry.second->stale = true;

    bool ok = true;
    try
    {
        for (ConfigurationObjects::Group& group : document->groups)
        {
            // These settings and the override below are applied before the comparison with the
            // tracker, whose stored group already has them. Applied later, they would make an
            // unchanged document look changed.
            group.timeline.enabled = true;
            group.disablePacketEvents = true;
            if (options.nexhubOverride != nullptr)
            {
                group.nexhubs.clear();
                group.nexhubs.push_back(*options.nexhubOverride);
                // A cluster would otherwise be written in place of the override.
                group.nexhubCluster.nexhubs.clear();
            }

            // An id that appears twice in one document finds the tracker its first entry added or
            // updated, so the last entry wins.
            if (GroupTracker* tracker = getTracker(group.id.c_str()))
            {
                tracker->stale = false;
                // Groups are compared by their serialized text, so a field that serialize does not
                // write cannot cause a recreation.
                const bool changed = group.serialize(-1) != tracker->group.serialize(-1);
                if (changed)
                {
                    tracker->group = group;
                    TAVRIC_LOGD(kTag, "processGroupsConfiguration recreating group %s", tracker->id.c_str());
                    warnIfUnencrypted(group);
                }
                else
                {
                    TAVRIC_LOGD(kTag, "processGroupsConfiguration nothing to do for group %s", tracker->id.c_str());
                }
                // Kept until a check acts on it: a second identical document must not undo it.
                tracker->recreate = tracker->recreate || changed;
            }
            else
            {
                // State and recreate keep the GroupTracker defaults here. Without recreate,
                // checkOnGroups creates a group only from tsConfigured, so a new tracker has to
                // start in that state.
                auto added = std::make_unique<GroupTracker>();
                added->id = group.id;
                added->name = group.name;
                added->group = group;
                TAVRIC_LOGD(kTag, "processGroupsConfiguration adding group %s", added->id.c_str());
                warnIfUnencrypted(group);
                // Reading added->id beside std::move(added) works because std::move is only a
                // cast, and the string lives in the tracker, which stays at the same address when
                // its owner changes.
                trackers.emplace(added->id, std::move(added));
            }
        }
    }
    catch (...)
    {
        ok = false;
    }

    for (const auto& entry : trackers)
    {
        if (entry.second->stale)
            TAVRIC_LOGD(kTag, "processGroupsConfiguration deleting unused group %s", entry.first.c_str());
    }

    groupsCheckNeeded = true;
    performHousekeeping();
    return ok;
}

// Brings the engine in line in two passes: deletions first, then creations, so a recreated group's
// old instance is asked to go before its id is used again. Stale wins over recreate, so a group
// that is both is deleted and not created again.
void TavricSemServer::checkOnGroups()
{
    TAVRIC_DCHECK_ON_QUEUE(mainQueue);
    if (trackers.empty())
        return;

    // Ids are copied and erased after the loop, since erasing the current entry would invalidate
    // the iterator the loop advances.
    std::vector<std::string> gone;
    for (const auto& [id, tracker] : trackers)
    {
        if (tracker->stale)
        {
            TAVRIC_LOGD(kTag, "checkOnGroups deleting unused group %s", id.c_str());
            engine.deleteGroup(id.c_str());
            gone.push_back(id);
        }
        else if (tracker->recreate)
        {
            TAVRIC_LOGD(kTag, "checkOnGroups deleting recreatable group %s", id.c_str());
            engine.deleteGroup(id.c_str());
        }
    }
    for (const std::string& id : gone)
        trackers.erase(id);

    for (const auto& [id, tracker] : trackers)
    {
        // Passes groups marked for recreation and those still waiting for their first creation. A
        // group in tsFailed is not retried on its state alone; it needs recreate, which a changed
        // document sets.
        if (!tracker->recreate && tracker->state != tsConfigured)
            continue;
        // Leaving tsConfigured and clearing recreate keeps the next check from creating the same
        // group twice. The engine's events move the state on from here.
        tracker->state = tsCreating;
        tracker->recreate = false;

        // The engine gets an adjusted copy. Changing tracker->group instead would leave
        // timeline.enabled false, while processGroupsConfiguration sets it true before comparing,
        // so each new document would recreate every group it lists.
        ConfigurationObjects::Group group = tracker->group;
        group.audio.enabled = false;
        group.timeline.enabled = false;
        group.ignoreAudioTraffic = true;
        if (group.txAudio.encoder == ConfigurationObjects::TxAudio::ctUnknown)
            group.txAudio.encoder = ConfigurationObjects::TxAudio::ctG711ulaw;

        const std::string text = group.serialize(-1);
        TAVRIC_LOGD(kTag, "checkOnGroups creating group %s", id.c_str());
        // Zero does not yet mean the group exists: the created or createFailed event reports that
        // later through onGroupEvent.
        if (engine.createGroup(text.c_str()) != 0)
            tracker->state = tsFailed;
    }
}

// The map keeps ownership, so the pointer is good only until the tracker is erased and must stay
// on the main queue. An unknown id gives null.
TavricSemServer::GroupTracker* TavricSemServer::getTracker(const char* groupId)
{
    TAVRIC_DCHECK_ON_QUEUE(mainQueue);
    auto it = trackers.find(orEmpty(groupId));
    return it == trackers.end() ? nullptr : it->second.get();
}

// Other threads get copies made on the main queue, so they never touch the live map. The local
// vector can be captured by reference because the call waits for the task.
std::vector<TavricSemServer::GroupTracker> TavricSemServer::snapshotTrackers()
{
    std::vector<GroupTracker> copy;
    mainQueue.submitAndWait("snapshotTrackers", [this, &copy] {
        for (const auto& entry : trackers)
            copy.push_back(*entry.second);
    });
    return copy;
}

// ---- Group events ---------------------------------------------------------------------------

namespace
{
    struct GroupEventInfo
    {
        const char* name; // of the task and the log line
        int32_t state;
        // Chooses the log level only; the tracker's state comes from the field above.
        bool failure;
    };

    // In the order of TavricSemServer::GroupEvent.
    constexpr GroupEventInfo kGroupEvents[] = {{"onGroupCreated", TavricSemServer::tsCreated, false},
                                               {"onGroupCreateFailed", TavricSemServer::tsFailed, true},
                                               {"onGroupDeleted", TavricSemServer::tsDeleted, false},
                                               {"onGroupConnected", TavricSemServer::tsConnected, false},
                                               {"onGroupConnectFailed", TavricSemServer::tsFailed, true},
                                               {"onGroupDisconnected", TavricSemServer::tsJoined, false},
                                               {"onGroupJoined", TavricSemServer::tsJoined, false},
                                               {"onGroupJoinFailed", TavricSemServer::tsFailed, true},
                                               {"onGroupLeft", TavricSemServer::tsLeft, false}};
} // namespace

// The task may run after the engine's callback has returned, so it carries its own copy of the id.
// The event is used as an index without a range check: a new GroupEvent needs a row at the same
// position in kGroupEvents.
void TavricSemServer::queueGroupEvent(GroupEvent event, const char* groupId)
{
    mainQueue.submit(kGroupEvents[static_cast<int>(event)].name,
                     [this, event, id = std::string(orEmpty(groupId))] { onGroupEvent(event, id); });
}

void TavricSemServer::onGroupEvent(GroupEvent event, const std::string& groupId)
{
    TAVRIC_DCHECK_ON_QUEUE(mainQueue);
    if (!running.load())
        return;
    GroupTracker* tracker = getTracker(groupId.c_str());
    // Events can arrive after their tracker is gone, such as the deletion of a stale group that
    // checkOnGroups has already erased; they are dropped.
    if (tracker == nullptr)
        return;

    const GroupEventInfo& info = kGroupEvents[static_cast<int>(event)];
    if (info.failure)
        TAVRIC_LOGE(kTag, "%s : '%s'", info.name, tracker->id.c_str());
    else
        TAVRIC_LOGD(kTag, "%s : '%s'", info.name, tracker->id.c_str());
    tracker->state = info.state;

    // Creation is the one event that triggers a further engine call. A join refused at once
    // replaces tsCreated with tsFailed; otherwise the outcome comes as a joined or joinFailed
    // event.
    if (event == GroupEvent::created)
    {
        const int rc = engine.joinGroup(tracker->id.c_str());
        if (rc != 0)
        {
            TAVRIC_LOGE(kTag, "tavricJoinGroup faled for : '%s' with code %d", tracker->id.c_str(), rc);
            tracker->state = tsFailed;
        }
    }
}

// Defines one engine callback per event. A callback only queues the event, leaving tracker work to
// the main queue, and does nothing while no server instance is set. The second argument is
// ignored.
#define TAVRICSEM_GROUP_HANDLER(handler, event)                                                                        \
    void TavricSemServer::handler(const char* groupId, const char*)                                                    \
    {                                                                                                                  \
        if (g_thisTavricSemCtlServerInstance != nullptr)                                                               \
            g_thisTavricSemCtlServerInstance->queueGroupEvent(GroupEvent::event, groupId);                             \
    }

TAVRICSEM_GROUP_HANDLER(on_TAVRIC_GROUP_CREATED, created)
TAVRICSEM_GROUP_HANDLER(on_TAVRIC_GROUP_CREATE_FAILED, createFailed)
TAVRICSEM_GROUP_HANDLER(on_TAVRIC_GROUP_DELETED, deleted)
TAVRICSEM_GROUP_HANDLER(on_TAVRIC_GROUP_CONNECTED, connected)
TAVRICSEM_GROUP_HANDLER(on_TAVRIC_GROUP_CONNECT_FAILED, connectFailed)
TAVRICSEM_GROUP_HANDLER(on_TAVRIC_GROUP_DISCONNECTED, disconnected)
TAVRICSEM_GROUP_HANDLER(on_TAVRIC_GROUP_JOINED, joined)
TAVRICSEM_GROUP_HANDLER(on_TAVRIC_GROUP_JOIN_FAILED, joinFailed)
TAVRICSEM_GROUP_HANDLER(on_TAVRIC_GROUP_LEFT, left)

#undef TAVRICSEM_GROUP_HANDLER
