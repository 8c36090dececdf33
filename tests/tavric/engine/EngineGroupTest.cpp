// Group creation, deletion and the group operations of a real engine, without touching any
// network: groups here join through application transports that open no socket.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "shared/RecordingLogger.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/GroupTestSupport.h"
#include "tavric/api/TavricInterface.h"

namespace
{
    class EngineGroupTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            engine.performInitialization();
            engine.setGroupNotificationSubscriber(&events);
            ASSERT_TRUE(engine.setPolicy(EngineTest::basePolicy().dump().c_str()));
            engine.start();
        }
        void TearDown() override
        {
            engine.stop();
            engine.performCleanup();
        }
        std::vector<GroupEvent> settle()
        {
            // Group tasks queue further tasks (presence items): two rounds reach them all.
            EngineTestAccess::flush(engine);
            EngineTestAccess::flush(engine);
            return events.all();
        }
        int creationStatus(const std::string& json, std::string* id = nullptr)
        {
            events.clear();
            engine.createGroup(json.c_str());
            for (const GroupEvent& e : settle())
            {
                if (e.name == "onGroupCreated" || e.name == "onGroupCreateFailed")
                {
                    if (id != nullptr)
                        *id = e.id;
                    return nlohmann::json::parse(e.text)["groupCreationDetail"]["status"].get<int>();
                }
            }
            return 0;
        }

        GroupEventRecorder events;
        EngineTest::Host host;
        Engine engine{host};
    };

    nlohmann::json groupOf(const char* id, int type)
    {
        nlohmann::json group;
        group["id"] = id;
        group["type"] = type;
        group["rx"] = {{"address", "239.42.0.9"}, {"port", 40000}};
        group["tx"] = {{"address", "239.42.0.9"}, {"port", 40000}};
        group["txAudio"] = {{"enabled", false}, {"encoder", 0}};
        return group;
    }

    // A group whose application transport opens nothing and never connects.
    nlohmann::json blackholeGroup(const char* id, int type)
    {
        nlohmann::json group = groupOf(id, type);
        group["appTransport"] = {{"enabled", true}, {"id", "BlackHole"}};
        return group;
    }
}

TEST_F(EngineGroupTest, CreationStatusRows)
{
    auto with = [](nlohmann::json group, const char* key, nlohmann::json value) {
        group[key] = std::move(value);
        return group;
    };
    const nlohmann::json audio = groupOf("a", 1);
    const nlohmann::json relay = {{"host", {{"address", "relay.example"}, {"port", 7443}}}};
    struct Row
    {
        nlohmann::json json;
        int status;
        const char* id;
    };
    const Row rows[] = {
        {"", -1, ""},
        {"{not json", -5, ""},
        {nlohmann::json{{"id", "x"}}, -5, ""},
        {with(with(audio, "nexhubs", {relay}), "nexhubCluster", {{"nexhubs", {relay}}}), -2, "a"},
        {with(audio, "txAudio", {{"enabled", true}, {"encoder", 70}}), -9, "a"},
        {with(audio, "txAudio", {{"enabled", false}, {"encoder", 999}}), -9, "a"},
        {with(audio, "cryptoPassword", "not hex"), -6, "a"},
        {with(audio, "appTransport", {{"enabled", true}, {"id", ""}}), -11, "a"},
        // A port that does not fit 16 bits is refused, not cut to another port.
        {with(audio, "rx", {{"address", "239.42.0.9"}, {"port", 70000}}), -5, "a"},
        {with(audio, "tx", {{"address", "239.42.0.9"}, {"port", -1}}), -5, "a"},
        {with(audio, "nexhubs", {{{"host", {{"address", "relay.example"}, {"port", 70000}}}}}), -5, "a"},
        {with(audio, "nexhubCluster", {{"nexhubs", {relay, {{"host", {{"address", "r"}, {"port", 65536}}}}}}}), -5,
         "a"},
        // Packets larger than a datagram carries: 100 ms of PCM at 16000 Hz stereo is 6400 bytes.
        {with(audio, "txAudio", {{"enabled", true}, {"encoder", 5}, {"framingMs", 100}}), -5, "a"},
        {with(audio, "txAudio", {{"enabled", true}, {"encoder", 51}, {"blockCount", 365}}), -5, "a"},
        // Relay groups are created with a relay link, which starts only when they join.
        {with(with(audio, "id", "r"), "nexhubs", nlohmann::json::array({relay})), 1, "r"},
        // No transmit codec: created, and it mixes nothing into bridges.
        {with(audio, "txAudio", {{"enabled", false}, {"encoder", 0}}), 1, "a"},
        {audio, -3, "a"},
    };
    for (const Row& row : rows)
    {
        std::string id = "?";
        const std::string text = row.json.is_string() ? row.json.get<std::string>() : row.json.dump();
        EXPECT_EQ(creationStatus(text, &id), row.status) << text;
        EXPECT_EQ(id, row.id) << text;
    }
}

