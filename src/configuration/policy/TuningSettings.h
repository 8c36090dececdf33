#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // Limits of the engine's packet and buffer pools and of its inbound RTP processors.
    // Megabytes here are units of 1,048,576 bytes; 0 lets the engine pick its own value.
    class TuningSettings : public ConfigurationObjectBase
    {
    public:
        TuningSettings();

        void clear();

        void initForDocumenting() override { clear(); }

        uint32_t maxPooledRtpMb;
        uint32_t maxPooledRtpObjects;
        uint32_t maxActiveRtpObjects;
        uint32_t maxPooledBlobMb;
        uint32_t maxPooledBlobObjects;
        uint32_t maxActiveBlobObjects;
        uint32_t maxPooledBufferMb;
        uint32_t maxPooledBufferObjects;
        uint32_t maxActiveBufferObjects;
        uint32_t maxActiveRtpProcessors;
    };

    void to_json(Json& j, const TuningSettings& p);
    void from_json(const Json& j, TuningSettings& p);
}
