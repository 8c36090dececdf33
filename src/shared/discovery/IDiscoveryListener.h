#pragma once

// What the discovery manager reports; every operation is called with the discovery lock held, from
// the engine's queue or the thread that reads device documents.
class IDiscoveryListener
{
public:
    virtual ~IDiscoveryListener() = default;

    virtual void onAssetDiscovered(const char* id, const char* groupJson) = 0;
    virtual void onAssetRediscovered(const char* id, const char* groupJson) = 0;
    virtual void onAssetUndiscovered(const char* id, const char* groupJson) = 0;
    virtual void onGroupDiscovered(const char* id, const char* discoveredGroupJson) = 0;
    virtual void onGroupRediscovered(const char* id, const char* discoveredGroupJson) = 0;
    virtual void onGroupUndiscovered(const char* id, const char* discoveredGroupJson) = 0;
};