TEST_F(EngineGroupTest, APortThatDoesNotFitIsNamedWhereTheGroupIsRefused)
{
    RecordingLogger logger;
    nlohmann::json group = groupOf("a", 1);
    group["nexhubs"] = {{{"host", {{"address", "relay.example"}, {"port", 70000}}}}};
    EXPECT_EQ(creationStatus(group.dump()), -5);
    EXPECT_EQ(
        logger.linesStartingWith("E/Engine: createGroup/failed configuration: "),
        (std::vector<std::string>{
            "E/Engine: createGroup/failed configuration: port out of range (0..65535): nexhubs[0].host.port 70000"}));
    // The engine's watchdog logs until it stops: the logger goes after it.
    engine.stop();
}

// A group without txAudio has encoder 0 and no codec; a txAudio object without an encoder means
// Opus at 8000 bit/s, which goes out as payload type 118 of the default map.
TEST_F(EngineGroupTest, TheTransmitCodecFollowsTheTxAudioObject)
{
    nlohmann::json bare = groupOf("bare", 1);
    bare.erase("txAudio");
    nlohmann::json zero = groupOf("zero", 1);
    zero["txAudio"] = {{"encoder", 0}};
    nlohmann::json opus = groupOf("opus", 1);
    opus["txAudio"] = nlohmann::json::object();
    EXPECT_EQ(creationStatus(bare.dump()), -9);
    EXPECT_EQ(creationStatus(zero.dump()), -9);
    ASSERT_EQ(creationStatus(opus.dump()), 1);
    engine.getMainQueue()->submitAndWait("check", [&] {
        const Group* group = engine.getGroup("opus");
        ASSERT_NE(group, nullptr);
        const ConfigurationObjects::TxAudio& txAudio = group->configuration().txAudio;
        EXPECT_EQ(txAudio.encoder, ConfigurationObjects::TxAudio::ctOpus8000);
        const auto& codecs = engine.getPayloadManager().getCodecTable();
        ASSERT_EQ(codecs.count(txAudio.encoderKey), 1u);
        EXPECT_EQ(codecs.at(txAudio.encoderKey).payloadType, 118);
        EXPECT_NE(engine.getPayloadManager().getEncoderByKey(txAudio.encoderKey, false), nullptr);
    });
}

TEST_F(EngineGroupTest, FailedCreationsUseUpTheirKey)
{
    EXPECT_EQ(creationStatus(groupOf("first", 1).dump()), 1);
    nlohmann::json unsupported = groupOf("second", 1);
    unsupported["txAudio"] = {{"enabled", true}, {"encoder", 70}};
    EXPECT_EQ(creationStatus(unsupported.dump()), -9);
    EXPECT_EQ(creationStatus(groupOf("third", 2).dump()), 1);
    std::string keyed;
    engine.getMainQueue()->submitAndWait("check", [&] {
        Group* group = engine.getGroup(uint64_t(3));
        keyed = group != nullptr ? group->getId() : "";
    });
    EXPECT_EQ(keyed, "third");
}

