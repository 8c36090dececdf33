/*
 * Sets the defaults of the node-management settings and fills them from JSON. The constructors
 * call clear, so a new object starts from the defaults, and each from_json calls clear before its
 * first read, so nothing from an earlier load survives. readKiv sits above these and decides
 * whether the JSON is a whole node or a bare state machine. Many defaults stand both in clear and
 * in a getOptional call; change the two together, except for the port, where they differ.
 */
#include "configuration/service/KivNode.h"

namespace ConfigurationObjects
{
    KivNetworking::KivNetworking() { clear(); }

    // The number members have no initialisers in the class, so the constructor relies on this for
    // defined values; a number member added there needs a line here too.
    void KivNetworking::clear()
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

    void from_json(const Json& j, KivNetworking& p)
    {
        p.clear();
        getOptional("address", p.address, j);
        getOptional("port", p.port, j, 8513);
        getOptional("ttl", p.ttl, j, 1);
        // No key name is passed, as the helper looks the key up itself; DEFAULT_TX_PRIORITY from
        // clear is already in place when it runs.
        getOptionalPriority(p.priority, j);
        getOptional("txOversend", p.txOversend, j, 0);
        getOptional("rxImpairment", p.rxImpairment, j);
        getOptional("txImpairment", p.txImpairment, j);
        getOptional("cryptoPassword", p.cryptoPassword, j, EMPTY_STRING);
        getOptional("maxUdpPayloadBytes", p.maxUdpPayloadBytes, j, 800);
    }

    KivNodeResource::KivNodeResource() { clear(); }

    void KivNodeResource::clear()
    {
        id.clear();
        priority = -1;
    }

    void from_json(const Json& j, KivNodeResource& p)
    {
        p.clear();
        getOptional("id", p.id, j);
        getOptional("priority", p.priority, j, -1);
    }

    KivConfiguration::KivConfiguration() { clear(); }

    void KivConfiguration::clear()
    {
        id.clear();
        favorUptime = false;
        networking.clear();
        resources.clear();
        // The two bounds are read one by one: a file that gives only tokenStart as 1500000 still
        // gets tokenEnd 2000000.
        tokenStart = 1000000;
        tokenEnd = 2000000;
        intervalSecs = 1;
        transitionSecsFactor = 3;
        internalMultiplier = 1;
        goingActiveRandomDelayMs = 500;
        logCommandOutput = false;
    }

