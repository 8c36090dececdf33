/*
 * Supplies defaults and JSON conversion for the networking section of the policy and for the relay
 * UDP stream nested in it. Both classes are reset by clear() and then filled key by key, with the
 * scalar defaults repeated in the getOptional calls. A default changed in one place must be
 * changed in the other.
 */
#include "configuration/policy/EnginePolicyNetworking.h"

namespace ConfigurationObjects
{
    EngineNetworkingNhUdpStreaming::EngineNetworkingNhUdpStreaming() { clear(); }

    void EngineNetworkingNhUdpStreaming::clear()
    {
        enabled = false;
        port = 0;
        keepaliveIntervalSecs = 15;
        priority = DEFAULT_TX_PRIORITY;
        ttl = 64;
    }

    void to_json(Json& j, const EngineNetworkingNhUdpStreaming& p)
    {
        j = Json{{"enabled", p.enabled},
                 {"port", p.port},
                 {"keepaliveIntervalSecs", p.keepaliveIntervalSecs},
                 {"priority", enumValue(p.priority)},
                 {"ttl", p.ttl}};
    }

    void from_json(const Json& j, EngineNetworkingNhUdpStreaming& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("port", p.port, j, 0);
        getOptional("keepaliveIntervalSecs", p.keepaliveIntervalSecs, j, 15);
        // Unlike its neighbours this call names neither key nor default, so both are settled
        // inside the helper. Its key has to be the "priority" that to_json writes, and its
        // fallback should agree with the DEFAULT_TX_PRIORITY set in clear().
        getOptionalPriority(p.priority, j);
        getOptional("ttl", p.ttl, j, 64);
    }

    EnginePolicyNetworking::EnginePolicyNetworking() { clear(); }

    void EnginePolicyNetworking::clear()
    {
        defaultNic.clear();
        // Seconds here, milliseconds on the next line: 60000 is one minute.
        multicastRejoinSecs = 8;
        nexhubRtTestIntervalMs = 60000;
        logRtpJitterBufferStats = false;
        preventMulticastFailover = false;
        nhUdpStreaming.clear();
        rtpProfile.clear();
        // The value is 64, to be read digit by digit: IPv6 is tried first, then IPv4. The reverse
        // order is 46.
        addressResolutionPolicy = arpIpv6ThenIpv4;
        requireMulticast = true;
    }

    void to_json(Json& j, const EnginePolicyNetworking& p)
    {
        j = Json{{"defaultNic", p.defaultNic},
                 {"multicastRejoinSecs", p.multicastRejoinSecs},
                 {"nexhubRtTestIntervalMs", p.nexhubRtTestIntervalMs},
                 {"logRtpJitterBufferStats", p.logRtpJitterBufferStats},
                 {"preventMulticastFailover", p.preventMulticastFailover},
                 {"requireMulticast", p.requireMulticast},
                 {"nhUdpStreaming", p.nhUdpStreaming},
                 {"rtpProfile", p.rtpProfile},
                 {"addressResolutionPolicy", enumValue(p.addressResolutionPolicy)}};
    }

    void from_json(const Json& j, EnginePolicyNetworking& p)
    {
        p.clear();
        getOptional("defaultNic", p.defaultNic, j, EMPTY_STRING);
        getOptional("multicastRejoinSecs", p.multicastRejoinSecs, j, 8);
        getOptional("nexhubRtTestIntervalMs", p.nexhubRtTestIntervalMs, j, 60000);
        getOptional("logRtpJitterBufferStats", p.logRtpJitterBufferStats, j, false);
        getOptional("preventMulticastFailover", p.preventMulticastFailover, j, false);
        getOptional("requireMulticast", p.requireMulticast, j, true);
        getOptional("nhUdpStreaming", p.nhUdpStreaming, j);
        getOptional("rtpProfile", p.rtpProfile, j);
        // The value is not compared with the four named policies here. A number such as 5 would
        // show its effect only later, when a relay host name is resolved and no address is found.
        getOptional("addressResolutionPolicy", p.addressResolutionPolicy, j, EnginePolicyNetworking::arpIpv6ThenIpv4);
    }
}
