/*
 * Turns the whole engine policy into JSON text and back, section by section. Writing goes through
 * to_json, which puts each section's own JSON under a fixed key; reading goes through from_json,
 * which resets the policy and then looks up the same keys. The key names are thus the contract
 * between both directions. Because policies are compared by their text, a field left out of
 * to_json would not count as a difference.
 */
#include "configuration/policy/EnginePolicy.h"

#include "configuration/base/JsonTextSafety.h"

namespace ConfigurationObjects
{
    bool EnginePolicy::trySerialize(int indent, std::string& out, std::string* failedField) const
    {
        if (trySerializeObject(*this, indent, out))
        {
            return true;
        }
        // A success leaves failedField as it was, so its content means something only after a
        // false return.
        if (failedField != nullptr)
        {
            try
            {
                // The tree is built again because trySerializeObject reports no more than success
                // or failure. With a broken UTF-8 sequence in the default NIC, for example, the
                // search yields "networking.defaultNic".
                Json j;
                to_json(j, *this);
                *failedField = findInvalidUtf8Field(j);
            }
            catch (...)
            {
                // Finding the name is best effort: an exception from the search ends here with an
                // empty name, and the caller still gets false.
                failedField->clear();
            }
        }
        return false;
    }

    EnginePolicy::EnginePolicy() { clear(); }

    void EnginePolicy::clear()
    {
        dataDirectory.clear();
        security.clear();
        networking.clear();
        audio.clear();
        discovery.clear();
        logging.clear();
        internals.clear();
        timelines.clear();
        database.clear();
        namedAudioDevices.clear();
        externalCodecs.clear();
        rtpMap.clear();
        statusReport.clear();
    }

    std::string EnginePolicy::serialize(int indent) const { return serializeObject(*this, indent); }

    bool EnginePolicy::deserialize(const char* text) { return deserializeObject(*this, text); }

    void to_json(Json& j, const EnginePolicy& p)
    {
        j = Json{{"dataDirectory", p.dataDirectory},
                 {"security", p.security},
                 {"networking", p.networking},
                 {"audio", p.audio},
                 {"discovery", p.discovery},
                 {"logging", p.logging},
                 {"internals", p.internals},
                 {"timelines", p.timelines},
                 {"database", p.database},
                 {"namedAudioDevices", p.namedAudioDevices},
                 {"externalCodecs", p.externalCodecs},
                 {"rtpMap", p.rtpMap},
                 {"statusReport", p.statusReport}};
    }

    void from_json(const Json& j, EnginePolicy& p)
    {
        // Resetting first means that whatever a failing section did not reach holds defaults, not
        // values of an earlier read.
        p.clear();
        getOptional("dataDirectory", p.dataDirectory, j);
        getOptional("security", p.security, j);
        getOptional("networking", p.networking, j);
        getOptional("audio", p.audio, j);
        getOptional("discovery", p.discovery, j);
        getOptional("logging", p.logging, j);
        getOptional("internals", p.internals, j);
        getOptional("timelines", p.timelines, j);
        getOptional("database", p.database, j);
        getOptional("namedAudioDevices", p.namedAudioDevices, j);
        getOptional("externalCodecs", p.externalCodecs, j);
        getOptional("rtpMap", p.rtpMap, j);
        getOptional("statusReport", p.statusReport, j);
    }
}
