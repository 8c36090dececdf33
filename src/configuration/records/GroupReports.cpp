/*
 * Builds the JSON a group reports to the application, and prepares two of its inputs from received
 * bytes. An alias passes through aliasFromWire before it is stored in a TalkerInformation, and
 * GroupTalkers::add then merges equal talkers so that the list holds one entry with a count.
 * Telephone events go from fromPayload to serializeList. Health and traffic counters are written
 * even when zero, so a reader finds the same keys in each report.
 */
#include "configuration/records/GroupReports.h"

namespace ConfigurationObjects
{
    std::string GroupHealthReport::serializeWrapped(int indent) const
    {
        return serializeWrappedObject(*this, "groupHealthReport", indent);
    }

    void to_json(Json& j, const GroupHealthReport& p)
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

    void to_json(Json& j, const TrafficCounter& p)
    {
        j = Json{{"packets", p.packets}, {"bytes", p.bytes}, {"errors", p.errors}};
    }

    std::string GroupStats::serializeWrapped(int indent) const
    {
        return serializeWrappedObject(*this, "groupStats", indent);
    }

    void to_json(Json& j, const GroupStats& p)
    {
        Json rx;
        Json tx;
        to_json(rx, p.rxTraffic);
        to_json(tx, p.txTraffic);
        j = Json{{"id", p.id}, {"rxTraffic", std::move(rx)}, {"txTraffic", std::move(tx)}};
    }

    // Repairs the encoding first and trims second, so the trim works on valid text. For " Bob "
    // the first kept position is 1 and the last is 3, which gives a length of 3 - 1 + 1 = 3 and
    // the result "Bob".
    std::string TalkerInformation::aliasFromWire(const uint8_t* bytes, size_t length)
    {
        // A null pointer is paired with length 0, whatever length was passed, so the view never
        // covers memory that is not there.
        const std::string text =
            validUtf8FromWire(std::string_view(reinterpret_cast<const char*>(bytes), bytes ? length : 0));
        static constexpr const char* whiteSpace = " \t\n\r\f\v";
        const size_t first = text.find_first_not_of(whiteSpace);
        // Empty or all-white text has no first position; going on to substr with npos would throw
        // std::out_of_range.
        if (first == std::string::npos)
        {
            return std::string();
        }
        return text.substr(first, text.find_last_not_of(whiteSpace) - first + 1);
    }

    // Decides what add() folds together. A new member that tells talkers apart must be compared
    // here, or two different talkers become one entry.
    bool TalkerInformation::sameTalkerAs(const TalkerInformation& other) const
    {
        return alias == other.alias && nodeId == other.nodeId && rxFlags == other.rxFlags &&
               txPriority == other.txPriority && txId == other.txId && aliasSpecializer == other.aliasSpecializer &&
               rxMuted == other.rxMuted && ssrc == other.ssrc;
    }

    void to_json(Json& j, const TalkerInformation& p)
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

    // Searches the list from the front, so the cost grows with its length. Adding the same talker
    // three times leaves one entry with duplicateCount 2: the count is of repeats, not of
    // appearances.
    void GroupTalkers::add(const TalkerInformation& talker)
    {
        for (TalkerInformation& listed : list)
        {
            if (listed.sameTalkerAs(talker))
            {
                // Nothing else of the repeated talker is kept; the entry retains the
                // manufacturedAliasType of the first one added.
                ++listed.duplicateCount;
                return;
            }
        }
        list.push_back(talker);
        // The copy may bring a count from the caller, and counting must start at zero in this
        // list.
        list.back().duplicateCount = 0;
    }

    std::string GroupTalkers::serialize(int indent) const { return serializeObject(*this, indent); }

    void to_json(Json& j, const GroupTalkers& p)
    {
        // Starting from an array makes an empty talker list come out as [] and not as null.
        Json list = Json::array();
        for (const TalkerInformation& talker : p.list)
        {
            Json element;
            to_json(element, talker);
            list.push_back(std::move(element));
        }
        j = Json{{"list", std::move(list)}};
    }

    void Rfc4733Event::initForDocumenting()
    {
        id = 0;
        end = false;
        reserved = 0;
        volume = 0;
        duration = 0;
    }

    // Decodes four bytes per event. The bytes 05 8A 03 20 give id 5, end true, reserved 0, volume
    // 10 and duration 3 * 256 + 32 = 800. A length of 10 gives two events and leaves two bytes
    // unread; a null payload gives none.
    std::vector<Rfc4733Event> Rfc4733Event::fromPayload(const uint8_t* payload, size_t length)
    {
        std::vector<Rfc4733Event> events;
        if (payload == nullptr)
        {
            return events;
        }
        events.reserve(length / 4);
        // The sum is compared, not length - 4, because that subtraction would wrap to a huge
        // number for a length below 4.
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

    void to_json(Json& j, const Rfc4733Event& p)
    {
        j = Json{
            {"id", p.id}, {"end", p.end}, {"reserved", p.reserved}, {"volume", p.volume}, {"duration", p.duration}};
    }

    std::string Rfc4733Event::serializeList(const std::vector<Rfc4733Event>& events, int indent)
    {
        // A failure while building or dumping also yields "[]", so the caller gets valid JSON but
        // cannot tell a failure from an empty list.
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
