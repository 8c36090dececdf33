#pragma once

#include "configuration/group/NexhubCluster.h"
#include "configuration/policy/TuningSettings.h"
#include "configuration/policy/WatchdogSettings.h"

namespace ConfigurationObjects
{
    // One lane of the API call pacer: an interval of 0 or less leaves it unpaced, a depth of 0
    // is taken as 512 by the pacer.
    class ApiCallPacingLaneSettings : public ConfigurationObjectBase
    {
    public:
        ApiCallPacingLaneSettings();

        void clear();

        void initForDocumenting() override { clear(); }

        int32_t intervalMs;
        uint32_t maxQueueDepth;
    };

    void to_json(Json& j, const ApiCallPacingLaneSettings& p);
    void from_json(const Json& j, ApiCallPacingLaneSettings& p);

    // The pacer numbers the lanes 1 (topology), 2 (transmission) and 3 (configuration).
    class ApiCallPacingSettings : public ConfigurationObjectBase
    {
    public:
        ApiCallPacingSettings();

        void clear();

        void initForDocumenting() override { clear(); }

        ApiCallPacingLaneSettings topology;
        ApiCallPacingLaneSettings transmission;
        ApiCallPacingLaneSettings configuration;
    };

    void to_json(Json& j, const ApiCallPacingSettings& p);
    void from_json(const Json& j, ApiCallPacingSettings& p);

    // The engine's internal timings and limits. Values of 0 or below 1 are replaced by the
    // engine where it applies them; nothing is range-checked here.
    class EnginePolicyInternals : public ConfigurationObjectBase
    {
    public:
        EnginePolicyInternals();

        void clear();

        WatchdogSettings watchdog;
        int32_t housekeeperIntervalMs;
        int32_t maxTxSecs;
        int32_t maxRxSecs;
        int32_t logTaskQueueStatsIntervalMs;
        bool enableLazySpeakerClosure;
        int32_t uriStreamingIntervalMs;
        NexhubCluster::ConnectionStrategy_t nhClusterStrategy;
        int32_t nhClusterRolloverSecs;
        int32_t rtpExpirationCheckIntervalMs;
        int32_t nhConnectionTimeoutSecs;
        int32_t nhTransactionTimeoutMs;
        int32_t stickyTidHangSecs;
        int32_t delayedMicrophoneClosureSecs;
        TuningSettings tuning;
        ApiCallPacingSettings apiCallPacing;
    };

    void to_json(Json& j, const EnginePolicyInternals& p);
    void from_json(const Json& j, EnginePolicyInternals& p);

    // The engine's periodic status report; "${fn}" in runCmd stands for fileName.
    class EngineStatusReportConfiguration : public ConfigurationObjectBase
    {
    public:
        EngineStatusReportConfiguration();

        void clear();

        std::string fileName;
        int32_t intervalSecs;
        bool enabled;
        std::string runCmd;
        bool includeMemoryDetail;
        bool includeTaskQueueDetail;
    };

    void to_json(Json& j, const EngineStatusReportConfiguration& p);
    void from_json(const Json& j, EngineStatusReportConfiguration& p);
}
