/*
 * Turns the JSON text of the service's configuration file into objects and derives from them the
 * policy text for the engine. readServiceConfiguration refuses unusable text step by step, then
 * hands the parsed object to the from_json of the whole configuration, which clears its target and
 * reads it member by member. Problems found during that read travel as exceptions and become the
 * caller's error string. The default numbers stand both in the clear() methods and in the
 * from_json functions, so a default must be changed in both places to stay the same for built and
 * for read objects.
 */
#include "configuration/service/TavricSemServerConfiguration.h"

#include "configuration/base/JsonTextSafety.h"

namespace ConfigurationObjects
{
    // `out` is assigned in the last step only, so a caller that gets false still has its former
    // configuration. `error` is written on failure alone and keeps its old content on success.
    bool readServiceConfiguration(const char* text, TavricSemServerConfiguration& out, std::string& error)
    {
        if (text == nullptr || text[0] == '\0')
        {
            error = "empty configuration";
            return false;
        }
        Json parsed;
        try
        {
            parsed = parseJson(text);
        }
        catch (...)
        {
            // The exception's own text is dropped because an nlohmann parse error quotes the
            // characters it read last, and those may belong to a secret.
            error = "not JSON (" + describeUnparsableJson(text) + ")";
            return false;
        }
        // Text such as `[]` or `12` is valid JSON and gets this far. Without this test it would be
        // reported as a missing enginePolicy, since contains() is false for anything but an
        // object.
        if (!parsed.is_object())
        {
            error = "not a JSON object";
            return false;
        }
        // contains() has to come first, because at() throws on an absent key. from_json refuses
        // both cases too, but here they get one plain message.
        if (!parsed.contains("enginePolicy") || parsed.at("enginePolicy").is_null())
        {
            error = "enginePolicy is missing";
            return false;
        }
        try
        {
            // from_json clears its target and may throw halfway through, so it works on a local
            // object and a half-read one never reaches `out`.
            TavricSemServerConfiguration read;
            from_json(parsed, read);
            out = read;
            return true;
        }
        catch (const std::exception& e)
        {
            // The JSON library's exceptions and the invalid_argument thrown for a null policy both
            // derive from std::exception, so both end here.
            error = e.what();
            return false;
        }
    }

    // The number and bool members have no initializers in the class; this clear() gives them their
    // first values.
    TavricSemServerStatusReportConfiguration::TavricSemServerStatusReportConfiguration() { clear(); }

    void TavricSemServerStatusReportConfiguration::clear()
    {
        fileName.clear();
        intervalSecs = 60;
        enabled = false;
        runCmd.clear();
        includeGroupDetail = false;
    }

    void from_json(const Json& j, TavricSemServerStatusReportConfiguration& p)
    {
        p.clear();
        getOptional("fileName", p.fileName, j);
        getOptional("intervalSecs", p.intervalSecs, j, 60);
        getOptional("enabled", p.enabled, j, false);
        getOptional("runCmd", p.runCmd, j);
        getOptional("includeGroupDetail", p.includeGroupDetail, j, false);
    }

    ExternalHealthCheckResponder::ExternalHealthCheckResponder() { clear(); }

    void ExternalHealthCheckResponder::clear()
    {
        listenPort = 0;
        immediateClose = true;
    }

    void from_json(const Json& j, ExternalHealthCheckResponder& p)
    {
        p.clear();
        getOptional("listenPort", p.listenPort, j, 0);
        getOptional("immediateClose", p.immediateClose, j, true);
    }

    TavricSemServerInternals::TavricSemServerInternals() { clear(); }

    void TavricSemServerInternals::clear()
    {
        watchdog.clear();
        housekeeperIntervalMs = 1000;
        tuning.clear();
    }

    void from_json(const Json& j, TavricSemServerInternals& p)
    {
        p.clear();
        getOptional("watchdog", p.watchdog, j);
        getOptional("housekeeperIntervalMs", p.housekeeperIntervalMs, j, 1000);
        getOptional("tuning", p.tuning, j);
    }

    TavricSemServerConfiguration::TavricSemServerConfiguration() { clear(); }

    void TavricSemServerConfiguration::clear()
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

    bool TavricSemServerConfiguration::engineHandOverText(std::string& text, std::string& failedField) const
    {
        // The switches are changed on a copy, so `enginePolicy` keeps what the file configured.
        EnginePolicy dataOnly = enginePolicy;
        dataOnly.audio.enabled = false;
        dataOnly.audio.hardwareEnabled = false;
        dataOnly.timelines.enabled = false;
        dataOnly.database.type = EnginePolicyDatabase::dbtFixedMemory;
        return dataOnly.trySerialize(-1, text, &failedField);
    }

    void from_json(const Json& j, TavricSemServerConfiguration& p)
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
        // at() throws when the key is absent, which keeps the policy required for callers that
        // come here without readServiceConfiguration.
        const Json& policy = j.at("enginePolicy");
        if (policy.is_null())
        {
            throw std::invalid_argument("enginePolicy is null");
        }
        from_json(policy, p.enginePolicy);
        // The default's `${id}` is stored as literal text; it is not replaced by `id` here.
        getOptional("configurationCheckSignalName", p.configurationCheckSignalName, j,
                    TavricSemServerConfiguration::DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME);
        getOptional("fipsCrypto", p.fipsCrypto, j);
        // An absent `kiv` keeps the state clear() gave it, while a null one does reach readKiv.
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
}
