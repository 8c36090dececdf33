#pragma once

// The semaphore service's configuration file. Only ever read; certStorePasswordHex is a
// secret and must never be logged or printed.

#include "configuration/policy/EnginePolicy.h"
#include "configuration/policy/TuningSettings.h"
#include "configuration/policy/WatchdogSettings.h"
#include "configuration/service/FipsCryptoSettings.h"
#include "configuration/service/KivNode.h"

namespace ConfigurationObjects
{
    class TavricSemServerStatusReportConfiguration : public ConfigurationObjectBase
    {
    public:
        TavricSemServerStatusReportConfiguration();

        void clear();

        std::string fileName;
        int32_t intervalSecs;
        bool enabled;
        std::string runCmd; // "${fn}" stands for the report's file name
        bool includeGroupDetail;
    };

    void from_json(const Json& j, TavricSemServerStatusReportConfiguration& p);

    // Settings of the TCP health-check listener; port 0 means no listener.
    class ExternalHealthCheckResponder : public ConfigurationObjectBase
    {
    public:
        ExternalHealthCheckResponder();

        void clear();

        int32_t listenPort;
        bool immediateClose;
    };

    void from_json(const Json& j, ExternalHealthCheckResponder& p);

    class TavricSemServerInternals : public ConfigurationObjectBase
    {
    public:
        TavricSemServerInternals();

        void clear();

        WatchdogSettings watchdog; // of the service's main queue
        int32_t housekeeperIntervalMs;
        TuningSettings tuning;
    };

    void from_json(const Json& j, TavricSemServerInternals& p);

    class TavricSemServerConfiguration : public ConfigurationObjectBase
    {
    public:
        static constexpr const char* DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME = "zqv.9a164fa.${id}";

        TavricSemServerConfiguration();

        void clear();

        // The compact policy text the service hands to the engine: data side only, so audio,
        // hardware audio and timelines off and an in-memory database. False, with the
        // offending field named, when the policy cannot be written.
        bool engineHandOverText(std::string& text, std::string& failedField) const;

        std::string id;
        int32_t serviceConfigurationFileCheckSecs;
        std::string groupsConfigurationFileName;
        std::string groupsConfigurationFileCommand;
        int32_t groupsConfigurationFileCheckSecs;
        TavricSemServerStatusReportConfiguration statusReport;
        ExternalHealthCheckResponder externalHealthCheckResponder;
        TavricSemServerInternals internals;
        std::string certStoreFileName;
        std::string certStorePasswordHex;
        EnginePolicy enginePolicy;
        std::string configurationCheckSignalName;
        FipsCryptoSettings fipsCrypto;
        KivNode kiv;
        int32_t maxQueueLen;
        int32_t minQueuingMs;
        int32_t maxQueuingMs;
        int32_t minPriority;
        int32_t maxPriority;
    };

    // Raises when `enginePolicy` is missing or null: the policy is the one required part of
    // the file. Any other non-object policy value reads as the defaults.
    void from_json(const Json& j, TavricSemServerConfiguration& p);

    // Reads a whole configuration file's text. False for unusable text or a missing policy;
    // `error` then says why without quoting the text (it may hold secrets).
    bool readServiceConfiguration(const char* text, TavricSemServerConfiguration& out, std::string& error);
}
