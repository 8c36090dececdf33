#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // Capture of a group's received or sent packets to a pcap file.
    class PacketCapturer : public ConfigurationObjectBase
    {
    public:
        PacketCapturer();

        void clear();

        bool enabled;
        uint32_t maxMb; // millions of bytes, 0 = no cap
        std::string filePrefix;
    };

    void to_json(Json& j, const PacketCapturer& p);
    void from_json(const Json& j, PacketCapturer& p);
}
