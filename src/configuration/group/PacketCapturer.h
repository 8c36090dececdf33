#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // Capture of a group's received or sent packets to a pcap file.
    class PacketCapturer : public ConfigurationObjectBase
    {
    public:
        PacketCapturer() { clear(); }

        void clear()
        {
            enabled = false;
            maxMb = 10;
            filePrefix.clear();
        }

        bool enabled;
        uint32_t maxMb; // millions of bytes, 0 = no cap
        std::string filePrefix;
    };

    inline void to_json(Json& j, const PacketCapturer& p)
    {
        j = Json{{"enabled", p.enabled}, {"maxMb", p.maxMb}, {"filePrefix", p.filePrefix}};
    }

    inline void from_json(const Json& j, PacketCapturer& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("maxMb", p.maxMb, j, 10u);
        getOptional("filePrefix", p.filePrefix, j, EMPTY_STRING);
    }
}
