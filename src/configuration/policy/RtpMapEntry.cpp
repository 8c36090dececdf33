/*
 * Converts one payload map entry to and from JSON, with both numbers reset to -1 first.
 */
#include "configuration/policy/RtpMapEntry.h"

namespace ConfigurationObjects
{
    RtpMapEntry::RtpMapEntry() { clear(); }

    void RtpMapEntry::clear()
    {
        name.clear();
        // Zero cannot mark an unset number here, because payload type 0 is in real use for G.711
        // u-law.
        tavricType = -1;
        rtpPayloadType = -1;
    }

    void to_json(Json& j, const RtpMapEntry& p)
    {
        j = Json{{"name", p.name}, {"tavricType", p.tavricType}, {"rtpPayloadType", p.rtpPayloadType}};
    }

    void from_json(const Json& j, RtpMapEntry& p)
    {
        p.clear();
        getOptional("name", p.name, j, EMPTY_STRING);
        getOptional("tavricType", p.tavricType, j, -1);
        getOptional("rtpPayloadType", p.rtpPayloadType, j, -1);
    }
}
