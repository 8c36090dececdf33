#pragma once

// A real engine for tests: certificate made at test time, every mechanism off, in-memory database.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/CryptoTestSupport.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/DiscoveryProcessState.h"
#include "tavric/api/TavricInterfacePrivate.h"
#include "tavric/engine/Engine.h"

class EngineTestAccess
{
public:
    // The configuration is the default one of that type, with what adjust changes.
    static Group* addGroup(Engine& engine, const std::string& id,
                           ConfigurationObjects::Group::Type_t type = ConfigurationObjects::Group::gtAudio,
                           const std::function<void(ConfigurationObjects::Group&)>& adjust = {})
    {
        Group* group = nullptr;
        engine.getMainQueue()->submitAndWait("addGroup", [&] {
            ConfigurationObjects::Group configuration;
            configuration.id = id;
            configuration.type = type;
            if (adjust)
                adjust(configuration);
            ConfigurationObjects::GroupCreationDetail::CreationStatus_t status;
            ReferencePtr<Group> made = makeReferenced<Group>();
            made->attach(&engine, engine.getMainQueue(), id, ++engine._groupKeyCounter);
            made->configure(&configuration, &status);
            group = made.get();
            engine._groupsByKey[group->getKey()] = group;
            engine._groups[id] = std::move(made);
        });
        return group;
    }
    // Discovery's housekeeping now, rather than at the engine's next turn for it (every 10 s).
    static void discoveryHousekeeping(Engine& engine)
    {
        engine.getMainQueue()->submitAndWait("discoveryHousekeeping", [&] {
            if (engine._discoveryManager != nullptr)
                engine._discoveryManager->performHousekeeping();
        });
    }
    // Set at initialization and kept until clean-up; receivers and fetches reach it from any thread.
    static DiscoveryManager* discoveryManager(Engine& engine) { return engine._discoveryManager.get(); }
    static void flush(Engine& engine)
    {
        engine.getMainQueue()->submitAndWait("flush", [] {});
    }
    // Until the asset reports waiting so far have been taken, however many turns that takes.
    static void settleAssets(Engine& engine)
    {
        for (bool due = true; due;)
            engine.getMainQueue()->submitAndWait("settleAssets", [&] { due = engine._assetReports.turnDue(); });
    }
    // The assets the application heard discovered and not yet undiscovered.
    static size_t assetsHeard(Engine& engine)
    {
        size_t count = 0;
        engine.getMainQueue()->submitAndWait("assetsHeard", [&] { count = engine._assetsHeard.size(); });
        return count;
    }
    static void setWatchdogAbortHandler(Engine& engine, std::function<void()> handler)
    {
        engine._mainQueue->setWatchdogAbortHandler(handler);
        engine._slowIoQueue->setWatchdogAbortHandler(handler);
    }
    static size_t relayLinkCount(Engine& engine)
    {
        size_t count = 0;
        engine.getMainQueue()->submitAndWait("relayLinkCount", [&] { count = engine._relayLinks.size(); });
        return count;
    }
    static bool hasGroup(Engine& engine, const std::string& id)
    {
        bool found = false;
        engine.getMainQueue()->submitAndWait("hasGroup", [&] { found = engine.getGroup(id.c_str()) != nullptr; });
        return found;
    }
    static size_t groupCount(Engine& engine)
    {
        size_t count = 0;
        engine.getMainQueue()->submitAndWait("groupCount", [&] { count = engine._groups.size(); });
        return count;
    }
    static size_t coreTimerCount(Engine& engine)
    {
        std::lock_guard<std::recursive_mutex> guard(engine._coreTimerLock);
        return engine._coreTimers.size();
    }
};

namespace EngineTest
{
    // What a read of the engine's state gives, read on "engineMainQ", which owns that state.
    template <typename Read>
    auto onMainQueue(Engine& engine, Read read)
    {
        std::optional<decltype(read())> result;
        EXPECT_TRUE(engine.getMainQueue()->submitAndWait("EngineTest::onMainQueue", [&] { result.emplace(read()); }));
        return std::move(result).value();
    }

    // The engine's owner in tests: a discovery lock of its own, the network state the platform
    // last reported and the stops the engine told it of. Argument logging goes through the
    // interface's, so tests see what a real owner logs.
    class Host : public IEngineHost
    {
    public:
        DiscoveryProcessState& discoveryState() override { return _discoveryState; }
        void setAppNetworkOnline(bool online) override { appNetworkOnline = online; }
        void logArguments(const char* function, const char* cls, const char* configurationJson) override
        {
            interfaceEngineHost().logArguments(function, cls, configurationJson);
        }
        void engineHasStopped() override { ++stops; }

        std::atomic<bool> appNetworkOnline{true};
        std::atomic<int> stops{0};

    private:
        DiscoveryProcessState _discoveryState;
    };

    // A self-signed identity made once per test program.
    inline const CryptoTest::Issued& identity()
    {
        static CryptoTest::Issued issued = [] {
            CryptoTest::Issued made;
            CryptoTest::issue(made, CryptoTest::makeEcKey(), "/CN=engine test", nullptr, false);
            return made;
        }();
        return issued;
    }

    inline nlohmann::json basePolicy()
    {
        nlohmann::json policy = nlohmann::json::parse(ConfigurationObjects::EnginePolicy().serialize(-1));
        policy["security"]["certificate"]["certificate"] = identity().certificatePem;
        policy["security"]["certificate"]["key"] = identity().keyPem;
        policy["timelines"]["enabled"] = false;
        policy["audio"]["enabled"] = false;
        policy["database"]["type"] = 0;
        return policy;
    }
}
