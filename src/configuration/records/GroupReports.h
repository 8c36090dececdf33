#pragma once

// Reports a group writes for the application: health, traffic statistics,
// the talker list and received RFC 4733 telephone events. Written only.

#include "configuration/base/ConfigurationObjectBase.h"
#include "configuration/base/WireText.h"
#include "configuration/group/GroupModelRules.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ConfigurationObjects
{
    class GroupHealthReport : public ConfigurationObjectBase
    {
    public:
        std::string serializeWrapped(int indent = -1) const;

        std::string id;
        uint64_t lastErrorTs = 0; // engine monotonic ms of the previous receive error; 0 none
        uint64_t decryptionErrors = 0;
        uint64_t encryptionErrors = 0;
        uint64_t unsupportDecoderErrors = 0;
        uint64_t decoderFailures = 0;
        uint64_t decoderStartFailures = 0;
        uint64_t inboundRtpPacketAllocationFailures = 0;
        uint64_t inboundRtpPacketLoadFailures = 0;
        uint64_t latePacketsDiscarded = 0;
        uint64_t jitterBufferInsertionFailures = 0;
        uint64_t presenceDeserializationFailures = 0;
        uint64_t notRtpErrors = 0;
        uint64_t generalErrors = 0;
        uint64_t inboundRtpProcessorAllocationFailures = 0;
    };

    void to_json(Json& j, const GroupHealthReport& p);

    class TrafficCounter : public ConfigurationObjectBase
    {
    public:
        uint64_t packets = 0;
        uint64_t bytes = 0;
        uint64_t errors = 0;
    };

    void to_json(Json& j, const TrafficCounter& p);

    class GroupStats : public ConfigurationObjectBase
    {
    public:
        std::string serializeWrapped(int indent = -1) const;

        std::string id;
        TrafficCounter rxTraffic;
        TrafficCounter txTraffic;
    };

    void to_json(Json& j, const GroupStats& p);

    class TalkerInformation : public ConfigurationObjectBase
    {
    public:
        enum ManufacturedAliasType_t : uint32_t
        {
            matNone = 0,
            matAnonymous = 1,
            matNodeId = 2
        };

        // The alias from a header extension's byte field: made valid UTF-8 (the
        // field may cut a character or hold any bytes) and stripped of
        // surrounding white space.
        static std::string aliasFromWire(const uint8_t* bytes, size_t length);

        // Same talker: every member but duplicateCount and manufacturedAliasType.
        bool sameTalkerAs(const TalkerInformation& other) const;

        std::string alias;
        std::string nodeId; // "" when the talker sent none
        uint16_t rxFlags = 0;
        int32_t txPriority = 0;
        uint32_t txId = 0;
        int32_t duplicateCount = 0;
        uint16_t aliasSpecializer = 0;
        bool rxMuted = false;
        uint32_t ssrc = 0;
        ManufacturedAliasType_t manufacturedAliasType = matNone;
    };

    void to_json(Json& j, const TalkerInformation& p);

    class GroupTalkers : public ConfigurationObjectBase
    {
    public:
        // Adds an active talker, folding it into an identical entry already listed.
        void add(const TalkerInformation& talker);

        std::string serialize(int indent = -1) const;

        std::vector<TalkerInformation> list;
    };

    void to_json(Json& j, const GroupTalkers& p);

    // One event of an RFC 4733 telephone-event payload.
    class Rfc4733Event : public ConfigurationObjectBase
    {
    public:
        void initForDocumenting() override;

        // The 4-byte events of a payload in order; a trailing partial event is ignored.
        static std::vector<Rfc4733Event> fromPayload(const uint8_t* payload, size_t length);

        // The compact JSON array delivered as a blob of payload type 6.
        static std::string serializeList(const std::vector<Rfc4733Event>& events, int indent = -1);

        int32_t id = 0;
        bool end = false;
        int32_t reserved = 0;
        int32_t volume = 0;
        int32_t duration = 0; // RTP timestamp units
    };

    void to_json(Json& j, const Rfc4733Event& p);
}
