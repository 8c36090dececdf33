// The engine's bridges: creation with its loop test, deletion, and the wiring of every group's
// bridging targets. All of it runs on "engineMainQ".

#include <strings.h>

#include <algorithm>

#include "shared/base/Logger.h"
#include "tavric/engine/Engine.h"

namespace
{
    constexpr const char* TAG = "Engine";
    // The limit is inclusive: 128 groups are accepted and 129 refused. The lower bound of 2 is
    // checked beside it.
    constexpr size_t kMaxBridgeGroups = 128;

    std::string textOf(const char* text) { return text != nullptr ? text : ""; }

    // Ignores ASCII case, so "Alpha" and "alpha" count as the same group. Comparing every pair
    // stays cheap because the size is checked first: 128 groups need at most 8,128 comparisons.
    bool hasDuplicateGroup(const std::vector<std::string>& groups)
    {
        for (size_t i = 0; i < groups.size(); ++i)
        {
            for (size_t j = i + 1; j < groups.size(); ++j)
            {
                if (strcasecmp(groups[i].c_str(), groups[j].c_str()) == 0)
                    return true;
            }
        }
        return false;
    }
}

void Engine::createBridge(const char* bridgeJson)
{
    _host.logArguments("void Engine::createBridge(const char *)", "Bridge", bridgeJson);
    // The text is copied into the task, since the caller's pointer need not outlive this call. The
    // outcome comes through the bridge subscriber, not as a return value.
    queueOnMain("createBridge", [this, json = textOf(bridgeJson)] { _internal_createBridge(json); });
}

void Engine::deleteBridge(const char* id)
{
    queueOnMain("deleteBridge", [this, id = textOf(id)] { _internal_deleteBridge(id.c_str(), true); });
}

void Engine::deleteAllBridges()
{
    queueOnMain("deleteAllBridges", [this] {
        // Ids are gathered first because each deletion erases from _bridges, which would
        // invalidate a loop running over it.
        std::vector<std::string> ids;
        for (const auto& entry : _bridges)
            ids.push_back(entry.first);
        for (const std::string& id : ids)
            _internal_deleteBridge(id.c_str(), true);
    });
}

// The pointer is borrowed from the map and holds no reference, so it is good only until that
// bridge is deleted.
Bridge* Engine::getBridge(const char* id)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    auto found = _bridges.find(textOf(id));
    return found != _bridges.end() ? found->second.get() : nullptr;
}

// Checks run from cheap to costly and the first failure ends the call. Nothing is stored before
// all of them pass, so a refused bridge leaves the existing ones and their wiring untouched.
void Engine::_internal_createBridge(const std::string& json)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    using Detail = ConfigurationObjects::BridgeCreationDetail;
    Detail detail;
    std::string eventId;
    // Shared exit of the checks: records the status, logs the message if there is one, and tells
    // the subscriber. It captures by reference, so it reports the id known at that moment, which
    // is empty until the configuration has been read.
    auto fail = [&](Detail::CreationStatus_t status, const char* message) {
        detail.status = status;
        if (message != nullptr)
            TAVRIC_LOG_AT(ILogger::error, TAG, "%s", message);
        if (_bridgeSubscriber != nullptr)
            _bridgeSubscriber->onBridgeCreateFailed(eventId.c_str(), detail.serializeWrapped(-1).c_str());
    };
    if (json.empty())
        return fail(Detail::csNoConfiguration, "createBridge/empty configuration");
    ConfigurationObjects::Bridge configuration;
    if (!configuration.deserialize(json.c_str()))
        return fail(Detail::csInvalidConfiguration, nullptr);
    eventId = configuration.id;
    if (getBridge(configuration.id.c_str()) != nullptr)
        return fail(Detail::csAlreadyExists, "createBridge/duplicate bridge");
    detail.id = configuration.id;
    if (configuration.groups.size() < 2)
        return fail(Detail::csInsufficientGroups, "createBridge/insufficient groups");
    if (configuration.groups.size() > kMaxBridgeGroups)
        return fail(Detail::csTooManyGroups, "createBridge/too many groups");
    if (hasDuplicateGroup(configuration.groups))
        return fail(Detail::csDuplicateGroup, "createBridge/duplicate group");
    // The loop test sees the bridges in place and the candidate separately. The table borrows
    // pointers into _bridges and is used before the new entry goes in.
    std::vector<const ConfigurationObjects::Bridge*> table;
    for (const auto& entry : _bridges)
        table.push_back(&entry.second->configuration());
    if (BridgeWiring::wouldLoop(table, configuration))
        return fail(Detail::csLocalLoop, "createBridge/local loop detected");

    ReferencePtr<Bridge> bridge = makeReferenced<Bridge>();
    bridge->configure(&configuration, &detail.status);
    _bridges[configuration.id] = std::move(bridge);
    detail.status = Detail::csOk;
    TAVRIC_LOGD(TAG, "createBridge/created bridge '%s'", configuration.id.c_str());
    // The subscriber hears of the bridge before the groups are wired. Deletion has the opposite
    // order: rewired first, then reported.
    if (_bridgeSubscriber != nullptr)
        _bridgeSubscriber->onBridgeCreated(configuration.id.c_str(), detail.serializeWrapped(-1).c_str());
    wireUpBridges();
}