    // Walks the array itself, so an entry that is not an object costs only that entry and not the
    // list. The target is emptied first, so a missing key or a value that is not an array leaves
    // an empty list. Kept entries stay in file order, and repeated ids are not merged.
    void readKivResources(const Json& j, std::vector<KivNodeResource>& resources)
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
        // For example, [{"id":"a"}, 7, {"priority":5}] yields one resource, a with priority -1:
        // the 7 is not an object and the last entry has no id.
        for (const auto& element : *it)
        {
            if (!element.is_object())
            {
                continue;
            }
            KivNodeResource resource;
            from_json(element, resource);
            // Since clear leaves the id empty, an entry with an empty id is dropped just like one
            // without the key.
            if (!resource.id.empty())
            {
                resources.push_back(std::move(resource));
            }
        }
    }

    void from_json(const Json& j, KivConfiguration& p)
    {
        p.clear();
        getOptional("id", p.id, j);
        getOptional("favorUptime", p.favorUptime, j, false);
        getOptional("networking", p.networking, j);
        // Takes the whole state machine object, not its resources value, because the helper looks
        // up that key itself.
        readKivResources(j, p.resources);
        getOptional("tokenStart", p.tokenStart, j, 1000000);
        getOptional("tokenEnd", p.tokenEnd, j, 2000000);
        getOptional("intervalSecs", p.intervalSecs, j, 1);
        getOptional("transitionSecsFactor", p.transitionSecsFactor, j, 3);
        getOptional("internalMultiplier", p.internalMultiplier, j, 1);
        getOptional("goingActiveRandomDelayMs", p.goingActiveRandomDelayMs, j, 500);
        getOptional("logCommandOutput", p.logCommandOutput, j, false);
    }

    // No constructor calls this: strings start out empty, so it matters only when an object is
    // reused.
    void KivNodeScripts::clear()
    {
        onIdle.clear();
        beforeGoingActive.clear();
        onGoingActive.clear();
        beforeActive.clear();
        onActive.clear();
        inDashboard.clear();
        onStatusReport.clear();
    }

    void from_json(const Json& j, KivNodeScripts& p)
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

    KivNodeLogging::KivNodeLogging() { clear(); }

    void KivNodeLogging::clear()
    {
        level = 3;
        dashboard = false;
        logCommandOutput = false;
        logResourceStates = false;
    }

    void from_json(const Json& j, KivNodeLogging& p)
    {
        p.clear();
        getOptional("level", p.level, j, 3);
        getOptional("dashboard", p.dashboard, j, false);
        getOptional("logCommandOutput", p.logCommandOutput, j, false);
        getOptional("logResourceStates", p.logResourceStates, j, false);
    }

    KivNodeCotSettings::KivNodeCotSettings() { clear(); }

    // The position and accuracy strings are reset to empty rather than to zero, which keeps a
    // value nobody gave apart from a real coordinate of 0.
    void KivNodeCotSettings::clear()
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

    void from_json(const Json& j, KivNodeCotSettings& p)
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

    KivNodePeriodic::KivNodePeriodic() { clear(); }

    void KivNodePeriodic::clear()
    {
        id.clear();
        intervalSecs = 1;
        command.clear();
    }

    void from_json(const Json& j, KivNodePeriodic& p)
    {
        p.clear();
        getOptional("id", p.id, j);
        getOptional("intervalSecs", p.intervalSecs, j, 1);
        getOptional("command", p.command, j);
    }

    KivNodeStatusReportImmediateConfiguration::KivNodeStatusReportImmediateConfiguration() { clear(); }

    void KivNodeStatusReportImmediateConfiguration::clear()
    {
        enabled = false;
        minIntervalSecs = 3;
        onStateChange = true;
        onOwnerChange = true;
    }

    // With only {"enabled":true} both change triggers are on and the minimum interval is 3
    // seconds, so a trigger that is not wanted must be set to false.
    void from_json(const Json& j, KivNodeStatusReportImmediateConfiguration& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("minIntervalSecs", p.minIntervalSecs, j, 3);
        getOptional("onStateChange", p.onStateChange, j, true);
        getOptional("onOwnerChange", p.onOwnerChange, j, true);
    }

    KivNodeStatusReportConfiguration::KivNodeStatusReportConfiguration() { clear(); }

    void KivNodeStatusReportConfiguration::clear()
    {
        fileName.clear();
        intervalSecs = 60;
        enabled = false;
        runCmd.clear();
        includeResourceDetail = false;
        immediate.clear();
    }

    // The report and its immediate part have separate switches: {"enabled":true} turns on the
    // first and leaves immediate.enabled false.
    void from_json(const Json& j, KivNodeStatusReportConfiguration& p)
    {
        p.clear();
        getOptional("fileName", p.fileName, j);
        getOptional("intervalSecs", p.intervalSecs, j, 60);
        getOptional("enabled", p.enabled, j, false);
        getOptional("runCmd", p.runCmd, j);
        getOptional("includeResourceDetail", p.includeResourceDetail, j, false);
        getOptional("immediate", p.immediate, j);
    }

    StatusUploadConfiguration::StatusUploadConfiguration() { clear(); }

    void StatusUploadConfiguration::clear()
    {
        baseUrl.clear();
        timeoutSecs = 3;
        apiKey.clear();
        tls.clear();
    }

    void from_json(const Json& j, StatusUploadConfiguration& p)
    {
        p.clear();
        getOptional("baseUrl", p.baseUrl, j);
        getOptional("timeoutSecs", p.timeoutSecs, j, 3);
        getOptional("apiKey", p.apiKey, j);
        getOptional("tls", p.tls, j);
    }

    KivNode::KivNode() { clear(); }

    // Must cover every member, because the older form read by readKiv fills only the state machine
    // and leaves the rest of the node as set here.
    void KivNode::clear()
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

    void from_json(const Json& j, KivNode& p)
    {
        p.clear();
        getOptional("fipsCrypto", p.fipsCrypto, j);
        getOptional("watchdog", p.watchdog, j);
        getOptional("id", p.id, j);
        getOptional("name", p.name, j);
        getOptional("domainId", p.domainId, j);
        // domainName is a second spelling, read only when domainId is missing or empty. If both
        // hold text, domainId wins; {"domainId":"","domainName":"x"} gives x.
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

    // Resets the node before looking at the value, so each way out leaves a fully defined node,
    // including the early return for a value that is not an object. The first matching key settles
    // the form, and the order of the keys therefore has no effect on the result.
    void readKiv(const Json& kiv, KivNode& node)
    {
        node.clear();
        if (!kiv.is_object())
        {
            return;
        }
        // These keys are read by the node and not by the state machine. A key known to both, such
        // as id, must not be added, or an older file holding it would be taken for a node.
        static constexpr const char* nodeKeys[] = {
            "stateMachine",          "cot", "scripts", "periodics", "electionGate", "activeHealthCheck", "statusReport",
            "multicastInterfaceName"};
        for (const char* key : nodeKeys)
        {
            // Presence alone counts, not the value: {"cot":null} is already read as a node.
            if (kiv.contains(key))
            {
                from_json(kiv, node);
                return;
            }
        }
        // Here {"id":"a","tokenStart":5} sets stateMachine.id to a and stateMachine.tokenStart to
        // 5, while the node's own id stays empty.
        from_json(kiv, node.stateMachine);
    }
}
