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
        EnginePolicy();

        void clear();

        // "{}" when a string is not valid UTF-8; hand-overs use trySerialize instead, because
        // "{}" reads back as an all-defaults policy.
        std::string serialize(int indent = -1) const;

        // False when the policy cannot be written; failedField then names the culprit
        // ("networking.defaultNic").
        bool trySerialize(int indent, std::string& out, std::string* failedField = nullptr) const;

        bool deserialize(const char* text);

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

    void to_json(Json& j, const EnginePolicy& p);

    // A section that fails part-way keeps what it read and the next section is read.
    void from_json(const Json& j, EnginePolicy& p);
}