void Engine::_internal_deleteBridge(const char* id, bool notify)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    auto found = _bridges.find(textOf(id));
    if (found == _bridges.end())
    {
        TAVRIC_LOGD(TAG, "deleteBridge/bridge '%s' not found", textOf(id).c_str());
        return;
    }
    // Copied because erase() destroys the map key, while the id is still needed for the callback.
    const std::string bridgeId = found->first;
    TAVRIC_LOGD(TAG, "deleteBridge/deleting bridge '%s'", bridgeId.c_str());
    // Keeps the bridge alive until the function returns, past the rewiring and the callback,
    // although the map no longer holds it.
    const ReferencePtr<Bridge> held = std::move(found->second);
    _bridges.erase(found);
    wireUpBridges();
    if (notify && _bridgeSubscriber != nullptr)
        _bridgeSubscriber->onBridgeDeleted(bridgeId.c_str(), nullptr);
}

// Computes the targets every group should have from all bridges and changes just the groups that
// differ. It starts from the full state each time, so running it again without a change does
// nothing.
void Engine::wireUpBridges()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    std::vector<const ConfigurationObjects::Bridge*> bridges;
    for (const auto& entry : _bridges)
        bridges.push_back(&entry.second->configuration());
    std::set<std::string> ids;
    for (const auto& entry : _groups)
        ids.insert(entry.first);
    const std::map<std::string, std::set<std::string>> targets = BridgeWiring::targets(bridges, ids);
    for (const auto& [id, group] : _groups)
    {
        std::vector<Group*> wanted;
        // at() throws on a missing key, so the computed map must have an entry for each group
        // passed in and name no target outside _groups.
        for (const std::string& target : targets.at(id))
            wanted.push_back(_groups.at(target).get());
        std::vector<Group*> current;
        for (const ReferencePtr<Group>& target : group->bridgingTargets())
            current.push_back(target.get());
        // Both lists are sorted by pointer: the comparison, std::includes and the binary search
        // below all need the same order.
        std::sort(wanted.begin(), wanted.end());
        std::sort(current.begin(), current.end());
        if (wanted == current)
            continue;
        // A set that only grew keeps its talkers; one that lost a target starts afresh.
        if (!std::includes(wanted.begin(), wanted.end(), current.begin(), current.end()))
        {
            // Going from {A, B} to {A, C} loses B, so the whole set is cleared and both A and C
            // are added again. From {A, B} to {A, B, C} this step is skipped and C alone is added.
            group->clearBridgingTargets();
            // Must follow the clearing, or the loop below would take the removed targets as
            // present and not add them back.
            current.clear();
        }
        for (Group* target : wanted)
        {
            if (!std::binary_search(current.begin(), current.end(), target))
                group->addBridgingTarget(target);
        }
    }
}

// Sends the packet to each other group of the bridge. The source is left out so that it does not
// get its own packet back, and ids without an existing group are skipped.
void Engine::onRawPacketFromGroupToBridge(Group* source, Bridge* bridge, const uint8_t* bytes, size_t size)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    for (const std::string& id : bridge->configuration().groups)
    {
        Group* group = getGroup(id.c_str());
        if (group != nullptr && group != source)
            group->sendRaw(std::span<const uint8_t>(bytes, size), nullptr, false);
    }
}
