// Discovery glue: the assets discovery reports become the application's asset events and groups
// the engine makes of them. Reports wait, folded per asset, until "engineMainQ" takes them a
// slice at a time, so a document or a departure of thousands of talk groups never holds the queue
// for long. The application hears each asset discovered once, undiscovered once when it leaves,
// and rediscovered in between; an asset never takes, changes or deletes a group it did not make.

#include <chrono>

#include "configuration/group/Group.h"
#include "shared/base/LogEventLines.h"
#include "shared/base/Logger.h"
#include "shared/discovery/DiscoveryManager.h"
#include "tavric/engine/Engine.h"
#include "tavric/group/GroupCreationLines.h"

namespace
{
    constexpr const char* TAG = "Engine";
    // A turn of asset reports takes at most about this long before it gives the queue back.
    constexpr auto kAssetTurn = std::chrono::milliseconds(10);

    // Group ids name directories and files later: an asset may not climb out of them.
    bool isSafeGroupId(const std::string& id)
    {
        return id.find('/') == std::string::npos && id.find('\\') == std::string::npos &&
               id.find("..") == std::string::npos;
    }

    // The limiter of the lines discovered assets cause (none once discovery has gone).
    LogRateLimiter* assetLinesOf(DiscoveryManager* manager)
    {
        return manager != nullptr ? &manager->assetLines() : nullptr;
    }

    uint64_t nowMs() { return static_cast<uint64_t>(TimerManager::getNowMs()); }
}

void Engine::onAssetDiscovered(const char* id, const char* groupJson) { onGroupAssetDiscovered(id, groupJson, ""); }
void Engine::onAssetRediscovered(const char* id, const char* groupJson) { onGroupAssetRediscovered(id, groupJson, ""); }
void Engine::onAssetUndiscovered(const char* id, const char* groupJson) { onGroupAssetUndiscovered(id, groupJson, ""); }

void Engine::onGroupAssetDiscovered(const char* id, const char* assetJson, const char*)
{
    reportAsset(id, assetJson, DiscoveredAssetReports::Report::discovered);
}

void Engine::onGroupAssetRediscovered(const char* id, const char* assetJson, const char*)
{
    reportAsset(id, assetJson, DiscoveredAssetReports::Report::rediscovered);
}

void Engine::onGroupAssetUndiscovered(const char* id, const char* assetJson, const char*)
{
    reportAsset(id, assetJson, DiscoveredAssetReports::Report::undiscovered);
}

void Engine::reportAsset(const char* id, const char* json, DiscoveredAssetReports::Report report)
{
    if (_assetReports.add(id, json, report))
        queueOnMain("onGroupAssetEvents", [this] { takeAssetReports(false); });
}

void Engine::takeAssetReports(bool all)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    const auto start = std::chrono::steady_clock::now();
    DiscoveredAssetReports::Change change;
    while ((all || std::chrono::steady_clock::now() - start < kAssetTurn) && _assetReports.take(change))
    {
        if (change.left)
            undiscoverAsset(change.id, change.leftJson);
        if (!change.present)
            continue;
        if (_assetsHeard.count(change.id) != 0)
        {
            TAVRIC_LOG_AT(ILogger::debug, TAG, "onGroupAssetRediscovered: %s", change.id.c_str());
            if (_groupSubscriber != nullptr)
                _groupSubscriber->onGroupAssetRediscovered(change.id.c_str(), change.json.c_str(), "");
        }
        else
        {
            discoverAsset(change.id, change.json);
        }
    }
    if (_assetReports.endTurn() && !all)
        queueOnMain("onGroupAssetEvents", [this] { takeAssetReports(false); });
}

void Engine::discoverAsset(const std::string& id, const std::string& json)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    TAVRIC_LOG_AT(ILogger::debug, TAG, "onGroupAssetDiscovered: %s", id.c_str());
    LogEventLines lines(assetLinesOf(_discoveryManager.get()));
    ConfigurationObjects::Group configuration;
    if (!configuration.deserialize(json.c_str()) || configuration.id != id)
    {
        if (lines.admit(nowMs()))
            TAVRIC_LOG_AT(ILogger::error, TAG, "onGroupAssetDiscovered: %s has an unreadable group configuration%s",
                          id.c_str(), lines.suffix());
        return;
    }
    // The application's own group: a peer's document may name any id it likes.
    if (getGroup(id.c_str()) != nullptr)
    {
        if (_refusedAssetLines.admit(nowMs()))
            TAVRIC_LOG_AT(ILogger::warning, TAG,
                          "onGroupAssetDiscovered: %s is already a known group, which discovery did not make - the "
                          "asset is refused%s",
                          id.c_str(), _refusedAssetLines.suffix());
        return;
    }
    if (!isSafeGroupId(id))
    {
        if (lines.admit(nowMs()))
            TAVRIC_LOG_AT(ILogger::error, TAG, "onGroupAssetDiscovered: %s refused - the group id names a path%s",
                          id.c_str(), lines.suffix());
        return;
    }
    if (_groupSubscriber != nullptr)
        _groupSubscriber->onGroupAssetDiscovered(id.c_str(), json.c_str(), "");
    // Created like any group, but its lines share the limiter of discovered assets.
    LogEventLines creation(assetLinesOf(_discoveryManager.get()));
    const GroupCreationLines::Scope scope(&creation);
    _internal_createGroup(json);
    const Group* made = getGroup(id.c_str());
    _assetsHeard[id] = made != nullptr ? made->getKey() : 0;
}

void Engine::undiscoverAsset(const std::string& id, const std::string& json)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    const auto heard = _assetsHeard.find(id);
    if (heard == _assetsHeard.end())
    {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "onGroupAssetUndiscovered: %s for an unknown group!", id.c_str());
        return;
    }
    const uint64_t madeKey = heard->second;
    _assetsHeard.erase(heard);
    TAVRIC_LOG_AT(ILogger::debug, TAG, "onGroupAssetUndiscovered: %s", id.c_str());
    if (_groupSubscriber != nullptr)
        _groupSubscriber->onGroupAssetUndiscovered(id.c_str(), json.c_str(), "");
    // Only the group this asset's discovery made: the application may have replaced it since.
    const Group* group = getGroup(id.c_str());
    if (madeKey != 0 && group != nullptr && group->getKey() == madeKey)
        _internal_deleteGroup(id);
}

// What another node announces over SAP is only logged: the engine makes no group of it.
void Engine::onGroupDiscovered(const char* id, const char* json)
{
    TAVRIC_LOGD(TAG, "onGroupDiscovered %s = [%s]", id, json);
}

void Engine::onGroupRediscovered(const char* id, const char* json)
{
    TAVRIC_LOGD(TAG, "onGroupRediscovered %s = [%s]", id, json);
}

void Engine::onGroupUndiscovered(const char* id, const char* json)
{
    TAVRIC_LOGD(TAG, "onGroupUndiscovered %s = [%s]", id, json);
}
