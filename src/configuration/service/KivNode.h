#pragma once

// Settings of a node-management component, carried with the service configuration. Nothing
// acts on them; cryptoPassword and apiKey are secrets and must never be logged.

#include "configuration/group/PacketCapturer.h"
#include "configuration/group/TransportImpairment.h"
#include "configuration/policy/Tls.h"
#include "configuration/policy/TuningSettings.h"
#include "configuration/policy/TxPriority.h"
#include "configuration/policy/WatchdogSettings.h"
#include "configuration/service/FipsCryptoSettings.h"

namespace ConfigurationObjects
{
    class KivNetworking : public ConfigurationObjectBase
    {
    public:
        KivNetworking() { clear(); }

        void clear()
        {
            address.clear();
            port = 0;
            ttl = 1;
            priority = DEFAULT_TX_PRIORITY;
            txOversend = 0;
            rxImpairment.clear();
            txImpairment.clear();
            cryptoPassword.clear();
            maxUdpPayloadBytes = 800;
        }

        std::string address;
        int32_t port;
        int32_t ttl;
        TxPriority_t priority;
        int32_t txOversend;
        TransportImpairment rxImpairment;
        TransportImpairment txImpairment;
        std::string cryptoPassword;
        int32_t maxUdpPayloadBytes;
    };

    // A present section without a port gives 8513; an absent one leaves 0.
    inline void from_json(const Json& j, KivNetworking& p)
    {
        p.clear();
        getOptional("address", p.address, j);
        getOptional("port", p.port, j, 8513);
        getOptional("ttl", p.ttl, j, 1);
        getOptionalPriority(p.priority, j);
        getOptional("txOversend", p.txOversend, j, 0);
        getOptional("rxImpairment", p.rxImpairment, j);
        getOptional("txImpairment", p.txImpairment, j);
        getOptional("cryptoPassword", p.cryptoPassword, j, EMPTY_STRING);
        getOptional("maxUdpPayloadBytes", p.maxUdpPayloadBytes, j, 800);
    }

    class KivNodeResource : public ConfigurationObjectBase
    {
    public:
        KivNodeResource() { clear(); }

        void clear()
        {
            id.clear();
            priority = -1;
        }

        std::string id;
        int32_t priority;
    };

    inline void from_json(const Json& j, KivNodeResource& p)
    {
        p.clear();
        getOptional("id", p.id, j);
        getOptional("priority", p.priority, j, -1);
    }

    // The token state machine; in the older form it is the whole `kiv` value.
    class KivConfiguration : public ConfigurationObjectBase
    {
    public:
        KivConfiguration() { clear(); }

        void clear()
        {
            id.clear();
            favorUptime = false;
            networking.clear();
            resources.clear();
            tokenStart = 1000000;
            tokenEnd = 2000000;
            intervalSecs = 1;
            transitionSecsFactor = 3;
            internalMultiplier = 1;
            goingActiveRandomDelayMs = 500;
            logCommandOutput = false;
        }

        std::string id;
        bool favorUptime;
        KivNetworking networking;
        std::vector<KivNodeResource> resources;
        int32_t tokenStart;
        int32_t tokenEnd;
        int32_t intervalSecs;
        int32_t transitionSecsFactor;
        int32_t internalMultiplier;
        int32_t goingActiveRandomDelayMs;
        bool logCommandOutput;
    };

    // Elements that are not objects are skipped, and so are resources without an id.
    inline void readKivResources(const Json& j, std::vector<KivNodeResource>& resources)
    {
        resources.clear();
        if (!j.is_object())
        {
            return;
        }
        const auto it = j.find("resources");
        if (it == j.end() || !it->is_array())
        {
            return;
        }
        for (const auto& element : *it)
        {
            if (!element.is_object())
            {
                continue;
            }
            KivNodeResource resource;
            from_json(element, resource);
            if (!resource.id.empty())
            {
                resources.push_back(std::move(resource));
            }
        }
    }

