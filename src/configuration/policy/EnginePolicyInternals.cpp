/*
 * Supplies defaults and JSON conversion for the engine's internal timings, for the pacing of API
 * calls and for the periodic status report. Pacing is nested three deep: EnginePolicyInternals
 * holds ApiCallPacingSettings, which holds three lanes of one class. Each from_json resets its
 * object before it reads, so the result depends on the text alone and not on what the object held
 * before. Numbers are taken as they come, and the code that uses them has to cope with zero and
 * negative ones.
 */
#include "configuration/policy/EnginePolicyInternals.h"

namespace ConfigurationObjects
{
    ApiCallPacingLaneSettings::ApiCallPacingLaneSettings() { clear(); }

    void ApiCallPacingLaneSettings::clear()
    {
        // Unpaced is the default, so a lane starts to hold calls back only when a text gives it an
        // interval above 0. The depth of 512 equals what the pacer takes for 0, which makes a
        // missing maxQueueDepth and an explicit 0 behave alike there.
        intervalMs = 0;
        maxQueueDepth = 512;
    }

    void to_json(Json& j, const ApiCallPacingLaneSettings& p)
    {
        j = Json{{"intervalMs", p.intervalMs}, {"maxQueueDepth", p.maxQueueDepth}};
    }

    void from_json(const Json& j, ApiCallPacingLaneSettings& p)
    {
        p.clear();
        getOptional("intervalMs", p.intervalMs, j, 0);
        // The u suffix gives the default the unsigned type of the uint32_t field; the interval is
        // signed and takes a plain 0.
        getOptional("maxQueueDepth", p.maxQueueDepth, j, 512u);
    }

    ApiCallPacingSettings::ApiCallPacingSettings() { clear(); }

    void ApiCallPacingSettings::clear()
    {
        topology.clear();
        transmission.clear();
        configuration.clear();
    }

    void to_json(Json& j, const ApiCallPacingSettings& p)
    {
        j = Json{{"topology", p.topology}, {"transmission", p.transmission}, {"configuration", p.configuration}};
    }

    void from_json(const Json& j, ApiCallPacingSettings& p)
    {
        // Lanes are independent of each other: {"transmission": {"intervalMs": 20}} paces that
        // lane at 20 ms with a depth of 512, while topology and configuration stay unpaced.
        p.clear();
        getOptional("topology", p.topology, j);
        getOptional("transmission", p.transmission, j);
        getOptional("configuration", p.configuration, j);
    }

    EnginePolicyInternals::EnginePolicyInternals() { clear(); }

    void EnginePolicyInternals::clear()
    {
        watchdog.clear();
        // Units change from field to field and only the name's suffix tells them apart: 1000 here
        // is one second, while the 30 in maxTxSecs is half a minute.
        housekeeperIntervalMs = 1000;
        maxTxSecs = 30;
        // This 0, like the other zeros below, is stored and written out as 0. The engine puts its
        // own figure in place when it applies the value, so the text of a policy does not show the
        // limit in effect.
        maxRxSecs = 0;
        logTaskQueueStatsIntervalMs = 0;
        enableLazySpeakerClosure = false;
        uriStreamingIntervalMs = 60;
        nhClusterStrategy = NexhubCluster::csRoundRobin;
        nhClusterRolloverSecs = 10;
        rtpExpirationCheckIntervalMs = 250;
        nhConnectionTimeoutSecs = 0;
        nhTransactionTimeoutMs = 0;
        stickyTidHangSecs = 10;
        delayedMicrophoneClosureSecs = 15;
        tuning.clear();
        apiCallPacing.clear();
    }

