/*
 * Looks through a group's ports in a fixed order, its own addresses first, then the plain relay
 * list, then the cluster's relays, and describes the first that does not fit.
 */
#include "tavric/engine/GroupPorts.h"

#include <cstdint>
#include <vector>

#include "shared/util/UtilsNetwork.h"

namespace
{
    std::string described(const std::string& key, int32_t port) { return key + " " + std::to_string(port); }

    std::string relayPortThatDoesNotFit(const std::vector<ConfigurationObjects::Nexhub>& relays, const std::string& key)
    {
        for (size_t i = 0; i < relays.size(); ++i)
        {
            // Ports of 0 or below are passed over. Relays with ports 443 and 70000 under "nexhubs"
            // give "nexhubs[1].host.port 70000".
            if (relays[i].host.port > 0 && !Utils::networkPort(relays[i].host.port))
                return described(key + "[" + std::to_string(i) + "].host.port", relays[i].host.port);
        }
        return "";
    }
}

std::string groupPortThatDoesNotFit(const ConfigurationObjects::Group& group)
{
    const std::pair<const char*, int32_t> own[] = {
        {"rx.port", group.rx.port}, {"tx.port", group.tx.port}, {"rtcpPresenceRx.port", group.rtcpPresenceRx.port}};
    for (const auto& [key, port] : own)
    {
        // The second argument admits 0, which is valid for a group's own addresses.
        if (!Utils::networkPort(port, true))
            return described(key, port);
    }
    const std::string relay = relayPortThatDoesNotFit(group.nexhubs, "nexhubs");
    return !relay.empty() ? relay : relayPortThatDoesNotFit(group.nexhubCluster.nexhubs, "nexhubCluster.nexhubs");
}