TEST_F(EngineGroupTest, DeletionEventsInOrder)
{
    creationStatus(blackholeGroup("joined", 2).dump());
    creationStatus(blackholeGroup("idle", 2).dump());
    engine.joinGroup("joined");
    settle();
    EXPECT_EQ(events.count("onGroupJoined"), 1u);
    EXPECT_EQ(events.count("onGroupConnected"), 0u);

    const std::vector<std::string> orders[] = {
        {"onGroupLeft", "onGroupDisconnected", "onGroupDeleted"}, {"onGroupDisconnected", "onGroupDeleted"}, {}};
    const char* ids[] = {"joined", "idle", "unknown"};
    for (size_t i = 0; i < 3; ++i)
    {
        events.clear();
        engine.deleteGroup(ids[i]);
        EXPECT_EQ(events.namesOf(settle(), ids[i]), orders[i]) << ids[i];
    }
}

TEST_F(EngineGroupTest, LeaveReportsLeftThenOneDisconnected)
{
    creationStatus(blackholeGroup("g", 1).dump());
    engine.joinGroup("g");
    engine.joinGroup("g");
    settle();
    events.clear();
    engine.leaveGroup("g");
    engine.leaveGroup("g");
    // The second leave, of a group no longer joined, tells the application nothing new.
    EXPECT_EQ(events.namesOf(settle(), "g"), (std::vector<std::string>{"onGroupLeft", "onGroupDisconnected"}));
}

TEST_F(EngineGroupTest, UnregisteredApplicationTransportFailsToConnect)
{
    nlohmann::json group = groupOf("g", 2);
    group["appTransport"] = {{"enabled", true}, {"id", "no such device"}};
    creationStatus(group.dump());
    engine.joinGroup("g");
    GroupEvent failed;
    ASSERT_TRUE(events.find("onGroupConnectFailed", "g", &failed));
    EXPECT_EQ(nlohmann::json::parse(failed.text)["groupConnectionDetail"]["connectionType"], 1);
    EXPECT_EQ(events.namesOf(settle(), "g"),
              (std::vector<std::string>{"onGroupCreated", "onGroupJoined", "onGroupConnectFailed"}));
}

TEST_F(EngineGroupTest, OperationsOnUnknownGroups)
{
    engine.joinGroup("nobody");
    engine.leaveGroup("nobody");
    engine.beginGroupTx("nobody", 1, 0);
    engine.requestGroupHealthReport("nobody");
    engine.requestGroupStatsReport("nobody");
    engine.sendGroupBlob("nobody", Engine::Payload(4), "{}");
    engine.reconfigureGroup("nobody", groupOf("nobody", 1).dump().c_str());
    const std::vector<std::string> expected = {"onGroupJoinFailed", "onGroupTxFailed", "onGroupHealthReportFailed",
                                               "onGroupStatsReportFailed", "onGroupReconfigurationFailed"};
    const std::vector<GroupEvent> seen = settle();
    EXPECT_EQ(events.namesOf(seen, "nobody"), expected);
    for (const GroupEvent& e : seen)
    {
        if (e.name == "onGroupTxFailed")
        {
            const nlohmann::json detail = nlohmann::json::parse(e.text)["groupTxDetail"];
            EXPECT_EQ(detail["id"], "nobody");
            EXPECT_EQ(detail["status"], -9);
            EXPECT_EQ(detail.value("localPriority", 0) + detail.value("txId", 0) + detail.value("remotePriority", 0) +
                          detail.value("nonFdxMsHangRemaining", 0),
                      0);
        }
        if (e.name == "onGroupReconfigurationFailed")
        {
            EXPECT_NE(e.text.find("-6"), std::string::npos) << e.text;
        }
    }
}

TEST_F(EngineGroupTest, SendersRefuseTheWrongGroupTypeAndOversizedDatagrams)
{
    creationStatus(blackholeGroup("presence", 2).dump());
    creationStatus(blackholeGroup("raw", 3).dump());
    events.clear();
    engine.sendGroupRaw("presence", Engine::Payload(4), "{}");
    engine.sendGroupBlob("raw", Engine::Payload(4), "{}");
    engine.sendGroupRtp("presence", Engine::Payload(4), R"({"pt":96})");
    // Larger than a receiver reads: refused rather than delivered cut.
    engine.sendGroupBlob("presence", Engine::Payload(5000), R"({"payloadType":2})");
    engine.sendGroupBlob("presence", Engine::Payload(100), R"({"payloadType":2})");
    const std::vector<GroupEvent> seen = settle();
    EXPECT_EQ(events.namesOf(seen, "presence"),
              (std::vector<std::string>{"onGroupRawSendFailed", "onGroupRtpSendFailed", "onGroupBlobSendFailed",
                                        "onGroupBlobSent"}));
    EXPECT_EQ(events.namesOf(seen, "raw"), std::vector<std::string>{"onGroupBlobSendFailed"});
}