    inline void from_json(const Json& j, KivConfiguration& p)
    {
        p.clear();
        getOptional("id", p.id, j);
        getOptional("favorUptime", p.favorUptime, j, false);
        getOptional("networking", p.networking, j);
        readKivResources(j, p.resources);
        getOptional("tokenStart", p.tokenStart, j, 1000000);
        getOptional("tokenEnd", p.tokenEnd, j, 2000000);
        getOptional("intervalSecs", p.intervalSecs, j, 1);
        getOptional("transitionSecsFactor", p.transitionSecsFactor, j, 3);
        getOptional("internalMultiplier", p.internalMultiplier, j, 1);
        getOptional("goingActiveRandomDelayMs", p.goingActiveRandomDelayMs, j, 500);
        getOptional("logCommandOutput", p.logCommandOutput, j, false);
    }

    // Command lines run on state changes.
    class KivNodeScripts : public ConfigurationObjectBase
    {
    public:
        void clear()
        {
            onIdle.clear();
            beforeGoingActive.clear();
            onGoingActive.clear();
            beforeActive.clear();
            onActive.clear();
            inDashboard.clear();
            onStatusReport.clear();
        }

        std::string onIdle;
        std::string beforeGoingActive;
        std::string onGoingActive;
        std::string beforeActive;
        std::string onActive;
        std::string inDashboard;
        std::string onStatusReport;
    };

    inline void from_json(const Json& j, KivNodeScripts& p)
    {
        p.clear();
        getOptional("onIdle", p.onIdle, j);
        getOptional("beforeGoingActive", p.beforeGoingActive, j);
        getOptional("onGoingActive", p.onGoingActive, j);
        getOptional("beforeActive", p.beforeActive, j);
        getOptional("onActive", p.onActive, j);
        getOptional("inDashboard", p.inDashboard, j);
        getOptional("onStatusReport", p.onStatusReport, j);
    }

    class KivNodeLogging : public ConfigurationObjectBase
    {
    public:
        KivNodeLogging() { clear(); }

        void clear()
        {
            level = 3;
            dashboard = false;
            logCommandOutput = false;
            logResourceStates = false;
        }

        int32_t level;
        bool dashboard;
        bool logCommandOutput;
        bool logResourceStates;
    };

    inline void from_json(const Json& j, KivNodeLogging& p)
    {
        p.clear();
        getOptional("level", p.level, j, 3);
        getOptional("dashboard", p.dashboard, j, false);
        getOptional("logCommandOutput", p.logCommandOutput, j, false);
        getOptional("logResourceStates", p.logResourceStates, j, false);
    }

    // The shape shared by the location poll, the election gate and the active health check;
    // only the health check reads the two extra keys.
    template <int32_t DefaultIntervalSecs, bool HasHealthKeys>
    class KivNodeCommandCheck : public ConfigurationObjectBase
    {
    public:
        KivNodeCommandCheck() { clear(); }

        void clear()
        {
            enabled = false;
            runCmd.clear();
            intervalSecs = DefaultIntervalSecs;
            unhealthyGraceMs = 5000;
            releaseCooldownSecs = 30;
            failClosed = true;
        }

        bool enabled;
        std::string runCmd;
        int32_t intervalSecs;
        int32_t unhealthyGraceMs;    // health check only
        int32_t releaseCooldownSecs; // health check only
        bool failClosed;
    };

    template <int32_t DefaultIntervalSecs, bool HasHealthKeys>
    inline void from_json(const Json& j, KivNodeCommandCheck<DefaultIntervalSecs, HasHealthKeys>& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("runCmd", p.runCmd, j);
        getOptional("intervalSecs", p.intervalSecs, j, DefaultIntervalSecs);
        if constexpr (HasHealthKeys)
        {
            getOptional("unhealthyGraceMs", p.unhealthyGraceMs, j, 5000);
            getOptional("releaseCooldownSecs", p.releaseCooldownSecs, j, 30);
        }
        getOptional("failClosed", p.failClosed, j, true);
    }

    using KivNodeCotLocationPollSettings = KivNodeCommandCheck<10, false>;
    using KivNodeElectionGateSettings = KivNodeCommandCheck<2, false>;
    using KivNodeActiveHealthCheckSettings = KivNodeCommandCheck<5, true>;

    // Cursor-on-Target announcements; position and accuracy values are strings.
    class KivNodeCotSettings : public ConfigurationObjectBase
    {
    public:
        KivNodeCotSettings() { clear(); }

