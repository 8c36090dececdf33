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
        std::string serializeWrapped(int indent = -1) const
        {
            return serializeWrappedObject(*this, "groupHealthReport", indent);
        }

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

    inline void to_json(Json& j, const GroupHealthReport& p)
    {
        j = Json{{"id", p.id},
                 {"lastErrorTs", p.lastErrorTs},
                 {"decryptionErrors", p.decryptionErrors},
                 {"encryptionErrors", p.encryptionErrors},
                 {"unsupportDecoderErrors", p.unsupportDecoderErrors},
                 {"decoderFailures", p.decoderFailures},
                 {"decoderStartFailures", p.decoderStartFailures},
                 {"inboundRtpPacketAllocationFailures", p.inboundRtpPacketAllocationFailures},
                 {"inboundRtpPacketLoadFailures", p.inboundRtpPacketLoadFailures},
                 {"latePacketsDiscarded", p.latePacketsDiscarded},
                 {"jitterBufferInsertionFailures", p.jitterBufferInsertionFailures},
                 {"presenceDeserializationFailures", p.presenceDeserializationFailures},
                 {"notRtpErrors", p.notRtpErrors},
                 {"generalErrors", p.generalErrors},
                 {"inboundRtpProcessorAllocationFailures", p.inboundRtpProcessorAllocationFailures}};
    }

    class TrafficCounter : public ConfigurationObjectBase
    {
    public:
        uint64_t packets = 0;
        uint64_t bytes = 0;
        uint64_t errors = 0;
    };

    inline void to_json(Json& j, const TrafficCounter& p)
    {
        j = Json{{"packets", p.packets}, {"bytes", p.bytes}, {"errors", p.errors}};
    }

    class GroupStats : public ConfigurationObjectBase
    {
    public:
        std::string serializeWrapped(int indent = -1) const
        {
            return serializeWrappedObject(*this, "groupStats", indent);
        }

        std::string id;
        TrafficCounter rxTraffic;
        TrafficCounter txTraffic;
    };

    inline void to_json(Json& j, const GroupStats& p)
    {
        Json rx;
        Json tx;
        to_json(rx, p.rxTraffic);
        to_json(tx, p.txTraffic);
        j = Json{{"id", p.id}, {"rxTraffic", std::move(rx)}, {"txTraffic", std::move(tx)}};
    }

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
        static std::string aliasFromWire(const uint8_t* bytes, size_t length)
        {
            const std::string text =
                validUtf8FromWire(std::string_view(reinterpret_cast<const char*>(bytes), bytes ? length : 0));
            static constexpr const char* whiteSpace = " \t\n\r\f\v";
            const size_t first = text.find_first_not_of(whiteSpace);
            if (first == std::string::npos)
            {
                return std::string();
            }
            return text.substr(first, text.find_last_not_of(whiteSpace) - first + 1);
        }

        // Same talker: every member but duplicateCount and manufacturedAliasType.
        bool sameTalkerAs(const TalkerInformation& other) const
        {
            return alias == other.alias && nodeId == other.nodeId && rxFlags == other.rxFlags &&
                   txPriority == other.txPriority && txId == other.txId && aliasSpecializer == other.aliasSpecializer &&
                   rxMuted == other.rxMuted && ssrc == other.ssrc;
        }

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

    inline void to_json(Json& j, const TalkerInformation& p)
    {
        j = Json{{"alias", p.alias},
                 {"nodeId", p.nodeId},
                 {"rxFlags", p.rxFlags},
                 {"txPriority", p.txPriority},
                 {"txId", p.txId},
                 {"duplicateCount", p.duplicateCount},
                 {"aliasSpecializer", p.aliasSpecializer},
                 {"rxMuted", p.rxMuted},
                 {"ssrc", p.ssrc},
                 {"manufacturedAliasType", enumValue(p.manufacturedAliasType)}};
    }

    class GroupTalkers : public ConfigurationObjectBase
    {
    public:
        // Adds an active talker, folding it into an identical entry already listed.
        void add(const TalkerInformation& talker)
        {
            for (TalkerInformation& listed : list)
            {
                if (listed.sameTalkerAs(talker))
                {
                    ++listed.duplicateCount;
                    return;
                }
            }
            list.push_back(talker);
            list.back().duplicateCount = 0;
        }

        std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }

        std::vector<TalkerInformation> list;
    };

    inline void to_json(Json& j, const GroupTalkers& p)
    {
        Json list = Json::array();
        for (const TalkerInformation& talker : p.list)
        {
            Json element;
            to_json(element, talker);
            list.push_back(std::move(element));
        }
        j = Json{{"list", std::move(list)}};
    }

    // One event of an RFC 4733 telephone-event payload.
    class Rfc4733Event : public ConfigurationObjectBase
    {
    public:
        void initForDocumenting() override
        {
            id = 0;
            end = false;
            reserved = 0;
            volume = 0;
            duration = 0;
        }

        // The 4-byte events of a payload in order; a trailing partial event is ignored.
        static std::vector<Rfc4733Event> fromPayload(const uint8_t* payload, size_t length)
        {
            std::vector<Rfc4733Event> events;
            if (payload == nullptr)
            {
                return events;
            }
            events.reserve(length / 4);
            for (size_t at = 0; at + 4 <= length; at += 4)
            {
                Rfc4733Event event;
                event.id = payload[at];
                event.end = (payload[at + 1] & 0x80) != 0;
                event.reserved = (payload[at + 1] >> 6) & 0x01;
                event.volume = payload[at + 1] & 0x3F;
                event.duration = (payload[at + 2] << 8) | payload[at + 3];
                events.push_back(event);
            }
            return events;
        }

        // The compact JSON array delivered as a blob of payload type 6.
        static std::string serializeList(const std::vector<Rfc4733Event>& events, int indent = -1);

        int32_t id = 0;
        bool end = false;
        int32_t reserved = 0;
        int32_t volume = 0;
        int32_t duration = 0; // RTP timestamp units
    };

    inline void to_json(Json& j, const Rfc4733Event& p)
    {
        j = Json{
            {"id", p.id}, {"end", p.end}, {"reserved", p.reserved}, {"volume", p.volume}, {"duration", p.duration}};
    }

    inline std::string Rfc4733Event::serializeList(const std::vector<Rfc4733Event>& events, int indent)
    {
        try
        {
            Json list = Json::array();
            for (const Rfc4733Event& event : events)
            {
                Json element;
                to_json(element, event);
                list.push_back(std::move(element));
            }
            return Rules::dump(list, indent);
        }
        catch (...)
        {
            return "[]";
        }
    }
}
