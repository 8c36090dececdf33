#pragma once

#include "configuration/group/NetworkAddress.h"
#include "configuration/policy/SecurityCertificate.h"
#include "configuration/policy/Tls.h"

namespace ConfigurationObjects
{
    // When this node advertises its joined groups over SSDP or SAP.
    class Advertising : public ConfigurationObjectBase
    {
    public:
        Advertising() { clear(); }

        void clear()
        {
            enabled = false;
            intervalMs = 20000;
            alwaysAdvertise = false;
        }

        // Adverts of a group are spaced a random h to 2h-1 ms apart; h is kept at 1 or more so
        // that a 1 ms interval still gives a range. 0 or less means no adverts at all.
        int32_t halfIntervalMs() const { return intervalMs / 2 > 1 ? intervalMs / 2 : 1; }

        bool enabled;
        int32_t intervalMs;
        bool alwaysAdvertise;
    };

    inline void to_json(Json& j, const Advertising& p)
    {
        j = Json{{"enabled", p.enabled}, {"intervalMs", p.intervalMs}, {"alwaysAdvertise", p.alwaysAdvertise}};
    }

    inline void from_json(const Json& j, Advertising& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("intervalMs", p.intervalMs, j, 20000);
        getOptional("alwaysAdvertise", p.alwaysAdvertise, j, false);
    }

    class DiscoveryZelmar : public ConfigurationObjectBase
    {
    public:
        DiscoveryZelmar() { clear(); }

        void clear()
        {
            enabled = false;
            interfaceName.clear();
            security.clear();
            tls.clear();
            fetchOnlyFromSender = true;
        }

        bool enabled;
        std::string interfaceName;
        SecurityCertificate security;
        Tls tls;
        // An announced configuration URL is fetched only when its host is the announcing address.
        bool fetchOnlyFromSender;
    };

    inline void to_json(Json& j, const DiscoveryZelmar& p)
    {
        j = Json{{"enabled", p.enabled},
                 {"interfaceName", p.interfaceName},
                 {"security", p.security},
                 {"tls", p.tls},
                 {"fetchOnlyFromSender", p.fetchOnlyFromSender}};
    }

    inline void from_json(const Json& j, DiscoveryZelmar& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("tls", p.tls, j);
        getOptional("security", p.security, j);
        getOptional("interfaceName", p.interfaceName, j, EMPTY_STRING);
        getOptional("fetchOnlyFromSender", p.fetchOnlyFromSender, j, true);
    }

    namespace DiscoveryDefaults
    {
        inline constexpr const char* SSDP_ADDRESS = "255.255.255.255";
        inline constexpr int32_t SSDP_PORT = 1900;
        inline constexpr const char* SAP_ADDRESS = "224.2.127.254";
        inline constexpr int32_t SAP_PORT = 9875;
        inline constexpr const char* SAP_DIGEST_KEY = "{6b1f0c52-93e4-4d7a-a0c8-2f5e71d94b3e}";
        inline constexpr int32_t MAX_DOCUMENT_BYTES = 1024 * 1024;
        inline constexpr int32_t MAX_FETCHES_IN_PROGRESS = 16;
        inline constexpr int32_t MAX_SERVICES = 1024;
        inline constexpr int32_t MAX_DOCUMENT_ASSETS = 2048;
        inline constexpr int32_t MAX_DOCUMENT_TALK_GROUPS = 2048;
        inline constexpr int32_t MAX_CISTECH_ASSETS = 1024;
        inline constexpr int32_t MAX_SAP_GROUPS = 2048;
        inline constexpr int32_t MAX_SAP_GROUPS_PER_NODE = 1024;
        inline constexpr int32_t MAX_MISSION_GROUPS = 1000;
        inline constexpr int32_t MAX_MISSION_ATTEMPTS = 100;

        inline void fillIn(NetworkAddress& address, const char* defaultAddress, int32_t defaultPort)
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

    class DiscoverySsdp : public ConfigurationObjectBase
    {
    public:
        DiscoverySsdp() { clear(); }

        void clear()
        {
            enabled = false;
            interfaceName.clear();
            address.clear();
            searchTerms.clear();
            ageTimeoutMs = 30000;
            advertising.clear();
        }

        bool enabled;
        std::string interfaceName;
        NetworkAddress address;
        std::vector<std::string> searchTerms;
        int32_t ageTimeoutMs;
        Advertising advertising;
    };

    inline void to_json(Json& j, const DiscoverySsdp& p)
    {
        j = Json{{"enabled", p.enabled},         {"interfaceName", p.interfaceName}, {"address", p.address},
                 {"searchTerms", p.searchTerms}, {"ageTimeoutMs", p.ageTimeoutMs},   {"advertising", p.advertising}};
    }

    inline void from_json(const Json& j, DiscoverySsdp& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("interfaceName", p.interfaceName, j);
        getOptional("address", p.address, j);
        DiscoveryDefaults::fillIn(p.address, DiscoveryDefaults::SSDP_ADDRESS, DiscoveryDefaults::SSDP_PORT);
        getOptional("searchTerms", p.searchTerms, j);
        getOptional("ageTimeoutMs", p.ageTimeoutMs, j, 30000);
        getOptional("advertising", p.advertising, j);
    }

