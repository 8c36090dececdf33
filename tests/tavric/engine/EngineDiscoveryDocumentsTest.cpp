// An engine that LAN devices send documents to, through notices handed over as the receivers do
// and fetches from an HTTP server on 127.0.0.1: a document of tens of thousands of talk groups
// holds "engineMainQ" for no more than a slice; a document never takes the application's group;
// what the application hears of assets pairs up; floods of documents leave the heap as the
// tables' figures say.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "shared/ExecutorTestSupport.h"
#include "shared/LogLines.h"
#include "shared/QueueAnswers.h"
#include "shared/RecordingLogger.h"
#include "shared/discovery/LocalHttpServer.h"
#include "tavric/DiscoveryFill.h"
#include "tavric/EngineTestSupport.h"

namespace
{
    using namespace std::chrono_literals;

    // CPU time "engineMainQ" may spend in front of any task a caller queues, whatever discovery
    // does: a slice of talk groups, well under the queue's 100 ms.
    constexpr auto kMostInFront = 100ms;
    // What a loaded machine may add in elapsed time: within the watchdog's 2000 ms.
    constexpr auto kLongestWait = 1500ms;

    // The service's engine with discovery started and no socket open (Dirorezurur alone opens
    // none); notices come through the manager's receiver entry, documents from `server`.
    struct DiscoveringEngine
    {
        EngineTest::Host host;
        DiscoveryFill::AssetTally tally;
        Engine engine{host};
        std::atomic<int> aborts{0};

        explicit DiscoveringEngine(const std::function<void(nlohmann::json&)>& adjust = nullptr)
        {
            nlohmann::json policy = EngineTest::basePolicy();
            policy["discovery"]["dirorezurur"] = {
                {"enabled", true}, {"security", {{"certificate", EngineTest::identity().certificatePem}}}};
            policy["internals"]["watchdog"] = {
                {"enabled", true}, {"intervalMs", 500}, {"hangDetectionMs", 2000}, {"abortOnHang", true}};
            if (adjust)
                adjust(policy);
            EngineTestAccess::setWatchdogAbortHandler(engine, [this] { ++aborts; });
            engine.performInitialization();
            engine.setGroupNotificationSubscriber(&tally);
            EXPECT_TRUE(engine.setPolicy(policy.dump().c_str()));
            engine.start();
        }
        ~DiscoveringEngine()
        {
            engine.stop();
            engine.performCleanup();
        }
        DiscoveryManager& manager() { return *EngineTestAccess::discoveryManager(engine); }
        // Until the documents handed over are in and the application heard what they brought.
        void settle() { DiscoveryFill::settle(engine); }
    };

