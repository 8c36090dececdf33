#pragma once

#include <cctype>
#include <string>

#include "configuration/group/Nexhub.h"

// Defaults a relay address takes when it leaves parts out.
namespace RelayDefaults
{

    constexpr int kWebSocketPort = 8443;
    constexpr int kTlsPort = 7443;
    constexpr char kPath[] = "/";

    inline int defaultPort(int protocol)
    {
        return protocol == ConfigurationObjects::Nexhub::nhpWebSocket ? kWebSocketPort : kTlsPort;
    }

    // "https" in any case names the WebSocket transport.
    inline bool isHttpsScheme(const std::string& scheme)
    {
        std::string lower;
        for (char c : scheme)
        {
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return lower == "https";
    }

}
