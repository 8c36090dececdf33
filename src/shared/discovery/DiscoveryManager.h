#pragma once

#include <mutex>
#include <string>

#include "configuration/policy/DiscoveryConfiguration.h"
#include "shared/base/ReferenceCountedObject.h"

class IDiscoveryListener;
class TaskExecutor;

// The engine's discovery component: configured and started from the policy's `discovery`
// section, housekept by the engine, stopped at engine stop. The receivers of the individual
// mechanisms are not built yet: an enabled mechanism fails `start`, so only an engine with
// every mechanism disabled discovers nothing, as intended.
class DiscoveryManager : public ReferenceCountedObject
{
public:
    static constexpr int kDefaultMulticastRejoinSecs = 10;

    DiscoveryManager() = default;
    ~DiscoveryManager() override;

    void setTaskExecutor(TaskExecutor* executor) { _executor = executor; }
    void setDiscoveryListener(IDiscoveryListener* listener) { _listener = listener; }
    void setMulticastRejoinSecs(int secs) { _multicastRejoinSecs = secs; }
    int getMulticastRejoinSecs() const { return _multicastRejoinSecs; }
    void setAdvertisedTool(const char* tool);
    void setAdvertisedNodeId(const char* nodeId);
    std::string getAdvertisedNodeId();
    // The process-wide discovery lock; the engine hands the interface's own. Set before start.
    void setDiscoveryLock(std::recursive_mutex* lock) { _lock = lock; }

    // Copies, then checks; false names the first missing requirement in the log.
    bool configure(const ConfigurationObjects::DiscoveryConfiguration* configuration);
    bool start();
    bool stop();
    bool isStarted() const { return _started; }
    void performHousekeeping();

    // A randomized advertising interval in [interval/2, interval); below 2 ms the interval itself.
    static uint64_t randomizedAdvertisingInterval(uint64_t intervalMs);

private:
    // Recursive: listener calls run while it is held.
    static std::recursive_mutex& fallbackLock();
    std::recursive_mutex& discoveryLock() { return _lock != nullptr ? *_lock : fallbackLock(); }

    std::recursive_mutex* _lock = nullptr;

    ConfigurationObjects::DiscoveryConfiguration _configuration;
    bool _started = false;
    int _multicastRejoinSecs = kDefaultMulticastRejoinSecs;
    std::string _advertisedTool;
    std::string _advertisedNodeId;
    IDiscoveryListener* _listener = nullptr;
    TaskExecutor* _executor = nullptr;
};
