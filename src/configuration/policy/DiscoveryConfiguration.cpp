/*
 * Turns the discovery settings into records with defaults. DiscoveryConfiguration holds one record
 * per mechanism plus the limits, and its clear(), to_json and from_json hand each section to that
 * section's own functions. Every from_json clears its record and then reads key by key, so nothing
 * survives from an earlier read. For SSDP and SAP, fillIn() then completes a blank address or
 * port, which clear() alone does not do.
 */
#include "configuration/policy/DiscoveryConfiguration.h"

namespace ConfigurationObjects
{
    Advertising::Advertising() { clear(); }

    void Advertising::clear()
    {
        enabled = false;
        intervalMs = 20000;
        alwaysAdvertise = false;
    }

    // Integer division turns an interval of 1 into 0, and the floor of 1 keeps the result positive
    // for that as for zero and negative intervals. 20000 gives 10000, 3 gives 1, and 0 or -500
    // gives 1.
    int32_t Advertising::halfIntervalMs() const { return intervalMs / 2 > 1 ? intervalMs / 2 : 1; }

    void to_json(Json& j, const Advertising& p)
    {
        j = Json{{"enabled", p.enabled}, {"intervalMs", p.intervalMs}, {"alwaysAdvertise", p.alwaysAdvertise}};
    }

    void from_json(const Json& j, Advertising& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("intervalMs", p.intervalMs, j, 20000);
        getOptional("alwaysAdvertise", p.alwaysAdvertise, j, false);
    }

    DiscoveryZelmar::DiscoveryZelmar() { clear(); }

    void DiscoveryZelmar::clear()
    {
        enabled = false;
        interfaceName.clear();
        security.clear();
        tls.clear();
        // Starts true, and from_json falls back to the same value, so it takes an explicit false
        // to lift the restriction.
        fetchOnlyFromSender = true;
    }

    void to_json(Json& j, const DiscoveryZelmar& p)
    {
        j = Json{{"enabled", p.enabled},
                 {"interfaceName", p.interfaceName},
                 {"security", p.security},
                 {"tls", p.tls},
                 {"fetchOnlyFromSender", p.fetchOnlyFromSender}};
    }

    void from_json(const Json& j, DiscoveryZelmar& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("tls", p.tls, j);
        getOptional("security", p.security, j);
        getOptional("interfaceName", p.interfaceName, j, EMPTY_STRING);
        getOptional("fetchOnlyFromSender", p.fetchOnlyFromSender, j, true);
    }
}

namespace ConfigurationObjects::DiscoveryDefaults
{
    // Treats address and port independently, so a value given for one survives when the other is
    // blank: an empty address with port 5000 keeps 5000 and gains the default address, and a port
    // of -1 is replaced just like 0. defaultAddress must not be null, since it is assigned to a
    // std::string.
    void fillIn(NetworkAddress& address, const char* defaultAddress, int32_t defaultPort)
    {
        if (address.address.empty())
        {
            address.address = defaultAddress;
        }
        if (address.port <= 0)
        {
            address.port = defaultPort;
        }
    }
}

namespace ConfigurationObjects
{
    DiscoverySsdp::DiscoverySsdp() { clear(); }

    // Leaves the address empty and the port at 0: a record that was only constructed or cleared
    // has no default endpoint until from_json has run on it.
    void DiscoverySsdp::clear()
    {
        enabled = false;
        interfaceName.clear();
        address.clear();
        searchTerms.clear();
        // Independent of the advertising interval: an intervalMs of 40000 in the Json leaves this
        // at 30000.
        ageTimeoutMs = 30000;
        advertising.clear();
    }

    // Writes the address as from_json completed it, so an entry read without one comes out again
    // with the default address and port spelled out.
    void to_json(Json& j, const DiscoverySsdp& p)
    {
        j = Json{{"enabled", p.enabled},         {"interfaceName", p.interfaceName}, {"address", p.address},
                 {"searchTerms", p.searchTerms}, {"ageTimeoutMs", p.ageTimeoutMs},   {"advertising", p.advertising}};
    }

