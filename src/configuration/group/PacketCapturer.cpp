/*
 * Reads and writes the capture settings, with capture off and a cap of 10 unless the Json says
 * otherwise.
 */
#include "configuration/group/PacketCapturer.h"

namespace ConfigurationObjects
{
    PacketCapturer::PacketCapturer() { clear(); }

    void PacketCapturer::clear()
    {
        enabled = false;
        maxMb = 10;
        filePrefix.clear();
    }

    void to_json(Json& j, const PacketCapturer& p)
    {
        j = Json{{"enabled", p.enabled}, {"maxMb", p.maxMb}, {"filePrefix", p.filePrefix}};
    }

    void from_json(const Json& j, PacketCapturer& p)
    {
        // Clearing first keeps a reused record from holding on to an earlier filePrefix.
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("maxMb", p.maxMb, j, 10u);
        getOptional("filePrefix", p.filePrefix, j, EMPTY_STRING);
    }
}