    class DiscoverySap : public ConfigurationObjectBase
    {
    public:
        DiscoverySap() { clear(); }

        void clear()
        {
            enabled = false;
            interfaceName.clear();
            address.clear();
            ageTimeoutMs = 30000;
            advertising.clear();
            digestKey = DiscoveryDefaults::SAP_DIGEST_KEY;
        }

        bool enabled;
        std::string interfaceName;
        NetworkAddress address;
        int32_t ageTimeoutMs;
        Advertising advertising;
        // The text every SAP digest starts from; all nodes need the same. Never sent, never logged.
        std::string digestKey;
    };

    inline void to_json(Json& j, const DiscoverySap& p)
    {
        j = Json{{"enabled", p.enabled},           {"interfaceName", p.interfaceName}, {"address", p.address},
                 {"ageTimeoutMs", p.ageTimeoutMs}, {"advertising", p.advertising},     {"digestKey", p.digestKey}};
    }

    inline void from_json(const Json& j, DiscoverySap& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("interfaceName", p.interfaceName, j);
        getOptional("address", p.address, j);
        DiscoveryDefaults::fillIn(p.address, DiscoveryDefaults::SAP_ADDRESS, DiscoveryDefaults::SAP_PORT);
        getOptional("ageTimeoutMs", p.ageTimeoutMs, j, 30000);
        getOptional("advertising", p.advertising, j);
        getOptional("digestKey", p.digestKey, j, std::string(DiscoveryDefaults::SAP_DIGEST_KEY));
        if (p.digestKey.empty())
        {
            p.digestKey = DiscoveryDefaults::SAP_DIGEST_KEY;
        }
    }

    class DiscoveryCistech : public ConfigurationObjectBase
    {
    public:
        DiscoveryCistech() { clear(); }

        void clear()
        {
            enabled = false;
            interfaceName.clear();
            address.clear();
            ageTimeoutMs = 30000;
        }

        bool enabled;
        std::string interfaceName;
        NetworkAddress address;
        int32_t ageTimeoutMs;
    };

    inline void to_json(Json& j, const DiscoveryCistech& p)
    {
        j = Json{{"enabled", p.enabled},
                 {"interfaceName", p.interfaceName},
                 {"address", p.address},
                 {"ageTimeoutMs", p.ageTimeoutMs}};
    }

    inline void from_json(const Json& j, DiscoveryCistech& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("interfaceName", p.interfaceName, j);
        getOptional("address", p.address, j);
        getOptional("ageTimeoutMs", p.ageTimeoutMs, j, 30000);
    }

    class DiscoveryDirorezurur : public ConfigurationObjectBase
    {
    public:
        DiscoveryDirorezurur() { clear(); }

        void clear()
        {
            enabled = false;
            security.clear();
        }

        bool enabled;
        SecurityCertificate security;
    };

    inline void to_json(Json& j, const DiscoveryDirorezurur& p)
    {
        j = Json{{"enabled", p.enabled}, {"security", p.security}};
    }

    inline void from_json(const Json& j, DiscoveryDirorezurur& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j, false);
        getOptional("security", p.security, j);
    }

    class DiscoveryConfiguration : public ConfigurationObjectBase
    {
    public:
        DiscoveryConfiguration() { clear(); }

        void clear()
        {
            zelmar.clear();
            ssdp.clear();
            sap.clear();
            cistech.clear();
            dirorezurur.clear();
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

        DiscoveryZelmar zelmar;
        DiscoverySsdp ssdp;
        DiscoverySap sap;
        DiscoveryCistech cistech;
        DiscoveryDirorezurur dirorezurur;
        // The largest configuration document a device may send; a larger one is refused.
        int32_t maxDocumentBytes;
        // Configuration fetches one manager runs at once (each on a thread of its own); a notice
        // that would need more is dropped.
        int32_t maxFetchesInProgress;
        // Bounds of the tables that announcements and device documents fill; an entry past its
        // bound is dropped (docs/discovery.md): SSDP devices, talk groups of device documents,
        // Cistech radios, groups of SAP adverts, and the new groups one announcing node may add.
        int32_t maxServices;
        int32_t maxDocumentAssets;
        // The talk groups (or gateway channels) one document may name; the rest are refused while
        // it is read.
        int32_t maxDocumentTalkGroups;
        int32_t maxCistechAssets;
        int32_t maxSapGroups;
        int32_t maxSapGroupsPerNode;
        // Bounds of mission generation, without which a large group count could run its
        // attempts without end: the most audio groups, and the most attempts, of one mission.
        int32_t maxMissionGroups;
        int32_t maxMissionAttempts;
    };

    inline void to_json(Json& j, const DiscoveryConfiguration& p)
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

    inline void from_json(const Json& j, DiscoveryConfiguration& p)
    {
        p.clear();
        getOptional("zelmar", p.zelmar, j);
        getOptional("ssdp", p.ssdp, j);
        getOptional("sap", p.sap, j);
        getOptional("cistech", p.cistech, j);
        getOptional("dirorezurur", p.dirorezurur, j);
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
