#pragma once

// What the discovery manager reports; every operation is called with the discovery lock held.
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
    // `serviceId` is the device whose fetch brought the document, its talk groups leave with it;
    // `fromNotice` says it is an SSDP device, known only while its notices keep it in the table.
    virtual void onForwardZelmarQueryToActiveDiscoveryManager(const char* serviceId, bool fromNotice,
                                                              const char* json) = 0;
    virtual void onForwardDirorezururQueryToActiveDiscoveryManager(const char* twwJson, const char* gatewayJson) = 0;
};
