#pragma once

#include "configuration/base/ConfigurationObjectBase.h"
#include "configuration/group/Nexhub.h"

#include <vector>

namespace ConfigurationObjects
{
    // An ordered list of relay servers with the strategy and timeouts the relay
    // link uses across them.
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

        NexhubCluster();

        void clear();

        ConnectionStrategy_t connectionStrategy;
        std::vector<Nexhub> nexhubs; // in order of preference
        int32_t rolloverSecs;
        int32_t connectionTimeoutSecs; // for relays whose own value is 0 or below
        int32_t transactionTimeoutMs;  // likewise
    };

    void to_json(Json& j, const NexhubCluster& p);

    // One entry without host empties the whole list; the other keys still read.
    void from_json(const Json& j, NexhubCluster& p);
}