        void clear()
        {
            useCot = false;
            uid.clear();
            type.clear();
            how.clear();
            lat.clear();
            lon.clear();
            ce.clear();
            hae.clear();
            le.clear();
            callsign.clear();
            detailJson.clear();
            announceWhenIdle = false;
            idleIntervalSecs = 30;
            locationPoll.clear();
        }

        bool useCot;
        std::string uid;
        std::string type;
        std::string how;
        std::string lat;
        std::string lon;
        std::string ce;
        std::string hae;
        std::string le;
        std::string callsign;
        std::string detailJson;
        bool announceWhenIdle;
        int32_t idleIntervalSecs;
        KivNodeCotLocationPollSettings locationPoll;
    };

    inline void from_json(const Json& j, KivNodeCotSettings& p)
    {
        p.clear();
        getOptional("useCot", p.useCot, j, false);
        getOptional("uid", p.uid, j);
        getOptional("type", p.type, j);
        getOptional("how", p.how, j);
        getOptional("lat", p.lat, j);
        getOptional("lon", p.lon, j);
        getOptional("ce", p.ce, j);
        getOptional("hae", p.hae, j);
        getOptional("le", p.le, j);
        getOptional("callsign", p.callsign, j);
        getOptional("detailJson", p.detailJson, j);
        getOptional("announceWhenIdle", p.announceWhenIdle, j, false);
        getOptional("idleIntervalSecs", p.idleIntervalSecs, j, 30);
        getOptional("locationPoll", p.locationPoll, j);
    }

    class KivNodePeriodic : public ConfigurationObjectBase
    {
    public:
        KivNodePeriodic() { clear(); }

        void clear()
        {
            id.clear();
            intervalSecs = 1;
            command.clear();
        }

        std::string id;
        int32_t intervalSecs;
        std::string command;
    };

    inline void from_json(const Json& j, KivNodePeriodic& p)
    {
        p.clear();
        getOptional("id", p.id, j);
        getOptional("intervalSecs", p.intervalSecs, j, 1);
        getOptional("command", p.command, j);
    }

    class KivNodeStatusReportImmediateConfiguration : public ConfigurationObjectBase
    {
    public:
        KivNodeStatusReportImmediateConfiguration() { clear(); }

        void clear()
        {
            enabled = false;
            minIntervalSecs = 3;
            onStateChange = true;
            onOwnerChange = true;
        }

        bool enabled;
        int32_t minIntervalSecs;
        bool onStateChange;
        bool onOwnerChange;
    };

    inline void from_json(const Json& j, KivNodeStatusReportImmediateConfiguration& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("minIntervalSecs", p.minIntervalSecs, j, 3);
        getOptional("onStateChange", p.onStateChange, j, true);
        getOptional("onOwnerChange", p.onOwnerChange, j, true);
    }

    class KivNodeStatusReportConfiguration : public ConfigurationObjectBase
    {
    public:
        KivNodeStatusReportConfiguration() { clear(); }

        void clear()
        {
            fileName.clear();
            intervalSecs = 60;
            enabled = false;
            runCmd.clear();
            includeResourceDetail = false;
            immediate.clear();
        }

        std::string fileName;
        int32_t intervalSecs;
        bool enabled;
        std::string runCmd;
        bool includeResourceDetail;
        KivNodeStatusReportImmediateConfiguration immediate;
    };

    inline void from_json(const Json& j, KivNodeStatusReportConfiguration& p)
    {
        p.clear();
        getOptional("fileName", p.fileName, j);
        getOptional("intervalSecs", p.intervalSecs, j, 60);
        getOptional("enabled", p.enabled, j, false);
        getOptional("runCmd", p.runCmd, j);
        getOptional("includeResourceDetail", p.includeResourceDetail, j, false);
        getOptional("immediate", p.immediate, j);
    }

    class StatusUploadConfiguration : public ConfigurationObjectBase
    {
    public:
        StatusUploadConfiguration() { clear(); }

        void clear()
        {
            baseUrl.clear();
            timeoutSecs = 3;
            apiKey.clear();
            tls.clear();
        }

        std::string baseUrl;
        int32_t timeoutSecs;
        std::string apiKey;
        Tls tls;
    };