// A configured transmit jitter may ask for any delay; each sent packet's delay sleeps on
// "engineMainQ", so it is held far below the two seconds after which the watchdog ends the process.
TEST_F(EngineGroupTest, TransmitJitterHoldsTheEngineQueueOnlyBriefly)
{
    RecordingLogger logger;
    nlohmann::json group = blackholeGroup("jittery", 2);
    group["txImpairment"] = {{"jitterMs", 20000}};
    creationStatus(group.dump());
    constexpr int kBlobs = 5;
    for (int i = 0; i < kBlobs; ++i)
    {
        engine.sendGroupBlob("jittery", Engine::Payload(16), R"({"payloadType":2})");
    }
    // Unbounded, the five delays would add up to about 50 s.
    std::future<void> flushed = std::async(std::launch::async, [this] { EngineTestAccess::flush(engine); });
    EXPECT_EQ(flushed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    flushed.wait();
    const std::vector<std::string> delays =
        logger.linesStartingWith("W/Group: enforced tx jitter impairment - delay for ");
    EXPECT_FALSE(delays.empty());
    for (const std::string& line : delays)
    {
        EXPECT_LE(std::stoul(line.substr(line.rfind(' ') + 1)), 100u) << line;
    }
    engine.stop(); // the logger goes after the engine's threads
}

// Every group a presence group carries changes its own descriptor. Groups created one after
// another, each in a pass of the engine's queue of its own, as groups connect, are reported
// together: at most one report of the own node a second, the last carrying them all.
TEST_F(EngineGroupTest, PresenceGroupReportsItsOwnNodeAtMostOnceASecond)
{
    creationStatus(blackholeGroup("presence", 2).dump());
    events.clear();
    constexpr int kGroups = 30;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kGroups; ++i)
    {
        engine.createGroup(blackholeGroup(("raw-" + std::to_string(i)).c_str(), 3).dump().c_str());
        // The creation, then the entry it queues, then the report that queues.
        for (int round = 0; round < 3; ++round)
            EngineTestAccess::flush(engine);
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const std::string last = "\"raw-" + std::to_string(kGroups - 1) + "\"";
    EXPECT_TRUE(events.waitFor(
        [&](const GroupEvent& e) {
            return e.id == "presence" && e.name == "onGroupNodeRediscovered" && e.text.find(last) != std::string::npos;
        },
        nullptr, std::chrono::seconds(10)));
    size_t reports = 0;
    for (const GroupEvent& e : events.all())
        reports += e.id == "presence" && e.name == "onGroupNodeRediscovered" ? 1 : 0;
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, static_cast<size_t>(took.count()) + 2) << "over " << took.count() << " s";
}

// Its own engine, made after the library and the logger are in place, so no engine thread sees
// either change.
TEST(EngineGroupLogTest, CreationLogsTheConfigurationWithoutItsSecrets)
{
    ensureLibraryLoaded();
    RecordingLogger logger;
    const std::string saved = g_globalVars->_logArgsClasses;
    g_globalVars->_logArgsClasses = "[*]";
    {
        GroupEventRecorder events;
        EngineTest::Host host;
        Engine engine{host};
        engine.performInitialization();
        engine.setGroupNotificationSubscriber(&events);
        engine.setPolicy(EngineTest::basePolicy().dump().c_str());
        engine.start();
        nlohmann::json group = groupOf("g", 2);
        group["cryptoPassword"] = "8E4E1B5F10A5C9F1";
        engine.createGroup(group.dump().c_str());
        EXPECT_TRUE(events.waitFor("onGroupCreated", "g"));
        engine.stop();
        engine.performCleanup();
    }
    g_globalVars->_logArgsClasses = saved;
    bool logged = false;
    for (const std::string& line : logger.lines())
    {
        EXPECT_EQ(line.find("8E4E1B5F10A5C9F1"), std::string::npos) << line;
        logged = logged || line.find("LogArg") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}
