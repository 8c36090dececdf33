/*
 * Resets the engine's pool and processor limits to zero and converts them to and from JSON. The
 * RTP, blob and buffer pools each have three limits: pooled megabytes, pooled objects and active
 * objects. Inbound processors have only an active count. Zero is a request for the engine's own
 * choice, not a limit of nothing.
 */
#include "configuration/policy/TuningSettings.h"

namespace ConfigurationObjects
{
    TuningSettings::TuningSettings() { clear(); }

    void TuningSettings::clear()
    {
        // The unit differs from the timeline limits: 64 here means 67108864 bytes, while 64 there
        // means 64000000.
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

    void to_json(Json& j, const TuningSettings& p)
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

    void from_json(const Json& j, TuningSettings& p)
    {
        p.clear();
        // The unsigned literals match the uint32_t fields. A nonzero default would have to be set
        // in clear as well, which initForDocumenting also uses.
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
