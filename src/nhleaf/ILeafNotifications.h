#pragma once

#include <nlohmann/json.hpp>

class Leaf;

// What a relay link reports to its owner, on the link's threads ("leafReader", and "leafQ" for the
// disconnection that ends a connection). The detail is {"nexhubConnectionDetail":{...}}; it
// belongs to the caller, so a receiver copies what it keeps.
class ILeafNotifications
{
public:
    virtual ~ILeafNotifications() = default;
    virtual void onLeafConnecting(Leaf* link, void* user, const nlohmann::json* detail) = 0;
    virtual void onLeafPausingConnectionAttempt(Leaf* link, void* user, const nlohmann::json* detail) = 0;
    virtual void onLeafConnected(Leaf* link, void* user, const nlohmann::json* detail) = 0;
    virtual void onLeafDisconnected(Leaf* link, void* user, const nlohmann::json* detail) = 0;
    virtual void onLeafRoundtripReport(Leaf* link, void* user, const nlohmann::json* detail) = 0;
};
