#pragma once

#include "configuration/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // A cluster of relay servers. Only the connection strategy is defined here so far; the
    // cluster's fields join it with the group configuration.
    class NexhubCluster : public ConfigurationObjectBase
    {
    public:
        // How the relay link moves between the relays of the list; other values keep the
        // link on its current relay.
        enum ConnectionStrategy_t : uint32_t
        {
            csRoundRobin = 0,
            csFailback = 1
        };
    };
}