    void to_json(Json& j, const EnginePolicyInternals& p)
    {
        // Entries are listed in a different order from clear() and from_json, which does no harm
        // because values are looked up by key. What must match is the spelling of each key.
        j = Json{{"watchdog", p.watchdog},
                 {"housekeeperIntervalMs", p.housekeeperIntervalMs},
                 {"logTaskQueueStatsIntervalMs", p.logTaskQueueStatsIntervalMs},
                 {"maxTxSecs", p.maxTxSecs},
                 {"maxRxSecs", p.maxRxSecs},
                 {"enableLazySpeakerClosure", p.enableLazySpeakerClosure},
                 {"nhClusterStrategy", enumValue(p.nhClusterStrategy)},
                 {"nhClusterRolloverSecs", p.nhClusterRolloverSecs},
                 {"rtpExpirationCheckIntervalMs", p.rtpExpirationCheckIntervalMs},
                 {"nhConnectionTimeoutSecs", p.nhConnectionTimeoutSecs},
                 {"nhTransactionTimeoutMs", p.nhTransactionTimeoutMs},
                 {"stickyTidHangSecs", p.stickyTidHangSecs},
                 {"uriStreamingIntervalMs", p.uriStreamingIntervalMs},
                 {"delayedMicrophoneClosureSecs", p.delayedMicrophoneClosureSecs},
                 {"tuning", p.tuning},
                 {"apiCallPacing", p.apiCallPacing}};
    }

    void from_json(const Json& j, EnginePolicyInternals& p)
    {
        // If reading stops at a bad value, the fields after it keep the defaults set here. Without
        // this call they would keep whatever an earlier text had put there.
        p.clear();
        getOptional("watchdog", p.watchdog, j);
        getOptional("housekeeperIntervalMs", p.housekeeperIntervalMs, j, 1000);
        getOptional("logTaskQueueStatsIntervalMs", p.logTaskQueueStatsIntervalMs, j, 0);
        getOptional("maxTxSecs", p.maxTxSecs, j, 30);
        getOptional("maxRxSecs", p.maxRxSecs, j, 0);
        getOptional("enableLazySpeakerClosure", p.enableLazySpeakerClosure, j, false);
        getOptional("nhClusterStrategy", p.nhClusterStrategy, j, NexhubCluster::csRoundRobin);
        getOptional("nhClusterRolloverSecs", p.nhClusterRolloverSecs, j, 10);
        getOptional("rtpExpirationCheckIntervalMs", p.rtpExpirationCheckIntervalMs, j, 250);
        getOptional("nhConnectionTimeoutSecs", p.nhConnectionTimeoutSecs, j, 0);
        getOptional("nhTransactionTimeoutMs", p.nhTransactionTimeoutMs, j, 0);
        getOptional("stickyTidHangSecs", p.stickyTidHangSecs, j, 10);
        getOptional("uriStreamingIntervalMs", p.uriStreamingIntervalMs, j, 60);
        getOptional("delayedMicrophoneClosureSecs", p.delayedMicrophoneClosureSecs, j, 15);
        getOptional("tuning", p.tuning, j);
        getOptional("apiCallPacing", p.apiCallPacing, j);
    }

    EngineStatusReportConfiguration::EngineStatusReportConfiguration() { clear(); }

    void EngineStatusReportConfiguration::clear()
    {
        fileName.clear();
        // The interval is preset although reports are off, so a text needs no intervalSecs to get
        // one report a minute once enabled is true.
        intervalSecs = 60;
        enabled = false;
        runCmd.clear();
        includeMemoryDetail = false;
        includeTaskQueueDetail = false;
    }

    void to_json(Json& j, const EngineStatusReportConfiguration& p)
    {
        j = Json{{"fileName", p.fileName},
                 {"intervalSecs", p.intervalSecs},
                 {"enabled", p.enabled},
                 {"includeMemoryDetail", p.includeMemoryDetail},
                 {"includeTaskQueueDetail", p.includeTaskQueueDetail},
                 {"runCmd", p.runCmd}};
    }

    void from_json(const Json& j, EngineStatusReportConfiguration& p)
    {
        p.clear();
        // The two strings pass no default; clear() has just emptied them.
        getOptional("fileName", p.fileName, j);
        getOptional("intervalSecs", p.intervalSecs, j, 60);
        getOptional("enabled", p.enabled, j, false);
        // The command is kept as written, with "${fn}" left in place, so writing the policy out
        // again gives the same text and a later change of fileName still takes effect.
        getOptional("runCmd", p.runCmd, j);
        getOptional("includeMemoryDetail", p.includeMemoryDetail, j, false);
        getOptional("includeTaskQueueDetail", p.includeTaskQueueDetail, j, false);
    }
}
