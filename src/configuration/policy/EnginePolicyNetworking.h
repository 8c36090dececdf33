#pragma once

#include "configuration/policy/RtpProfile.h"
#include "configuration/policy/TxPriority.h"

namespace ConfigurationObjects
{
    // The shared-key UDP stream a relay server may offer to a relay link.
    class EngineNetworkingNhUdpStreaming : public ConfigurationObjectBase
    {
    public:
        EngineNetworkingNhUdpStreaming() { clear(); }

        void clear()
        {
            enabled = false;
            port = 0;
            keepaliveIntervalSecs = 15;
            priority = DEFAULT_TX_PRIORITY;
            ttl = 64;
        }

        void initForDocumenting() override {}

        bool enabled;
        int32_t port;
        int32_t keepaliveIntervalSecs;
        TxPriority_t priority;
        int32_t ttl;
    };

    inline void to_json(Json& j, const EngineNetworkingNhUdpStreaming& p)
    {
        j = Json{{"enabled", p.enabled},
                 {"port", p.port},
                 {"keepaliveIntervalSecs", p.keepaliveIntervalSecs},
                 {"priority", enumValue(p.priority)},
                 {"ttl", p.ttl}};
    }

    inline void from_json(const Json& j, EngineNetworkingNhUdpStreaming& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("port", p.port, j, 0);
        getOptional("keepaliveIntervalSecs", p.keepaliveIntervalSecs, j, 15);
        getOptionalPriority(p.priority, j);
        getOptional("ttl", p.ttl, j, 64);
    }

    class EnginePolicyNetworking : public ConfigurationObjectBase
    {
    public:
        // Address families tried, in order, when a relay host name is resolved; any other
        // value finds no address.
        enum AddressResolutionPolicy_t : uint32_t
        {
            arpIpv4Only = 4,
            arpIpv6Only = 6,
            arpIpv4ThenIpv6 = 46,
            arpIpv6ThenIpv4 = 64
        };

        EnginePolicyNetworking() { clear(); }

        void clear()
        {
            defaultNic.clear();
            multicastRejoinSecs = 8;
            nexhubRtTestIntervalMs = 60000;
            logRtpJitterBufferStats = false;
            preventMulticastFailover = false;
            nhUdpStreaming.clear();
            rtpProfile.clear();
            addressResolutionPolicy = arpIpv6ThenIpv4;
            requireMulticast = true;
        }

        std::string defaultNic;
        int32_t multicastRejoinSecs;
        int32_t nexhubRtTestIntervalMs;
        bool logRtpJitterBufferStats;
        bool preventMulticastFailover;
        EngineNetworkingNhUdpStreaming nhUdpStreaming;
        RtpProfile rtpProfile;
        AddressResolutionPolicy_t addressResolutionPolicy;
        bool requireMulticast;
    };

    inline void to_json(Json& j, const EnginePolicyNetworking& p)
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

    inline void from_json(const Json& j, EnginePolicyNetworking& p)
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
        getOptional("addressResolutionPolicy", p.addressResolutionPolicy, j, EnginePolicyNetworking::arpIpv6ThenIpv4);
    }
}
