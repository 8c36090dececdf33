/*
 * Declares one entry of the codec-to-payload map, its JSON conversion and the built-in map as JSON
 * text. That text is an array whose objects use the same three keys that from_json reads, so a key
 * renamed in one place must be renamed in the other. The map is keyed by codec number: several
 * codec numbers share a payload type, so the reverse lookup is ambiguous.
 */
#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // Ties an engine codec number to the RTP payload type that carries it; -1 is none.
    class RtpMapEntry : public ConfigurationObjectBase
    {
    public:
        // A new entry is unmapped, with both numbers at -1, until it is filled or read.
        RtpMapEntry();

        void clear();

        // Nothing here checks the name against tavricType, so an entry with a mismatched pair is
        // still accepted.
        std::string name;
        // The built-in numbers have gaps, for example from 5 to 10 and from 17 to 20, so this is
        // an identifier to search for and not an index into the array.
        int32_t tavricType;
        // RTP carries this in 7 bits, so a usable value lies in 0 to 127; the reader does not
        // enforce that range. In the built-in map codecs 10 to 17 all use 122, so receiving 122
        // tells the family but not which of the eight rates was meant.
        int32_t rtpPayloadType;
    };

    // Puts name first, while the built-in text starts each object with tavricType, so writing
    // parsed entries back does not reproduce that text.
    void to_json(Json& j, const RtpMapEntry& p);
    void from_json(const Json& j, RtpMapEntry& p);

    // The built-in payload map the engine reads when a policy's map is empty. The exact text
    // (spacing included) is part of the interface.
    inline constexpr const char* DEFAULT_RTP_MAP_JSON =
        "["
        "{\"tavricType\":1, \"rtpPayloadType\":0, \"name\":\"ctG711ulaw\"},"
        "{\"tavricType\":2, \"rtpPayloadType\":8, \"name\":\"ctG711alaw\"},"
        "{\"tavricType\":3, \"rtpPayloadType\":3, \"name\":\"ctGsm610\"},"
        "{\"tavricType\":4, \"rtpPayloadType\":18, \"name\":\"ctG729a\"},"
        "{\"tavricType\":5, \"rtpPayloadType\":99, \"name\":\"ctPcm\"},"
        "{\"tavricType\":10, \"rtpPayloadType\":122, \"name\":\"ctAmrNb4750\"},"
        "{\"tavricType\":11, \"rtpPayloadType\":122, \"name\":\"ctAmrNb5150\"},"
        "{\"tavricType\":12, \"rtpPayloadType\":122, \"name\":\"ctAmrNb5900\"},"
        "{\"tavricType\":13, \"rtpPayloadType\":122, \"name\":\"ctAmrNb6700\"},"
        "{\"tavricType\":14, \"rtpPayloadType\":122, \"name\":\"ctAmrNb7400\"},"
        "{\"tavricType\":15, \"rtpPayloadType\":122, \"name\":\"ctAmrNb7950\"},"
        "{\"tavricType\":16, \"rtpPayloadType\":122, \"name\":\"ctAmrNb10200\"},"
        "{\"tavricType\":17, \"rtpPayloadType\":122, \"name\":\"ctAmrNb12200\"},"
        "{\"tavricType\":20, \"rtpPayloadType\":118, \"name\":\"ctOpus6000\"},"
        "{\"tavricType\":21, \"rtpPayloadType\":118, \"name\":\"ctOpus8000\"},"
        "{\"tavricType\":22, \"rtpPayloadType\":118, \"name\":\"ctOpus10000\"},"
        "{\"tavricType\":23, \"rtpPayloadType\":118, \"name\":\"ctOpus12000\"},"
        "{\"tavricType\":24, \"rtpPayloadType\":118, \"name\":\"ctOpus14000\"},"
        "{\"tavricType\":25, \"rtpPayloadType\":118, \"name\":\"ctOpus16000\"},"
        "{\"tavricType\":26, \"rtpPayloadType\":118, \"name\":\"ctOpus18000\"},"
        "{\"tavricType\":27, \"rtpPayloadType\":118, \"name\":\"ctOpus20000\"},"
        "{\"tavricType\":28, \"rtpPayloadType\":118, \"name\":\"ctOpus22000\"},"
        "{\"tavricType\":29, \"rtpPayloadType\":118, \"name\":\"ctOpus24000\"},"
        "{\"tavricType\":30, \"rtpPayloadType\":97, \"name\":\"ctSpxNb2150\"},"
        "{\"tavricType\":31, \"rtpPayloadType\":97, \"name\":\"ctSpxNb3950\"},"
        "{\"tavricType\":32, \"rtpPayloadType\":97, \"name\":\"ctSpxNb5950\"},"
        "{\"tavricType\":33, \"rtpPayloadType\":97, \"name\":\"ctSpxNb8000\"},"
        "{\"tavricType\":34, \"rtpPayloadType\":97, \"name\":\"ctSpxNb11000\"},"
        "{\"tavricType\":35, \"rtpPayloadType\":97, \"name\":\"ctSpxNb15000\"},"
        "{\"tavricType\":36, \"rtpPayloadType\":97, \"name\":\"ctSpxNb18200\"},"
        "{\"tavricType\":37, \"rtpPayloadType\":97, \"name\":\"ctSpxNb24600\"},"
        "{\"tavricType\":40, \"rtpPayloadType\":88, \"name\":\"ctC2450\"},"
        "{\"tavricType\":41, \"rtpPayloadType\":87, \"name\":\"ctC2700\"},"
        "{\"tavricType\":42, \"rtpPayloadType\":85, \"name\":\"ctC21200\"},"
        "{\"tavricType\":43, \"rtpPayloadType\":84, \"name\":\"ctC21300\"},"
        "{\"tavricType\":44, \"rtpPayloadType\":83, \"name\":\"ctC21400\"},"
        "{\"tavricType\":45, \"rtpPayloadType\":82, \"name\":\"ctC21600\"},"
        "{\"tavricType\":46, \"rtpPayloadType\":81, \"name\":\"ctC22400\"},"
        "{\"tavricType\":47, \"rtpPayloadType\":80, \"name\":\"ctC23200\"},"
        "{\"tavricType\":50, \"rtpPayloadType\":79, \"name\":\"ctMelpe600\"},"
        "{\"tavricType\":51, \"rtpPayloadType\":78, \"name\":\"ctMelpe1200\"},"
        "{\"tavricType\":52, \"rtpPayloadType\":77, \"name\":\"ctMelpe2400\"},"
        "{\"tavricType\":60, \"rtpPayloadType\":98, \"name\":\"ctCvsd\"}"
        "]";
}