    void from_json(const Json& j, DiscoverySsdp& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("interfaceName", p.interfaceName, j);
        getOptional("address", p.address, j);
        // Has to follow the read of address: clear() has blanked both parts, and only after the
        // read is it known which of them the Json left out.
        DiscoveryDefaults::fillIn(p.address, DiscoveryDefaults::SSDP_ADDRESS, DiscoveryDefaults::SSDP_PORT);
        getOptional("searchTerms", p.searchTerms, j);
        getOptional("ageTimeoutMs", p.ageTimeoutMs, j, 30000);
        getOptional("advertising", p.advertising, j);
    }

    DiscoverySap::DiscoverySap() { clear(); }

    void DiscoverySap::clear()
    {
        enabled = false;
        interfaceName.clear();
        address.clear();
        ageTimeoutMs = 30000;
        advertising.clear();
        // Unlike the address, the digest key has its default from the start, so a record built in
        // code and one read without the key agree.
        digestKey = DiscoveryDefaults::SAP_DIGEST_KEY;
    }

    void to_json(Json& j, const DiscoverySap& p)
    {
        j = Json{{"enabled", p.enabled},           {"interfaceName", p.interfaceName}, {"address", p.address},
                 {"ageTimeoutMs", p.ageTimeoutMs}, {"advertising", p.advertising},     {"digestKey", p.digestKey}};
    }

    void from_json(const Json& j, DiscoverySap& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("interfaceName", p.interfaceName, j);
        getOptional("address", p.address, j);
        DiscoveryDefaults::fillIn(p.address, DiscoveryDefaults::SAP_ADDRESS, DiscoveryDefaults::SAP_PORT);
        getOptional("ageTimeoutMs", p.ageTimeoutMs, j, 30000);
        getOptional("advertising", p.advertising, j);
        // The constant is wrapped in a std::string so that the default has the type of digestKey.
        getOptional("digestKey", p.digestKey, j, std::string(DiscoveryDefaults::SAP_DIGEST_KEY));
        // Catches a key that is present but given as empty text; the default passed above serves
        // an absent one.
        if (p.digestKey.empty())
        {
            p.digestKey = DiscoveryDefaults::SAP_DIGEST_KEY;
        }
    }

    DiscoveryCistech::DiscoveryCistech() { clear(); }

    void DiscoveryCistech::clear()
    {
        enabled = false;
        interfaceName.clear();
        address.clear();
        ageTimeoutMs = 30000;
    }

    void to_json(Json& j, const DiscoveryCistech& p)
    {
        j = Json{{"enabled", p.enabled},
                 {"interfaceName", p.interfaceName},
                 {"address", p.address},
                 {"ageTimeoutMs", p.ageTimeoutMs}};
    }

    // There is no fillIn() step here: an address the Json leaves out stays empty with port 0,
    // which counts as not set.
    void from_json(const Json& j, DiscoveryCistech& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("interfaceName", p.interfaceName, j);
        getOptional("address", p.address, j);
        getOptional("ageTimeoutMs", p.ageTimeoutMs, j, 30000);
    }

    DiscoveryDirorezurur::DiscoveryDirorezurur() { clear(); }

    void DiscoveryDirorezurur::clear()
    {
        enabled = false;
        security.clear();
    }

    void to_json(Json& j, const DiscoveryDirorezurur& p) { j = Json{{"enabled", p.enabled}, {"security", p.security}}; }

    void from_json(const Json& j, DiscoveryDirorezurur& p)
    {
        // Drops the security settings of an earlier read too, so a new Json without that key does
        // not inherit them.
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("security", p.security, j);
    }

    DiscoveryConfiguration::DiscoveryConfiguration() { clear(); }

