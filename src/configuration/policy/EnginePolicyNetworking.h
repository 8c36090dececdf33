#pragma once

#include "configuration/policy/RtpProfile.h"
#include "configuration/policy/TxPriority.h"

namespace ConfigurationObjects
{
    // The shared-key UDP stream a relay server may offer to a relay link.
    class EngineNetworkingNhUdpStreaming : public ConfigurationObjectBase
    {
    public:
        EngineNetworkingNhUdpStreaming();

        void clear();

        void initForDocumenting() override {}

        bool enabled;
        int32_t port;
        int32_t keepaliveIntervalSecs;
        TxPriority_t priority;
        int32_t ttl;
    };

    void to_json(Json& j, const EngineNetworkingNhUdpStreaming& p);
    void from_json(const Json& j, EngineNetworkingNhUdpStreaming& p);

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

        EnginePolicyNetworking();

        void clear();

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

    void to_json(Json& j, const EnginePolicyNetworking& p);
    void from_json(const Json& j, EnginePolicyNetworking& p);
}
