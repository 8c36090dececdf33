/*
 * Checks how an engine drives discovery: it leaves it alone when disabled, advertises groups it
 * has, makes and removes groups as assets come and go, paces its SAP adverts, and stops in the
 * middle of a fetch; mission generation is checked too. The earlier tests build an Engine on a
 * test host and take it through initialization, policy, start, stop and cleanup, while the last
 * two use the tavric C functions. Much is judged by the recorded log lines. Calls into the engine
 * queue work, so a test flushes or settles the engine before it counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shared/ExecutorTestSupport.h"
#include "shared/LogLines.h"
#include "shared/PrivateNetwork.h"
#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "shared/crypto/CertStore.h"
#include "shared/discovery/LocalHttpServer.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/Tavric.h"

namespace
{
    // At namespace scope because the C callback that counts here cannot capture, and atomic
    // because the engine may call it from another thread than the test's.
    std::atomic<int> g_assetEvents{0};

    // Describes a device as the platform would report it, with the local server's port, so that
    // the engine goes to that server for /cfg.
    std::string zelmarService(int port)
    {
        return R"({"id":"dev-1","type":"_zqvzelmarcore._tcp","name":"core","uri":"/cfg",)"
               R"("address":{"address":"127.0.0.1","port":)" +
               std::to_string(port) + "}}";
    }
}

TEST(EngineDiscoveryTest, DisabledDiscoveryIsNeverConfigured)
{
    RecordingLogger logger;
    EngineTest::Host host;
    Engine engine{host};
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(EngineTest::basePolicy().dump().c_str()));
    engine.start();
    EXPECT_EQ(1u, findLines(logger, "I/Engine", "discovery has been disabled").size());
    // The manager writes no info line at all, which shows that it was not set up, beyond the
    // engine's own word for it.
    EXPECT_TRUE(findLines(logger, "I/DiscoveryManager").empty());
    engine.stop();
    engine.performCleanup();
}

TEST(EngineDiscoveryTest, AdvertisingReachesTheManagerOnlyForAGroupTheEngineHas)
{
    RecordingLogger logger;
    logger.setMaxLevel(ILogger::debug);
    EngineTest::Host host;
    Engine engine{host};
    engine.performInitialization();
    EngineTestAccess::addGroup(engine, "kept");
    engine.advertiseGroup("gone", ConfigurationObjects::Group::gtAudio, "239.1.2.3", 5000, "239.1.2.3", 5000);
    engine.advertiseGroup("kept", ConfigurationObjects::Group::gtAudio, "239.1.2.3", 5000, "239.1.2.3", 5000);
    // Unlike advertising, withdrawing is passed on even for a group the engine does not have; the
    // last expectation wants its line.
    engine.unadvertiseGroup("gone");
    EngineTestAccess::flush(engine);
    // The brace and space before the name matter: "unadvertiseGroup gone" contains "advertiseGroup
    // gone" and would match without them.
    EXPECT_TRUE(findLines(logger, "D/DiscoveryManager", "} advertiseGroup gone").empty());
    EXPECT_EQ(1u, findLines(logger, "D/DiscoveryManager", "} advertiseGroup kept").size());
    EXPECT_EQ(1u, findLines(logger, "D/DiscoveryManager", "unadvertiseGroup gone").size());
    engine.performCleanup();
}

// Peers can announce assets by the thousand: what the engine writes while it makes (or fails to
// make) their groups is one line in 10 s for all of them, while an application's own groups
// still get every line.
TEST(EngineDiscoveryTest, LinesOfGroupsMadeFromDiscoveredAssetsAreOne)
{
    struct Case
    {
        const char* name;
        const char* txAudio;
        // Further JSON members put after txAudio, so it has to begin with a comma or be empty.
        const char* more;
        const char* line;
        // How many warnings and errors one creation writes, `line` among them. For the unknown
        // encoder that is two: the encoder's own and the failed configuration.
        size_t linesOfOneCreation;
    };
    const Case cases[] = {
        {"radios without a key", R"({"encoder":1,"framingMs":20})", "", "has no cryptoPassword", 1},
        // With "createGroup/failed configuration: " after it.
        {"talk groups of an unknown encoder", R"({"encoder":9999,"framingMs":20})", "",
         "encoder 9999 is not supported on this platform", 2},
        // With the configure failure's two lines after it.
        {"talk groups with a password that is not hex", R"({"encoder":1,"framingMs":20})",
         R"(,"cryptoPassword":"not a password")", "crypto password invalid", 3},
    };
    for (const Case& c : cases)
    {
        RecordingLogger logger;
        EngineTest::Host host;
        Engine engine{host};
        engine.performInitialization();
        ASSERT_TRUE(engine.setPolicy(EngineTest::basePolicy().dump().c_str()));
        engine.start();
        // Lines written while the engine was set up lie before this index and are not counted.
        const size_t from = logger.lines().size();
        auto group = [&](const std::string& id) {
            return R"({"id":")" + id + R"(","type":1,"rx":{"address":"239.1.2.3","port":5000},)" +
                   R"("tx":{"address":"239.1.2.3","port":5000},"txAudio":)" + c.txAudio + c.more + "}";
        };
        // A hundred creations that each wrote their lines would give 100, 200 or 300 of them,
        // depending on the case.
        for (int i = 0; i < 100; ++i)
        {
            const std::string id = "ASSET-" + std::to_string(i);
            engine.onAssetDiscovered(id.c_str(), group(id).c_str());
        }
        // The first wave is finished before the assets are announced again, so the second meets
        // groups that are made or have failed.
        EngineTestAccess::settleAssets(engine);
        // Re-announcements, also of assets whose group was not made.
        for (int i = 0; i < 100; ++i)
        {
            const std::string id = "ASSET-" + std::to_string(i);
            engine.onAssetRediscovered(id.c_str(), group(id).c_str());
        }
        EngineTestAccess::settleAssets(engine);
        // A loaded machine may add the queue's own slow-task warning, which no asset causes.
        const size_t slowTaskLines = findLines(logger, "W/TE", "slow execution threshold", from).size();
        // The 200 announcements together may write what a single creation does: for the password
        // that is not hex, three lines.
        EXPECT_EQ(c.linesOfOneCreation,
                  findLines(logger, "W/", "", from).size() + findLines(logger, "E/", "", from).size() - slowTaskLines)
            << c.name;
        EXPECT_EQ(1u, findLines(logger, "", c.line, from).size()) << c.name;

        // The application's own groups are not discovery's: each writes its line.
        for (int i = 0; i < 3; ++i)
            engine.createGroup(group("OWN-" + std::to_string(i)).c_str());
        EngineTestAccess::flush(engine);
        // One line from the assets plus three from these groups.
        EXPECT_EQ(4u, findLines(logger, "", c.line, from).size()) << c.name;
        engine.stop();
        engine.performCleanup();
    }
}

// A device that leaves and is announced again at once, or comes and goes, queues both asset events
// before either runs: the asset's group follows them in their order.
TEST(EngineDiscoveryTest, TheGroupOfAnAssetFollowsItsEventsHoweverCloseTheyCome)
{
    RecordingLogger logger;
    EngineTest::Host host;
    Engine engine{host};
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(EngineTest::basePolicy().dump().c_str()));
    engine.start();
    const std::string json = R"({"id":"TG","type":1,"rx":{"address":"239.1.2.3","port":5000},)"
                             R"("tx":{"address":"239.1.2.3","port":5000},"txAudio":{"encoder":1,"framingMs":20}})";
    // Left out between two events below on purpose, so that both are queued before either has run.
    auto settle = [&] { EngineTestAccess::settleAssets(engine); };
    engine.onAssetDiscovered("TG", json.c_str());
    settle();
    ASSERT_EQ(1u, EngineTestAccess::groupCount(engine));
    // Were the announcement handled before the removal, it would find the old group and make
    // nothing, and the removal would then leave none. One group must remain.
    engine.onAssetUndiscovered("TG", json.c_str());
    engine.onAssetDiscovered("TG", json.c_str());
    settle();
    EXPECT_EQ(1u, EngineTestAccess::groupCount(engine));
    // Back to no group, the starting point for the opposite order.
    engine.onAssetUndiscovered("TG", json.c_str());
    settle();
    ASSERT_EQ(0u, EngineTestAccess::groupCount(engine));
    // Here the removal comes last. Handled first it would find nothing to remove, and the group
    // would stay behind.
    engine.onAssetDiscovered("TG", json.c_str());
    engine.onAssetUndiscovered("TG", json.c_str());
    settle();
    EXPECT_EQ(0u, EngineTestAccess::groupCount(engine));
    // No event may have run into a group that was still there.
    EXPECT_TRUE(findLines(logger, "", "already").empty());
    engine.stop();
    engine.performCleanup();
}

namespace
{
    // "" when a group whose SAP adverts fall due every 100-199 ms is announced once in three
    // seconds: discovery's housekeeping, which sends them, runs at the engine's first housekeeping
    // (after a second) and then not for 10 s, while the engine's own runs every second.
    std::string advertsWaitForDiscoveryHousekeeping()
    {
        RecordingLogger logger;
        logger.setMaxLevel(ILogger::debug);
        nlohmann::json policy = EngineTest::basePolicy();
        policy["networking"]["defaultNic"] = "lo";
        // The engine's housekeeping comes round about three times in the three seconds, so adverts
        // tied to it would show as extra lines.
        policy["internals"]["housekeeperIntervalMs"] = 1000;
        policy["discovery"]["sap"] = {
            {"enabled", true}, {"interfaceName", "lo"}, {"advertising", {{"enabled", true}, {"intervalMs", 200}}}};
        EngineTest::Host host;
        Engine engine{host};
        engine.performInitialization();
        if (!engine.setPolicy(policy.dump().c_str()))
            return "policy refused";
        engine.start();
        EngineTestAccess::addGroup(engine, "g");
        engine.advertiseGroup("g", ConfigurationObjects::Group::gtAudio, "239.1.2.3", 5000, "239.1.2.3", 5000);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // Stopped before the count, so that the number of lines no longer changes.
        engine.stop();
        engine.performCleanup();
        // One line when the group is advertised, then one per advert sent.
        const size_t lines = findLines(logger, "D/DiscoveryManager", "randomizedAdvertisingInterval 200").size();
        return lines == 2 ? "" : std::to_string(lines) + " intervals drawn in 3 s (the advertising and each advert)";
    }
}

TEST(EngineDiscoveryTest, SapAdvertsGoOutOnlyWithDiscoveryHousekeepingAtMostEveryTenSeconds)
{
    RUN_IN_PRIVATE_NETWORK("", advertsWaitForDiscoveryHousekeeping);
}

TEST(EngineDiscoveryTest, ShutdownDuringAHangingFetchReturnsWithinASecondAndNothingFollows)
{
    LocalHttpServer::Options options;
    // The server takes the request but gives no answer, which keeps the fetch open.
    options.silent = true;
    LocalHttpServer server(options);

    nlohmann::json policy = EngineTest::basePolicy();
    // Dirorezurur alone starts the manager without opening a socket.
    policy["discovery"]["dirorezurur"] = {{"enabled", true},
                                          {"security", {{"certificate", EngineTest::identity().certificatePem}}}};
    // Zeroed, so the callbacks other than the one set below stay null.
    TavricEvents_t events{};
    events.onGroupAssetDiscovered = [](const char*, const char*, const char*) { ++g_assetEvents; };
    ASSERT_EQ(0, tavricRegisterEventCallbacks(&events));
    ASSERT_EQ(0, tavricInitialize(policy.dump().c_str(), "{}", nullptr));
    ASSERT_EQ(0, tavricStart());
    ASSERT_EQ(0, tavricPlatformServiceDiscovered("dev-1", zelmarService(server.port()).c_str()));
    // Shutdown has to fall within the fetch, so the test waits until the server has seen the
    // request.
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, tavricShutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // Leaves time for a late callback to show itself before the counter is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0, g_assetEvents.load());
}

TEST(EngineDiscoveryTest, MissionsThroughTheInterface)
{
    RecordingLogger logger;
    // Before initialization the result is an empty string, not a null pointer, which STREQ would
    // tell apart.
    EXPECT_STREQ("", tavricGenerateMission("phrase", 1, "", ""));

    ASSERT_EQ(0, tavricInitialize(EngineTest::basePolicy().dump().c_str(), "{}", nullptr));
    // Null for the name is allowed and gives the default name checked below.
    const std::string first = tavricGenerateMission("secret phrase", 2, nullptr, nullptr);
    ASSERT_FALSE(first.empty());
    const nlohmann::json mission = nlohmann::json::parse(first);
    EXPECT_EQ("Sample Generated Mission", mission["name"]);
    // The two groups asked for and the control group.
    EXPECT_EQ(3u, mission["groups"].size());
    // With an empty store path, the password and the element name have no effect: the groups equal
    // those of the plain call.
    const std::string viaStore = tavricGenerateMissionUsingCertStore("secret phrase", 2, "", "", "", "ignored", "x");
    nlohmann::json other = nlohmann::json::parse(viaStore);
    EXPECT_EQ(mission["groups"], other["groups"]);
    // A store that cannot be opened gives no mission, rather than one made without it.
    EXPECT_STREQ("", tavricGenerateMissionUsingCertStore("secret phrase", 2, "", "", "/nonexistent/store", "00", ""));

    TestFiles::TempDir dir("mission-store");
    const std::string path = dir.file("store");
    const char* password = "00112233445566778899AABBCCDDEEFF";
    CryptoTest::Issued element;
    // The element is self-signed, as no issuer is given.
    CryptoTest::issue(element, CryptoTest::makeEcKey(), "/CN=store element", nullptr, false);
    {
        // The inner scope ends the test's own use of the store before the engine opens the saved
        // file by its path.
        CertStore store;
        ASSERT_TRUE(store.create(path.c_str(), password));
        ASSERT_TRUE(
            store.putElementsFromPem("el", element.certificatePem.c_str(), element.keyPem.c_str(), "-enginedefault"));
        ASSERT_TRUE(store.save());
    }
    const std::string fromStore =
        tavricGenerateMissionUsingCertStore("secret phrase", 2, "", "", path.c_str(), password, "");
    ASSERT_FALSE(fromStore.empty());
    // The same phrase with a certificate store gives another mission, so engines that are to meet
    // need the same store content as well as the phrase.
    EXPECT_NE(mission["id"], nlohmann::json::parse(fromStore)["id"]);
    const nlohmann::json named = nlohmann::json::parse(
        tavricGenerateMissionUsingCertStore("secret phrase", 2, "", "", path.c_str(), password, "el"));
    // The store holds one element, "el"; an empty element name and its own name lead to the same
    // groups.
    EXPECT_EQ(nlohmann::json::parse(fromStore)["groups"], named["groups"]);
    // The right file with a wrong password is refused like a missing one.
    EXPECT_STREQ("", tavricGenerateMissionUsingCertStore("secret phrase", 2, "", "", path.c_str(),
                                                         "FFEEDDCCBBAA99887766554433221100", ""));
    EXPECT_EQ(0, tavricShutdown());

    // Whoever has the phrase can generate the same groups, so it must not appear in the log, not
    // even in the lines of the refused calls. The scan comes after shutdown to take in that part
    // too.
    for (const std::string& line : logger.lines())
        EXPECT_EQ(std::string::npos, line.find("secret phrase")) << line;
}