    // Resets each section through its own clear(), so a section's default is changed there and not
    // here.
    void DiscoveryConfiguration::clear()
    {
        zelmar.clear();
        ssdp.clear();
        sap.clear();
        cistech.clear();
        dirorezurur.clear();
        // The limits take their defaults from DiscoveryDefaults here and again in from_json. Using
        // the same constants in both places keeps a constructed record and one read from an empty
        // object alike.
        maxDocumentBytes = DiscoveryDefaults::MAX_DOCUMENT_BYTES;
        maxFetchesInProgress = DiscoveryDefaults::MAX_FETCHES_IN_PROGRESS;
        maxServices = DiscoveryDefaults::MAX_SERVICES;
        maxDocumentAssets = DiscoveryDefaults::MAX_DOCUMENT_ASSETS;
        maxDocumentTalkGroups = DiscoveryDefaults::MAX_DOCUMENT_TALK_GROUPS;
        maxCistechAssets = DiscoveryDefaults::MAX_CISTECH_ASSETS;
        maxSapGroups = DiscoveryDefaults::MAX_SAP_GROUPS;
        maxSapGroupsPerNode = DiscoveryDefaults::MAX_SAP_GROUPS_PER_NODE;
        maxMissionGroups = DiscoveryDefaults::MAX_MISSION_GROUPS;
        maxMissionAttempts = DiscoveryDefaults::MAX_MISSION_ATTEMPTS;
    }

    // Nested records are converted by the to_json of their own type, so a key added to a section
    // needs no change here.
    void to_json(Json& j, const DiscoveryConfiguration& p)
    {
        j = Json{{"zelmar", p.zelmar},
                 {"ssdp", p.ssdp},
                 {"sap", p.sap},
                 {"cistech", p.cistech},
                 {"dirorezurur", p.dirorezurur},
                 {"maxDocumentBytes", p.maxDocumentBytes},
                 {"maxFetchesInProgress", p.maxFetchesInProgress},
                 {"maxServices", p.maxServices},
                 {"maxDocumentAssets", p.maxDocumentAssets},
                 {"maxDocumentTalkGroups", p.maxDocumentTalkGroups},
                 {"maxCistechAssets", p.maxCistechAssets},
                 {"maxSapGroups", p.maxSapGroups},
                 {"maxSapGroupsPerNode", p.maxSapGroupsPerNode},
                 {"maxMissionGroups", p.maxMissionGroups},
                 {"maxMissionAttempts", p.maxMissionAttempts}};
    }

    void from_json(const Json& j, DiscoveryConfiguration& p)
    {
        p.clear();
        getOptional("zelmar", p.zelmar, j);
        getOptional("ssdp", p.ssdp, j);
        getOptional("sap", p.sap, j);
        getOptional("cistech", p.cistech, j);
        getOptional("dirorezurur", p.dirorezurur, j);
        // The limits are keys beside the sections, not inside them: a maxSapGroups placed within
        // the sap object is not read.
        getOptional("maxDocumentBytes", p.maxDocumentBytes, j, DiscoveryDefaults::MAX_DOCUMENT_BYTES);
        getOptional("maxFetchesInProgress", p.maxFetchesInProgress, j, DiscoveryDefaults::MAX_FETCHES_IN_PROGRESS);
        getOptional("maxServices", p.maxServices, j, DiscoveryDefaults::MAX_SERVICES);
        getOptional("maxDocumentAssets", p.maxDocumentAssets, j, DiscoveryDefaults::MAX_DOCUMENT_ASSETS);
        getOptional("maxDocumentTalkGroups", p.maxDocumentTalkGroups, j, DiscoveryDefaults::MAX_DOCUMENT_TALK_GROUPS);
        getOptional("maxCistechAssets", p.maxCistechAssets, j, DiscoveryDefaults::MAX_CISTECH_ASSETS);
        getOptional("maxSapGroups", p.maxSapGroups, j, DiscoveryDefaults::MAX_SAP_GROUPS);
        getOptional("maxSapGroupsPerNode", p.maxSapGroupsPerNode, j, DiscoveryDefaults::MAX_SAP_GROUPS_PER_NODE);
        getOptional("maxMissionGroups", p.maxMissionGroups, j, DiscoveryDefaults::MAX_MISSION_GROUPS);
        getOptional("maxMissionAttempts", p.maxMissionAttempts, j, DiscoveryDefaults::MAX_MISSION_ATTEMPTS);
    }
}