    std::string served(const std::string& body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    std::string locationOf(const LocalHttpServer& server)
    {
        return "http://127.0.0.1:" + std::to_string(server.port()) + "/cfg";
    }

    // The device's last notice, of the version it had, gives it a second more; once that has
    // passed, housekeeping finds it gone.
    void expireDevice(DiscoveringEngine& node, const std::string& id, const std::string& location)
    {
        DiscoveryFill::announceDevice(node.engine, id, 1, location, 1);
        std::this_thread::sleep_for(1100ms);
        EngineTestAccess::discoveryHousekeeping(node.engine);
    }
}

TEST(EngineDiscoveryDocumentsTest, ADocumentOfFortyThreeThousandTalkGroupsHoldsTheQueueForASliceAtATime)
{
    RecordingLogger logger;
    // As the one that ended a node: 43,000 minimal talk groups, just under the 1 MiB a body may be.
    // They name no encoder, and this build lacks the default one, so the engine makes no group of
    // them: what is measured is discovery's own work and the asset reports.
    std::string body = R"({"thingInfo":{"id":"BIG"},"talkGroups":[)";
    for (int i = 0; i < 43000; ++i)
        body += (i > 0 ? "," : "") + std::string(R"({"type":1,"id":")") + std::to_string(i) + R"("})";
    body += "]}";
    ASSERT_LT(body.size(), size_t(1024 * 1024));
    LocalHttpServer server(LocalHttpServer::answering({served(body)}));
    DiscoveringEngine node;
    QueueAnswers answers(*node.engine.getMainQueue());

    // Announced for an hour: however long a loaded machine takes to read the document, the
    // device is still there when it is in.
    DiscoveryFill::announceDevice(node.engine, "BIG", 1, locationOf(server), 3600);
    // The document's first 2048 talk groups are the table's, each heard by the application.
    ASSERT_TRUE(eventually([&] { return node.tally.discovered() == 2048; }, 120s)) << node.tally.discovered();
    EXPECT_EQ(1u, findLines(logger, "E/ZelmarParser: refusing 40952 of 43000 talk groups: at most 2048 a document")
                      .size());
    // The device falls silent: its talk groups and their groups go, a slice at a time too.
    expireDevice(node, "BIG", locationOf(server));
    ASSERT_TRUE(eventually([&] { return node.tally.undiscovered() == 2048; }, 120s)) << node.tally.undiscovered();
    node.settle();
    EXPECT_EQ(0u, EngineTestAccess::groupCount(node.engine));
    answers.stop();

    EXPECT_GT(answers.answered(), 10u);
    EXPECT_LT(answers.mostCpuInFront(), kMostInFront);
    EXPECT_LT(answers.longestWait(), kLongestWait);
    EXPECT_EQ(0, node.aborts.load());
    EXPECT_EQ(0u, node.tally.unpaired());
}

TEST(EngineDiscoveryDocumentsTest, TheApplicationsGroupSurvivesTheArrivalAndExpiryOfADeviceThatNamesIt)
{
    RecordingLogger logger;
    const std::string own = "{c0000000-0000-4000-8000-000000000001}";
    const std::string devices = "{c0000000-0000-4000-8000-000000000002}";
    auto group = [](const std::string& id) {
        return nlohmann::json{{"id", id},
                              {"type", 1},
                              {"rx", {{"address", "239.100.3.1"}, {"port", 21005}}},
                              {"tx", {{"address", "239.100.3.1"}, {"port", 21005}}},
                              {"txAudio", {{"encoder", 1}, {"framingMs", 20}}}};
    };
    const nlohmann::json doc = {{"thingInfo", {{"id", "DEV"}}}, {"talkGroups", {group(own), group(devices)}}};
    LocalHttpServer server(LocalHttpServer::answering({served(doc.dump())}));
    DiscoveringEngine node;
    node.engine.createGroup(group(own).dump().c_str());
    ASSERT_TRUE(eventually([&] { return EngineTestAccess::hasGroup(node.engine, own); }));

    DiscoveryFill::announceDevice(node.engine, "DEV", 1, locationOf(server), 3600);
    ASSERT_TRUE(eventually([&] { return node.tally.holds(devices); }));
    node.settle();
    EXPECT_FALSE(node.tally.holds(own));
    EXPECT_EQ(2u, EngineTestAccess::groupCount(node.engine));
    EXPECT_EQ(1u, findLines(logger, "W/Engine: onGroupAssetDiscovered: " + own +
                                        " is already a known group, which discovery did not make - the asset is "
                                        "refused")
                      .size());

    // The device's max-age passes: its own talk group goes, the application's group stays.
    expireDevice(node, "DEV", locationOf(server));
    node.settle();
    EXPECT_FALSE(node.tally.holds(devices));
    EXPECT_EQ(1u, node.tally.undiscovered());
    EXPECT_EQ(0u, node.tally.unpaired());
    EXPECT_EQ(1u, EngineTestAccess::groupCount(node.engine));
    EXPECT_TRUE(EngineTestAccess::hasGroup(node.engine, own));
}

TEST(EngineDiscoveryDocumentsTest, WhatTheApplicationHearsOfAssetsPairsUpThroughAFloodAndTheDepartures)
{
    RecordingLogger logger;
    logger.setMaxLevel(ILogger::error);
    constexpr int kCap = 128;
    DiscoveringEngine node([&](nlohmann::json& policy) { policy["discovery"]["maxDocumentAssets"] = kCap; });
    // Devices the host reports, each naming 16 talk groups of which the next device names half,
    // so that talk groups change hands; every third one has an encoder the platform lacks, so its
    // group cannot be made; each device sends three documents, each naming some new talk groups.
    constexpr int kDevices = 24;
    auto document = [](int device, int round) {
        nlohmann::json talkGroups = nlohmann::json::array();
        for (int i = device * 8 + round * 4; i < device * 8 + round * 4 + 16; ++i)
        {
            talkGroups.push_back({{"id", "TG-" + std::to_string(i)},
                                  {"type", 1},
                                  {"cryptoPassword", "7A3C0F62D9E14B58A6C2F07D93E1B4A56C8D0E2F4A6B8C0D2E4F6A8B0C2D4E6F"},
                                  {"rx", {{"address", "239.101.0.1"}, {"port", 30000 + 2 * i}}},
                                  {"tx", {{"address", "239.101.0.1"}, {"port", 30000 + 2 * i}}},
                                  {"txAudio", {{"encoder", i % 3 == 0 ? 9999 : 1}, {"framingMs", 20}}}});
        }
        return nlohmann::json{{"thingInfo", {{"id", "x"}}}, {"talkGroups", talkGroups}}.dump();
    };
    for (int round = 0; round < 3; ++round)
    {
        for (int d = 0; d < kDevices; ++d)
        {
            const std::string id = "DEV-" + std::to_string(d);
            DiscoveryFill::reportUnreachable(node.engine, id, false);
            node.manager().processZelmarConfiguration(id.c_str(), false, document(d, round).c_str());
            // Past the few documents that may wait, more are dropped: taken one at a time, every
            // document counts, so the table fills to its cap however fast the reader is.
            node.settle();
        }
        EXPECT_EQ(node.manager().getAssetCount(), node.tally.discovered() - node.tally.undiscovered()) << round;
    }
    EXPECT_EQ(size_t(kCap), node.manager().getAssetCount());
    EXPECT_GT(node.tally.undiscovered(), 0u);

    for (int d = 0; d < kDevices; ++d)
        node.engine.platformServiceUndiscovered(("DEV-" + std::to_string(d)).c_str());
    EngineTestAccess::flush(node.engine);
    node.settle();
    EXPECT_EQ(0u, node.manager().getAssetCount());
    EXPECT_EQ(node.tally.discovered(), node.tally.undiscovered());
    EXPECT_EQ(0u, node.tally.unpaired());
    EXPECT_EQ(0u, EngineTestAccess::groupCount(node.engine));
    EXPECT_EQ(0u, EngineTestAccess::assetsHeard(node.engine));
}

namespace
{
    size_t fetchesInProgress(EngineTest::Host& host)
    {
        std::lock_guard<std::recursive_mutex> guard(host.discoveryState().lock);
        return host.discoveryState().fetchesInProgress.size();
    }

    // The most the heap held while it ran, sampled every few milliseconds.
    class HeapPeak
    {
    public:
        HeapPeak()
            : _thread([this] {
                  while (!_stop.load())
                  {
                      _peak = std::max(_peak.load(), *DiscoveryFill::heapBytes());
                      std::this_thread::sleep_for(5ms);
                  }
              })
        {
        }
        ~HeapPeak() { stop(); }
        size_t stop()
        {
            if (_thread.joinable())
            {
                _stop = true;
                _thread.join();
            }
            return _peak.load();
        }

    private:
        std::atomic<bool> _stop{false};
        std::atomic<size_t> _peak{0};
        std::thread _thread;
    };
}

// Devices that raise their version with every notice, 20 notices a second, each version a
// document of 10,000 talk groups: what their documents hold while they wait, are fetched and are
// read stays within its bound, all of it is given back once they are in, and "engineMainQ" keeps
// answering throughout.
TEST(EngineDiscoveryDocumentsTest, AFloodOfLargeDocumentsLeavesTheHeapAtTheTablesFigureAndTheQueueAnswering)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's count is of its allocator's rounded sizes, not of the bytes asked for";
#endif
    if (!DiscoveryFill::heapBytes())
        GTEST_SKIP() << "no count of the heap without a sanitizer's allocator";
    RecordingLogger logger;
    logger.setMaxLevel(ILogger::error);
    // A cap below the default keeps the groups the engine makes and deletes within a CI's time;
    // the documents themselves are as large as the issue's.
    constexpr int kCap = 256;
    constexpr int kDevices = 8;
    constexpr int kTalkGroups = 10000;
    std::vector<std::unique_ptr<LocalHttpServer>> devices;
    for (int d = 0; d < kDevices; ++d)
    {
        std::string body = R"({"thingInfo":{"id":"x"},"talkGroups":[)";
        for (int i = 0; i < kTalkGroups; ++i)
            body += (i > 0 ? "," : "") + std::string(R"({"type":1,"id":")") + std::to_string(d) + "-" +
                    std::to_string(i) + R"(","rx":{"address":"239.1.1.1","port":5000}})";
        body += "]}";
        devices.push_back(std::make_unique<LocalHttpServer>(LocalHttpServer::answering({served(body)})));
    }
    DiscoveringEngine node([&](nlohmann::json& policy) { policy["discovery"]["maxDocumentAssets"] = kCap; });
    node.settle();
    const size_t before = *DiscoveryFill::heapBytes();
    QueueAnswers answers(*node.engine.getMainQueue());
    HeapPeak peak;

    constexpr int kNotices = 100;
    for (int n = 0; n < kNotices; ++n)
    {
        const int d = n % kDevices;
        DiscoveryFill::announceDevice(node.engine, "DEV-" + std::to_string(d), 1 + n / kDevices,
                                      locationOf(*devices[d]), 60);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(eventually([&] { return fetchesInProgress(node.host) == 0; }, 60s));
    node.settle();
    const size_t most = peak.stop();
    answers.stop();
    const size_t entries = node.manager().getAssetCount();
    const size_t after = *DiscoveryFill::heapBytes();

    EXPECT_GT(entries, 0u);
    EXPECT_LE(entries, size_t(kCap));
    // What docs/discovery.md states: 24 KB an entry with its group, and a margin of 2 MiB for
    // what the flood leaves that is no entry's (limiters, held-back hosts, pools grown).
    EXPECT_LT(static_cast<double>(after) - static_cast<double>(before), entries * 24.0 * 1024 + 2.0 * 1024 * 1024)
        << entries << " entries";
    // While it ran: the table at its cap, and the documents in flight within their bound.
    EXPECT_LT(static_cast<double>(most) - static_cast<double>(before), kCap * 24.0 * 1024 + 64.0 * 1024 * 1024);
    std::printf("heap: %zu entries, %.1f MiB after, peak %.1f MiB over the start\n", entries,
                (static_cast<double>(after) - static_cast<double>(before)) / 1048576.0,
                (static_cast<double>(most) - static_cast<double>(before)) / 1048576.0);
    EXPECT_LT(answers.mostCpuInFront(), kMostInFront);
    EXPECT_LT(answers.longestWait(), kLongestWait);
    EXPECT_EQ(0, node.aborts.load());
}
