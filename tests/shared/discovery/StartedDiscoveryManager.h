#pragma once

// A started discovery manager with every receiver off, a recording listener, and the entry points
// through which the tests hand it what receivers and the host would.

#include <functional>
#include <mutex>
#include <string>

#include "configuration/policy/DiscoveryConfiguration.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/DiscoveryProcessState.h"
#include "shared/discovery/DiscoveryTestSupport.h"

namespace DiscoveryTest
{
    struct StartedManager
    {
        explicit StartedManager(const std::function<void(ConfigurationObjects::DiscoveryConfiguration&)>& adjust = nullptr)
        {
            ConfigurationObjects::DiscoveryConfiguration configuration;
            if (adjust)
                adjust(configuration);
            manager->setDiscoveryListener(&listener);
            manager->setDiscoveryState(&state);
            manager->configure(&configuration);
            manager->start();
        }
        ~StartedManager()
        {
            manager->stop();
            manager->cancelFetches();
            manager->setDiscoveryListener(nullptr);
        }
        StartedManager(const StartedManager&) = delete;
        StartedManager& operator=(const StartedManager&) = delete;

        // An SSDP datagram as the receiver hands it over.
        void ssdp(const std::string& text, const char* sender = "127.0.0.1")
        {
            manager->processSsdpPacket(DiscoveryTest::datagramFrom(pool, DiscoveryTest::bytesOf(text), sender).get());
        }
        size_t fetchesInProgress()
        {
            std::lock_guard<std::recursive_mutex> guard(state.lock);
            return state.fetchesInProgress.size();
        }

        BufferPool pool;
        RecordingListener listener;
        DiscoveryProcessState state;
        ReferencePtr<DiscoveryManager> manager = makeReferenced<DiscoveryManager>();
    };
}
