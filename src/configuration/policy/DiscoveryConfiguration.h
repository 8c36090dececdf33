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
        Advertising();

        void clear();

        // Adverts of a group are spaced a random h to 2h-1 ms apart; h is kept at 1 or more so
        // that a 1 ms interval still gives a range. 0 or less means no adverts at all.
        int32_t halfIntervalMs() const;

        bool enabled;
        int32_t intervalMs;
        bool alwaysAdvertise;
    };

    void to_json(Json& j, const Advertising& p);
    void from_json(const Json& j, Advertising& p);

    class DiscoveryZelmar : public ConfigurationObjectBase
    {
    public:
        DiscoveryZelmar();

        void clear();

        bool enabled;
        std::string interfaceName;
        SecurityCertificate security;
        Tls tls;
        // An announced configuration URL is fetched only when its host is the announcing address.
        bool fetchOnlyFromSender;
    };

    void to_json(Json& j, const DiscoveryZelmar& p);
    void from_json(const Json& j, DiscoveryZelmar& p);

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

        void fillIn(NetworkAddress& address, const char* defaultAddress, int32_t defaultPort);
    }

    class DiscoverySsdp : public ConfigurationObjectBase
    {
    public:
        DiscoverySsdp();

        void clear();

        bool enabled;
        std::string interfaceName;
        NetworkAddress address;
        std::vector<std::string> searchTerms;
        int32_t ageTimeoutMs;
        Advertising advertising;
    };

    void to_json(Json& j, const DiscoverySsdp& p);
    void from_json(const Json& j, DiscoverySsdp& p);

    class DiscoverySap : public ConfigurationObjectBase
    {
    public:
        DiscoverySap();

        void clear();

        bool enabled;
        std::string interfaceName;
        NetworkAddress address;
        int32_t ageTimeoutMs;
        Advertising advertising;
        // The text every SAP digest starts from; all nodes need the same. Never sent, never logged.
        std::string digestKey;
    };

    void to_json(Json& j, const DiscoverySap& p);
    void from_json(const Json& j, DiscoverySap& p);

    class DiscoveryCistech : public ConfigurationObjectBase
    {
    public:
        DiscoveryCistech();

        void clear();

        bool enabled;
        std::string interfaceName;
        NetworkAddress address;
        int32_t ageTimeoutMs;
    };

    void to_json(Json& j, const DiscoveryCistech& p);
    void from_json(const Json& j, DiscoveryCistech& p);

    class DiscoveryDirorezurur : public ConfigurationObjectBase
    {
    public:
        DiscoveryDirorezurur();

        void clear();

        bool enabled;
        SecurityCertificate security;
    };

    void to_json(Json& j, const DiscoveryDirorezurur& p);
    void from_json(const Json& j, DiscoveryDirorezurur& p);

    class DiscoveryConfiguration : public ConfigurationObjectBase
    {
    public:
        DiscoveryConfiguration();

        void clear();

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

    void to_json(Json& j, const DiscoveryConfiguration& p);
    void from_json(const Json& j, DiscoveryConfiguration& p);
}
