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

        NexhubCluster() { clear(); }

        void clear()
        {
            connectionStrategy = csRoundRobin;
            nexhubs.clear();
            rolloverSecs = 10;
            connectionTimeoutSecs = 5;
            transactionTimeoutMs = 10000;
        }

        ConnectionStrategy_t connectionStrategy;
        std::vector<Nexhub> nexhubs; // in order of preference
        int32_t rolloverSecs;
        int32_t connectionTimeoutSecs; // for relays whose own value is 0 or below
        int32_t transactionTimeoutMs;  // likewise
    };

    inline void to_json(Json& j, const NexhubCluster& p)
    {
        Json list = Json::array();
        for (const Nexhub& nexhub : p.nexhubs)
        {
            Json element;
            to_json(element, nexhub);
            list.push_back(std::move(element));
        }
        j = Json{{"connectionStrategy", static_cast<uint32_t>(p.connectionStrategy)},
                 {"nexhubs", std::move(list)},
                 {"rolloverSecs", p.rolloverSecs},
                 {"connectionTimeoutSecs", p.connectionTimeoutSecs},
                 {"transactionTimeoutMs", p.transactionTimeoutMs}};
    }

    // One entry without host empties the whole list; the other keys still read.
    inline void from_json(const Json& j, NexhubCluster& p)
    {
        p.clear();
        getOptional("connectionStrategy", p.connectionStrategy, j, NexhubCluster::csRoundRobin);
        getOptional("nexhubs", p.nexhubs, j);
        getOptional("rolloverSecs", p.rolloverSecs, j, 10);
        getOptional("connectionTimeoutSecs", p.connectionTimeoutSecs, j, 5);
        getOptional("transactionTimeoutMs", p.transactionTimeoutMs, j, 10000);
    }
}
