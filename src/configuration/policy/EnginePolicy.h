#pragma once

#include "configuration/policy/DiscoveryConfiguration.h"
#include "configuration/policy/EnginePolicyAudio.h"
#include "configuration/policy/EnginePolicyInternals.h"
#include "configuration/policy/EnginePolicyNetworking.h"
#include "configuration/policy/EnginePolicySecurity.h"
#include "configuration/policy/EnginePolicyStorage.h"
#include "configuration/policy/ExternalModule.h"
#include "configuration/policy/RtpMapEntry.h"

namespace ConfigurationObjects
{
    // The one document that configures an engine instance. Each holder reads its own copy
    // from text; policies are compared by their serialize(-1) texts.
    class EnginePolicy : public ConfigurationObjectBase
    {
    public:
        EnginePolicy() { clear(); }

        void clear()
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

        // "{}" when a string is not valid UTF-8; hand-overs use trySerialize instead, because
        // "{}" reads back as an all-defaults policy.
        std::string serialize(int indent = -1) const { return serializeObject(*this, indent); }

        // False when the policy cannot be written; failedField then names the culprit
        // ("networking.defaultNic").
        bool trySerialize(int indent, std::string& out, std::string* failedField = nullptr) const;

        bool deserialize(const char* text) { return deserializeObject(*this, text); }

        std::string dataDirectory;
        EnginePolicySecurity security;
        EnginePolicyNetworking networking;
        EnginePolicyAudio audio;
        DiscoveryConfiguration discovery;
        EnginePolicyLogging logging;
        EnginePolicyInternals internals;
        EnginePolicyTimelines timelines;
        EnginePolicyDatabase database;
        EnginePolicyNamedAudioDevices namedAudioDevices;
        std::vector<ExternalModule> externalCodecs;
        std::vector<RtpMapEntry> rtpMap;
        EngineStatusReportConfiguration statusReport;
    };

    inline void to_json(Json& j, const EnginePolicy& p)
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

    // A section that fails part-way keeps what it read and the next section is read.
    inline void from_json(const Json& j, EnginePolicy& p)
    {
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
