#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // Limits of the engine's packet and buffer pools and of its inbound RTP processors.
    // Megabytes here are units of 1,048,576 bytes; 0 lets the engine pick its own value.
    class TuningSettings : public ConfigurationObjectBase
    {
    public:
        TuningSettings() { clear(); }

        void clear()
        {
            maxPooledRtpMb = 0;
            maxPooledRtpObjects = 0;
            maxActiveRtpObjects = 0;
            maxPooledBlobMb = 0;
            maxPooledBlobObjects = 0;
            maxActiveBlobObjects = 0;
            maxPooledBufferMb = 0;
            maxPooledBufferObjects = 0;
            maxActiveBufferObjects = 0;
            maxActiveRtpProcessors = 0;
        }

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

    inline void to_json(Json& j, const TuningSettings& p)
    {
        j = Json{{"maxPooledRtpMb", p.maxPooledRtpMb},
                 {"maxPooledRtpObjects", p.maxPooledRtpObjects},
                 {"maxActiveRtpObjects", p.maxActiveRtpObjects},
                 {"maxPooledBlobMb", p.maxPooledBlobMb},
                 {"maxPooledBlobObjects", p.maxPooledBlobObjects},
                 {"maxActiveBlobObjects", p.maxActiveBlobObjects},
                 {"maxPooledBufferMb", p.maxPooledBufferMb},
                 {"maxPooledBufferObjects", p.maxPooledBufferObjects},
                 {"maxActiveBufferObjects", p.maxActiveBufferObjects},
                 {"maxActiveRtpProcessors", p.maxActiveRtpProcessors}};
    }

    inline void from_json(const Json& j, TuningSettings& p)
    {
        p.clear();
        getOptional("maxPooledRtpMb", p.maxPooledRtpMb, j, 0u);
        getOptional("maxPooledRtpObjects", p.maxPooledRtpObjects, j, 0u);
        getOptional("maxActiveRtpObjects", p.maxActiveRtpObjects, j, 0u);
        getOptional("maxPooledBlobMb", p.maxPooledBlobMb, j, 0u);
        getOptional("maxPooledBlobObjects", p.maxPooledBlobObjects, j, 0u);
        getOptional("maxActiveBlobObjects", p.maxActiveBlobObjects, j, 0u);
        getOptional("maxPooledBufferMb", p.maxPooledBufferMb, j, 0u);
        getOptional("maxPooledBufferObjects", p.maxPooledBufferObjects, j, 0u);
        getOptional("maxActiveBufferObjects", p.maxActiveBufferObjects, j, 0u);
        getOptional("maxActiveRtpProcessors", p.maxActiveRtpProcessors, j, 0u);
    }
}
