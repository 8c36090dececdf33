#include "shared/discovery/DiscoveryManager.h"

#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"

namespace
{
    constexpr const char* TAG = "DiscoveryManager";

    bool fail(const char* message)
    {
        TAVRIC_LOGE(TAG, "%s", message);
        return false;
    }

    void info(const char* message) { TAVRIC_LOGI(TAG, "%s", message); }
}

DiscoveryManager::~DiscoveryManager() { stop(); }

std::recursive_mutex& DiscoveryManager::fallbackLock()
{
    static std::recursive_mutex lock;
    return lock;
}

void DiscoveryManager::setAdvertisedTool(const char* tool)
{
    std::lock_guard<std::recursive_mutex> guard(discoveryLock());
    _advertisedTool = tool != nullptr ? tool : "";
}

void DiscoveryManager::setAdvertisedNodeId(const char* nodeId)
{
    std::lock_guard<std::recursive_mutex> guard(discoveryLock());
    _advertisedNodeId = nodeId != nullptr ? nodeId : "";
}

std::string DiscoveryManager::getAdvertisedNodeId()
{
    std::lock_guard<std::recursive_mutex> guard(discoveryLock());
    return _advertisedNodeId;
}

bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration* configuration)
{
    if (configuration == nullptr)
    {
        TAVRIC_LOGW(TAG, "no configuration provided");
        return false;
    }
    _configuration = *configuration;
    const auto& c = _configuration;
    if (c.zelmar.enabled && c.zelmar.security.certificate.empty())
    {
        return fail("no X.509 certificate provided for zelmar");
    }
    if (c.zelmar.enabled && c.zelmar.security.key.empty())
    {
        return fail("no X.509 private key provided for zelmar");
    }
    if (c.ssdp.enabled && c.ssdp.interfaceName.empty())
    {
        return fail("no interfaceName provided for ssdp");
    }
    if (c.sap.enabled && c.sap.interfaceName.empty())
    {
        return fail("no interfaceName provided for sap");
    }
    if (c.cistech.enabled && c.cistech.interfaceName.empty())
    {
        return fail("no interfaceName provided for cistech");
    }
    if (c.dirorezurur.enabled && c.dirorezurur.security.certificate.empty())
    {
        return fail("no X.509 certificate provided for dirorezurur");
    }
    return true;
}

bool DiscoveryManager::start()
{
    if (_started)
    {
        return true;
    }
    _started = true;
    const auto& c = _configuration;

    // The UDP receivers of these mechanisms do not exist yet: an enabled one cannot start.
    struct Mechanism
    {
        bool enabled;
        const char* onLine;
        const char* offLine;
        const char* failure;
    };
    const Mechanism receivers[] = {
        {c.zelmar.enabled, "discovering via zelmar", "zelmar discovery has been disabled",
         "failed to start udp socket connection for zelmar multicast"},
        {c.ssdp.enabled, "discovering on ssdp", "ssdp discovery has been disabled",
         "failed to start udp socket connection for ssdp"},
        {c.sap.enabled, "discovering on sap", "sap discovery has been disabled",
         "failed to start udp socket connection for sap"},
        {c.cistech.enabled, "discovering for cistech gv1", "cistech gv1 discovery has been disabled",
         "failed to start udp socket connection for cistech"},
    };
    for (const Mechanism& mechanism : receivers)
    {
        if (!mechanism.enabled)
        {
            info(mechanism.offLine);
            continue;
        }
        info(mechanism.onLine);
        fail(mechanism.failure);
        stop();
        return false;
    }
    // The host offers no service browsing here: asking for it only logs.
    info(c.dirorezurur.enabled ? "discovering for dirorezurur" : "dirorezurur discovery has been disabled");
    return true;
}

bool DiscoveryManager::stop()
{
    _started = false;
    return true;
}

void DiscoveryManager::performHousekeeping()
{
    // Nothing is discovered or advertised until the mechanisms exist; the lock still orders
    // this pass against the other users of the discovery tables.
    std::lock_guard<std::recursive_mutex> guard(discoveryLock());
}

uint64_t DiscoveryManager::randomizedAdvertisingInterval(uint64_t intervalMs)
{
    const uint64_t half = intervalMs / 2;
    const uint64_t result = half == 0 ? intervalMs : half + (Crypto::random64() % half);
    TAVRIC_LOGD(TAG, "randomizedAdvertisingInterval %llu results in %llu", static_cast<unsigned long long>(intervalMs),
                static_cast<unsigned long long>(result));
    return result;
}