    inline void from_json(const Json& j, StatusUploadConfiguration& p)
    {
        p.clear();
        getOptional("baseUrl", p.baseUrl, j);
        getOptional("timeoutSecs", p.timeoutSecs, j, 3);
        getOptional("apiKey", p.apiKey, j);
        getOptional("tls", p.tls, j);
    }

    class KivNode : public ConfigurationObjectBase
    {
    public:
        enum IpFamilyType_t : uint32_t
        {
            ifIp4 = 4,
            ifIp6 = 6
        };

        KivNode() { clear(); }

        void clear()
        {
            fipsCrypto.clear();
            watchdog.clear();
            id.clear();
            name.clear();
            domainId.clear();
            ipFamily = ifIp4;
            multicastInterfaceName.clear();
            stateMachine.clear();
            defaultPriority = 0;
            fixedToken = -1;
            dashboardToken = false;
            scripts.clear();
            logging.clear();
            cot.clear();
            periodics.clear();
            electionGate.clear();
            activeHealthCheck.clear();
            statusReport.clear();
            statusUpload.clear();
            configurationCheckSignalName = DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME;
            rxCapture.clear();
            txCapture.clear();
            tuning.clear();
        }

        static constexpr const char* DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME = "zqv.7b392d1.${id}";

        FipsCryptoSettings fipsCrypto;
        WatchdogSettings watchdog;
        std::string id;
        std::string name;
        std::string domainId;
        IpFamilyType_t ipFamily;
        std::string multicastInterfaceName;
        KivConfiguration stateMachine;
        int32_t defaultPriority;
        int32_t fixedToken;
        bool dashboardToken;
        KivNodeScripts scripts;
        KivNodeLogging logging;
        KivNodeCotSettings cot;
        std::vector<KivNodePeriodic> periodics;
        KivNodeElectionGateSettings electionGate;
        KivNodeActiveHealthCheckSettings activeHealthCheck;
        KivNodeStatusReportConfiguration statusReport;
        StatusUploadConfiguration statusUpload;
        std::string configurationCheckSignalName;
        PacketCapturer rxCapture;
        PacketCapturer txCapture;
        TuningSettings tuning;
    };

    inline void from_json(const Json& j, KivNode& p)
    {
        p.clear();
        getOptional("fipsCrypto", p.fipsCrypto, j);
        getOptional("watchdog", p.watchdog, j);
        getOptional("id", p.id, j);
        getOptional("name", p.name, j);
        getOptional("domainId", p.domainId, j);
        if (p.domainId.empty())
        {
            getOptional("domainName", p.domainId, j);
        }
        getOptional("multicastInterfaceName", p.multicastInterfaceName, j);
        getOptional("stateMachine", p.stateMachine, j);
        getOptional("defaultPriority", p.defaultPriority, j, 0);
        getOptional("fixedToken", p.fixedToken, j, -1);
        getOptional("dashboardToken", p.dashboardToken, j, false);
        getOptional("scripts", p.scripts, j);
        getOptional("logging", p.logging, j);
        getOptional("cot", p.cot, j);
        getOptional("periodics", p.periodics, j);
        getOptional("electionGate", p.electionGate, j);
        getOptional("activeHealthCheck", p.activeHealthCheck, j);
        getOptional("statusReport", p.statusReport, j);
        getOptional("statusUpload", p.statusUpload, j);
        getOptional("configurationCheckSignalName", p.configurationCheckSignalName, j,
                    KivNode::DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME);
        getOptional("rxCapture", p.rxCapture, j);
        getOptional("txCapture", p.txCapture, j);
        getOptional("tuning", p.tuning, j);
        getOptional("ipFamily", p.ipFamily, j, KivNode::ifIp4);
    }

    // The `kiv` value decides its form: a node when it holds one of the node's own keys,
    // otherwise the older form, a bare state machine. Anything but an object leaves defaults.
    inline void readKiv(const Json& kiv, KivNode& node)
    {
        node.clear();
        if (!kiv.is_object())
        {
            return;
        }
        static constexpr const char* nodeKeys[] = {
            "stateMachine",          "cot", "scripts", "periodics", "electionGate", "activeHealthCheck", "statusReport",
            "multicastInterfaceName"};
        for (const char* key : nodeKeys)
        {
            if (kiv.contains(key))
            {
                from_json(kiv, node);
                return;
            }
        }
        from_json(kiv, node.stateMachine);
    }
}
