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
        TavricSemServerStatusReportConfiguration() { clear(); }

        void clear()
        {
            fileName.clear();
            intervalSecs = 60;
            enabled = false;
            runCmd.clear();
            includeGroupDetail = false;
        }

        std::string fileName;
        int32_t intervalSecs;
        bool enabled;
        std::string runCmd; // "${fn}" stands for the report's file name
        bool includeGroupDetail;
    };

    inline void from_json(const Json& j, TavricSemServerStatusReportConfiguration& p)
    {
        p.clear();
        getOptional("fileName", p.fileName, j);
        getOptional("intervalSecs", p.intervalSecs, j, 60);
        getOptional("enabled", p.enabled, j, false);
        getOptional("runCmd", p.runCmd, j);
        getOptional("includeGroupDetail", p.includeGroupDetail, j, false);
    }

    // Settings of the TCP health-check listener; port 0 means no listener.
    class ExternalHealthCheckResponder : public ConfigurationObjectBase
    {
    public:
        ExternalHealthCheckResponder() { clear(); }

        void clear()
        {
            listenPort = 0;
            immediateClose = true;
        }

        int32_t listenPort;
        bool immediateClose;
    };

    inline void from_json(const Json& j, ExternalHealthCheckResponder& p)
    {
        p.clear();
        getOptional("listenPort", p.listenPort, j, 0);
        getOptional("immediateClose", p.immediateClose, j, true);
    }

    class TavricSemServerInternals : public ConfigurationObjectBase
    {
    public:
        TavricSemServerInternals() { clear(); }

        void clear()
        {
            watchdog.clear();
            housekeeperIntervalMs = 1000;
            tuning.clear();
        }

        WatchdogSettings watchdog; // of the service's main queue
        int32_t housekeeperIntervalMs;
        TuningSettings tuning;
    };

    inline void from_json(const Json& j, TavricSemServerInternals& p)
    {
        p.clear();
        getOptional("watchdog", p.watchdog, j);
        getOptional("housekeeperIntervalMs", p.housekeeperIntervalMs, j, 1000);
        getOptional("tuning", p.tuning, j);
    }

    class TavricSemServerConfiguration : public ConfigurationObjectBase
    {
    public:
        static constexpr const char* DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME = "zqv.9a164fa.${id}";

        TavricSemServerConfiguration() { clear(); }

        void clear()
        {
            id.clear();
            serviceConfigurationFileCheckSecs = 60;
            groupsConfigurationFileName.clear();
            groupsConfigurationFileCommand.clear();
            groupsConfigurationFileCheckSecs = 60;
            statusReport.clear();
            externalHealthCheckResponder.clear();
            internals.clear();
            certStoreFileName.clear();
            certStorePasswordHex.clear();
            enginePolicy.clear();
            configurationCheckSignalName = DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME;
            fipsCrypto.clear();
            kiv.clear();
            maxQueueLen = 64;
            minQueuingMs = 0;
            maxQueuingMs = 15000;
            minPriority = 0;
            maxPriority = 255;
        }

        // The compact policy text the service hands to the engine: data side only, so audio,
        // hardware audio and timelines off and an in-memory database. False, with the
        // offending field named, when the policy cannot be written.
        bool engineHandOverText(std::string& text, std::string& failedField) const
        {
            EnginePolicy dataOnly = enginePolicy;
            dataOnly.audio.enabled = false;
            dataOnly.audio.hardwareEnabled = false;
            dataOnly.timelines.enabled = false;
            dataOnly.database.type = EnginePolicyDatabase::dbtFixedMemory;
            return dataOnly.trySerialize(-1, text, &failedField);
        }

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
    inline void from_json(const Json& j, TavricSemServerConfiguration& p)
    {
        p.clear();
        getOptional("id", p.id, j);
        getOptional("serviceConfigurationFileCheckSecs", p.serviceConfigurationFileCheckSecs, j, 60);
        getOptional("groupsConfigurationFileName", p.groupsConfigurationFileName, j);
        getOptional("groupsConfigurationFileCommand", p.groupsConfigurationFileCommand, j);
        getOptional("groupsConfigurationFileCheckSecs", p.groupsConfigurationFileCheckSecs, j, 60);
        getOptional("statusReport", p.statusReport, j);
        getOptional("externalHealthCheckResponder", p.externalHealthCheckResponder, j);
        getOptional("internals", p.internals, j);
        getOptional("certStoreFileName", p.certStoreFileName, j);
        getOptional("certStorePasswordHex", p.certStorePasswordHex, j);
        const Json& policy = j.at("enginePolicy");
        if (policy.is_null())
        {
            throw std::invalid_argument("enginePolicy is null");
        }
        from_json(policy, p.enginePolicy);
        getOptional("configurationCheckSignalName", p.configurationCheckSignalName, j,
                    TavricSemServerConfiguration::DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME);
        getOptional("fipsCrypto", p.fipsCrypto, j);
        if (j.contains("kiv"))
        {
            readKiv(j.at("kiv"), p.kiv);
        }
        getOptional("maxQueueLen", p.maxQueueLen, j, 64);
        getOptional("minQueuingMs", p.minQueuingMs, j, 0);
        getOptional("maxQueuingMs", p.maxQueuingMs, j, 15000);
        getOptional("minPriority", p.minPriority, j, 0);
        getOptional("maxPriority", p.maxPriority, j, 255);
    }

    // Reads a whole configuration file's text. False for unusable text or a missing policy;
    // `error` then says why without quoting the text (it may hold secrets).
    bool readServiceConfiguration(const char* text, TavricSemServerConfiguration& out, std::string& error);
}
