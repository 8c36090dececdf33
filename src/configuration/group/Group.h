#pragma once

#include "configuration/base/ConfigurationObjectBase.h"
#include "configuration/group/GroupMediaSettings.h"
#include "configuration/group/GroupTransmitSettings.h"
#include "configuration/group/NetworkAddress.h"
#include "configuration/group/Nexhub.h"
#include "configuration/group/NexhubCluster.h"
#include "configuration/group/PacketCapturer.h"
#include "configuration/group/TransportImpairment.h"
#include "configuration/policy/RtpProfile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{
    // The configuration of one communication group. Every holder reads its
    // own copy from text and writes text for the next one.
    class Group : public ConfigurationObjectBase
    {
    public:
        enum Type_t : uint32_t
        {
            gtUnknown = 0,
            gtAudio = 1,
            gtPresence = 2,
            gtRaw = 3
        };

        enum InboundAliasGenerationPolicy_t : uint32_t
        {
            iagpAnonymousAlias = 0
        };

        Group();

        void clear();

        // False for a null, empty or unparsable text, a missing or mistyped
        // type or id, or a top-level value that is not an object.
        bool deserialize(const char* text);

        // Complete text for the programming interface; "{}" on any failure.
        std::string serialize(int indent = -1) const;

        // The same text with the group password and every private key
        // redacted: the only form that may go into a log line.
        std::string serializeForLog() const;

        Type_t type;
        GroupBridgeTargetOutputDetail bridgeTargetOutputDetail;
        GroupDefaultAudioPriority defaultAudioPriority;
        std::string id;
        std::string name;
        std::string spokenName;
        std::string interfaceName;
        NetworkAddress rx;
        NetworkAddress tx;
        NetworkTxOptions txOptions;
        TxAudio txAudio;
        Presence presence;
        std::string cryptoPassword; // empty: unencrypted
        bool lbCrypto;
        std::vector<Nexhub> nexhubs;
        NexhubCluster nexhubCluster;
        Audio audio;
        GroupTimeline timeline;
        std::string alias;
        bool blockAdvertising;
        std::string source;
        int32_t maxRxSecs;
        bool enableMulticastFailover;
        int32_t multicastFailoverSecs;
        NetworkAddress rtcpPresenceRx;
        std::vector<std::string> presenceGroupAffinities;
        bool disablePacketEvents;
        int32_t rfc4733RtpPayloadId;
        std::vector<RtpPayloadTypeTranslation> inboundRtpPayloadTypeTranslations;
        GroupPriorityTranslation priorityTranslation;
        int32_t stickyTidHangSecs;
        std::string anonymousAlias;
        GroupAppTransport appTransport;
        bool allowLoopback;
        RtpProfile rtpProfile;
        RangerPackets rangerPackets;
        bool hasRtpProfile; // the last read found a readable rtpProfile
        TransportImpairment txImpairment;
        TransportImpairment rxImpairment;
        std::vector<uint16_t> specializerAffinities;
        uint32_t securityLevel;
        std::vector<Source> ignoreSources;
        std::string languageCode;
        std::string synVoice;
        PacketCapturer rxCapture;
        PacketCapturer txCapture;
        uint16_t blobRtpPayloadType;
        InboundAliasGenerationPolicy_t inboundAliasGenerationPolicy;
        AudioGate gateIn;
        bool ignoreAudioTraffic;
    };

    void to_json(Json& j, const Group& g);
    void from_json(const Json& j, Group& g);
}
