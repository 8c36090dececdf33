/*
 * Converts the relay list and its shared timeouts to and from Json, passing each entry to Nexhub's
 * own to_json on the way out. Reading clears first, so relays of an earlier read do not mix with
 * new ones.
 */
#include "configuration/group/NexhubCluster.h"

namespace ConfigurationObjects
{
    NexhubCluster::NexhubCluster() { clear(); }

    void NexhubCluster::clear()
    {
        connectionStrategy = csRoundRobin;
        nexhubs.clear();
        rolloverSecs = 10;
        // Seconds here, milliseconds below: relays that keep their own 0 get 5 s to connect and
        // 10000 ms, or 10 s, per transaction.
        connectionTimeoutSecs = 5;
        transactionTimeoutMs = 10000;
    }

    void to_json(Json& j, const NexhubCluster& p)
    {
        // Started as an array so that a cluster without relays is written as [] and not as null.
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

    void from_json(const Json& j, NexhubCluster& p)
    {
        p.clear();
        getOptional("connectionStrategy", p.connectionStrategy, j, NexhubCluster::csRoundRobin);
        getOptional("nexhubs", p.nexhubs, j);
        getOptional("rolloverSecs", p.rolloverSecs, j, 10);
        getOptional("connectionTimeoutSecs", p.connectionTimeoutSecs, j, 5);
        getOptional("transactionTimeoutMs", p.transactionTimeoutMs, j, 10000);
    }
}
