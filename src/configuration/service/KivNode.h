/*
 * Describes a node's settings as a tree of records held by value, with KivNode at the root, so no
 * section can be null and a section that was not configured simply holds its defaults. Each record
 * pairs clear, which sets the defaults, with a from_json that starts from them and takes over what
 * the JSON gives. Loading goes from readKiv to the node or directly to its state machine, and from
 * there down into the sections. The three command checks share one template and differ only in its
 * arguments.
 */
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
        // Has to call clear: the numbers below have no initialisers and would otherwise be
        // indeterminate in a new object.
        KivNetworking();

        void clear();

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
    void from_json(const Json& j, KivNetworking& p);

    class KivNodeResource : public ConfigurationObjectBase
    {
    public:
        KivNodeResource();

        void clear();

        std::string id;
        // -1 when the resource names none, so a written -1 and a missing key look the same.
        int32_t priority;
    };

    void from_json(const Json& j, KivNodeResource& p);

    // The token state machine; in the older form it is the whole `kiv` value.
    class KivConfiguration : public ConfigurationObjectBase
    {
    public:
        KivConfiguration();

        void clear();

        std::string id;
        bool favorUptime;
        KivNetworking networking;
        std::vector<KivNodeResource> resources;
        // Loading does not compare this with tokenEnd, so code that uses the pair as a range must
        // check the order itself.
        int32_t tokenStart;
        int32_t tokenEnd;
        int32_t intervalSecs;
        int32_t transitionSecsFactor;
        int32_t internalMultiplier;
        int32_t goingActiveRandomDelayMs;
        bool logCommandOutput;
    };

    // Elements that are not objects are skipped, and so are resources without an id.
    void readKivResources(const Json& j, std::vector<KivNodeResource>& resources);

    // Receives the value of the stateMachine key in the node form and the whole kiv value in the
    // older one.
    void from_json(const Json& j, KivConfiguration& p);

    // Command lines run on state changes.
    class KivNodeScripts : public ConfigurationObjectBase
    {
    public:
        void clear();

        // Empty when no command was given; the same holds for the other scripts below.
        std::string onIdle;
        std::string beforeGoingActive;
        std::string onGoingActive;
        std::string beforeActive;
        std::string onActive;
        std::string inDashboard;
        std::string onStatusReport;
    };

    void from_json(const Json& j, KivNodeScripts& p);

    class KivNodeLogging : public ConfigurationObjectBase
    {
    public:
        KivNodeLogging();

        void clear();

        int32_t level;
        bool dashboard;
        bool logCommandOutput;
        bool logResourceStates;
    };

    void from_json(const Json& j, KivNodeLogging& p);

    // The shape shared by the location poll, the election gate and the active health check;
    // only the health check reads the two extra keys.
    template <int32_t DefaultIntervalSecs, bool HasHealthKeys>
    class KivNodeCommandCheck : public ConfigurationObjectBase
    {
    public:
        KivNodeCommandCheck() { clear(); }

        // Sets the health check's two extra values in every variant, so they are defined even
        // where from_json does not read them.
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
        // Starts as true and is read in every variant, so the opposite behaviour has to be asked
        // for with an explicit false.
        bool failClosed;
    };

    // The default interval comes from the template argument: without an intervalSecs key the
    // location poll gets 10, the election gate 2 and the health check 5. Being a template, the
    // body has to stay in the header.
    template <int32_t DefaultIntervalSecs, bool HasHealthKeys>
    inline void from_json(const Json& j, KivNodeCommandCheck<DefaultIntervalSecs, HasHealthKeys>& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("runCmd", p.runCmd, j);
        getOptional("intervalSecs", p.intervalSecs, j, DefaultIntervalSecs);
        // Settled at compile time: a location poll whose JSON holds unhealthyGraceMs 100 ignores
        // it and keeps 5000.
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
        KivNodeCotSettings();

        void clear();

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
        // Separate from the interval inside locationPoll: the defaults are 30 here and 10 there.
        int32_t idleIntervalSecs;
        KivNodeCotLocationPollSettings locationPoll;
    };

    void from_json(const Json& j, KivNodeCotSettings& p);

    class KivNodePeriodic : public ConfigurationObjectBase
    {
    public:
        KivNodePeriodic();

        void clear();

        std::string id;
        int32_t intervalSecs;
        // May be empty after loading; unlike a resource without an id, a periodic without a
        // command is not rejected by its from_json.
        std::string command;
    };

    void from_json(const Json& j, KivNodePeriodic& p);

    class KivNodeStatusReportImmediateConfiguration : public ConfigurationObjectBase
    {
    public:
        KivNodeStatusReportImmediateConfiguration();

        void clear();

        bool enabled;
        int32_t minIntervalSecs;
        bool onStateChange;
        bool onOwnerChange;
    };

    void from_json(const Json& j, KivNodeStatusReportImmediateConfiguration& p);

    class KivNodeStatusReportConfiguration : public ConfigurationObjectBase
    {
    public:
        KivNodeStatusReportConfiguration();

        void clear();

        std::string fileName;
        int32_t intervalSecs;
        bool enabled;
        std::string runCmd;
        bool includeResourceDetail;
        // Carries its own enabled flag, so check that one as well as the report's.
        KivNodeStatusReportImmediateConfiguration immediate;
    };

    void from_json(const Json& j, KivNodeStatusReportConfiguration& p);

    class StatusUploadConfiguration : public ConfigurationObjectBase
    {
    public:
        StatusUploadConfiguration();

        void clear();

        std::string baseUrl;
        int32_t timeoutSecs;
        std::string apiKey;
        Tls tls;
    };

    void from_json(const Json& j, StatusUploadConfiguration& p);

    class KivNode : public ConfigurationObjectBase
    {
    public:
        // The values are the IP version numbers themselves, so 0 is not a valid member and clear
        // has to choose one; it takes ifIp4.
        enum IpFamilyType_t : uint32_t
        {
            ifIp4 = 4,
            ifIp6 = 6
        };

        KivNode();

        void clear();

        // Stored as written: neither clear nor from_json replaces the ${id} part, so whoever uses
        // the name must expect it.
        static constexpr const char* DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME = "zqv.7b392d1.${id}";

        FipsCryptoSettings fipsCrypto;
        WatchdogSettings watchdog;
        std::string id;
        std::string name;
        // Also filled from the domainName key when domainId is missing or empty, so users of the
        // node need to look only here.
        std::string domainId;
        IpFamilyType_t ipFamily;
        std::string multicastInterfaceName;
        // In the older form this is the only member filled from the JSON.
        KivConfiguration stateMachine;
        // Starts at 0, whereas a resource's own priority starts at -1; loading does not combine
        // the two.
        int32_t defaultPriority;
        // -1 when none is given, which lies outside the state machine's default token range of
        // 1000000 to 2000000.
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

    // Expects the node form. A value that may be a bare state machine has to go through readKiv,
    // which tells the two apart.
    void from_json(const Json& j, KivNode& p);

    // The `kiv` value decides its form: a node when it holds one of the node's own keys,
    // otherwise the older form, a bare state machine. Anything but an object leaves defaults.
    void readKiv(const Json& kiv, KivNode& node);
}
