// Bridges of a real engine: creation and deletion with their events, and the wiring of the groups'
// bridging targets as bridges and groups come and go. No group joins a network.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "shared/RecordingLogger.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/GroupTestSupport.h"
#include "tavric/group/GroupClock.h"

namespace
{
    // One notification as the recorder saw it. A null pointer is kept as "(null)", so a test can
    // tell it from an empty string.
    struct BridgeEvent
    {
        std::string name;
        std::string id;
        std::string detail;
    };

    // Collects the engine's bridge events in the order they arrive. The lock lets callbacks and
    // take() run on different threads.
    class BridgeRecorder : public IBridgeNotifications
    {
    public:
        void onBridgeCreated(const char* id, const char* detail) override { add("created", id, detail); }
        void onBridgeCreateFailed(const char* id, const char* detail) override { add("failed", id, detail); }
        void onBridgeDeleted(const char* id, const char* detail) override { add("deleted", id, detail); }
        // Moves the events out, which leaves the list empty: each call returns only what came
        // since the one before. The return value is built before the guard lets go of the lock.
        std::vector<BridgeEvent> take()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return std::move(_events);
        }

    private:
        void add(const char* name, const char* id, const char* detail)
        {
            std::lock_guard<std::mutex> guard(_lock);
            // Building a std::string from a null pointer is undefined behaviour, so null is
            // replaced before the event is stored.
            _events.push_back({name, id != nullptr ? id : "(null)", detail != nullptr ? detail : "(null)"});
        }
        std::mutex _lock;
        std::vector<BridgeEvent> _events;
    };

    std::string bridgeJson(const std::string& id, const std::vector<std::string>& groups)
    {
        return nlohmann::json{{"id", id}, {"groups", groups}}.dump();
    }

    // The expected detail as text, for example {"bridgeCreationDetail":{"id":"b1","status":1}}.
    // The tests compare whole strings, so the engine has to write the same keys in the same order,
    // without spaces.
    std::string detail(const std::string& id, int status)
    {
        return nlohmann::json{{"bridgeCreationDetail", {{"id", id}, {"status", status}}}}.dump();
    }

    // An audio group that joins nothing; a multistream one re-sends bridged talkers in G.711.
    std::string audioGroup(const std::string& id, int bridgeMode = 0)
    {
        nlohmann::json group;
        group["id"] = id;
        group["type"] = 1;
        group["rx"] = {{"address", "239.42.0.9"}, {"port", 40000}};
        group["tx"] = {{"address", "239.42.0.9"}, {"port", 40000}};
        group["txAudio"] = {{"encoder", 1}, {"framingMs", 20}};
        group["bridgeTargetOutputDetail"] = {{"mode", bridgeMode}};
        return group.dump();
    }

    // G.711 talker audio with a talker extension.
    std::vector<uint8_t> talkerAudio(uint32_t ssrc, uint16_t sequence)
    {
        // Builds one complete RTP datagram. The 160 payload bytes are 20 ms of G.711, so the
        // timestamp moves on by 160 a packet: sequence 3 carries 480. The flag after the payload
        // type is set for sequence 1 only, as the start of the talk. The bytes are copied out
        // because the packet is local.
        unsigned char extension[RtpUtils::kTalkerExtensionBufferSize] = {};
        const _TavricAlias_t alias = RtpUtils::makeAlias("ann", false, 0);
        const size_t size = RtpUtils::buildTavricHeader(0, 1, RtpUtils::xfAlias, extension, &alias, nullptr, 0, 0);
        const std::vector<uint8_t> payload(160, 0x80);
        RtpPacket packet;
        packet.buildSkeleton(size, payload.data(), payload.size());
        packet.buildHeader(0, sequence == 1, ssrc, sequence, sequence * 160u, extension, size,
                           RtpUtils::kTalkerExtensionProfile);
        return std::vector<uint8_t>(packet.getBuffer(), packet.getBuffer() + packet.getSize());
    }

    class EngineBridgeTest : public ::testing::Test
    {
    protected:
        // Both recorders are subscribed before start(), so nothing the running engine reports is
        // missed. If the policy is refused, the assertion leaves before start() and googletest
        // skips the test body, but TearDown still runs.
        void SetUp() override
        {
            engine.performInitialization();
            engine.setGroupNotificationSubscriber(&groupEvents);
            engine.setBridgeNotificationSubscriber(&bridgeEvents);
            ASSERT_TRUE(engine.setPolicy(EngineTest::basePolicy().dump().c_str()));
            engine.start();
        }
        void TearDown() override
        {
            // This may be the second stop(): the deletion test has already stopped the engine by
            // itself.
            engine.stop();
            engine.performCleanup();
        }
        // Flushes the engine first, so that what earlier calls queued has been reported, then
        // takes the events. Tests also call it just to throw away the events of their preparation.
        std::vector<BridgeEvent> settle()
        {
            EngineTestAccess::flush(engine);
            return bridgeEvents.take();
        }
        // Reads the wiring on the main queue and brings back plain ids, so no group reference
        // leaves that queue. The set makes the order of the targets irrelevant. The group must
        // exist, as the result of getGroup() is used unchecked.
        std::set<std::string> targetsOf(const char* id)
        {
            return EngineTest::onMainQueue(engine, [&] {
                std::set<std::string> ids;
                for (const ReferencePtr<Group>& target : engine.getGroup(id)->bridgingTargets())
                    ids.insert(target->getId());
                return ids;
            });
        }
        // Hands a datagram straight to the group's talkers, in place of a network receiver. The
        // lambda may capture the local datagram by reference because onMainQueue returns its
        // result, and so waits for it.
        void feed(const char* id, uint32_t ssrc, uint16_t sequence)
        {
            const std::vector<uint8_t> datagram = talkerAudio(ssrc, sequence);
            EngineTest::onMainQueue(engine, [&] {
                return engine.getGroup(id)->talkers()->takeAudio(datagram.data(), datagram.size(), 0,
                                                                 GroupClock::nowMs());
            });
        }
        bool hasTalker(const char* id, uint32_t ssrc)
        {
            return EngineTest::onMainQueue(
                engine, [&] { return engine.getGroup(id)->talkers()->getInboundProcessor(ssrc) != nullptr; });
        }

        // Members are destroyed in reverse order: the engine goes first, while the host, the
        // recorders it reports to and the logger still exist.
        RecordingLogger logger;
        GroupEventRecorder groupEvents;
        BridgeRecorder bridgeEvents;
        EngineTest::Host host;
        Engine engine{host};
    };
}

TEST_F(EngineBridgeTest, CreationRowsReportTheirStatusAndIds)
{
    // One group more than a bridge may have; "most" below holds the first 128 and is accepted, so
    // the limit is tested from both sides.
    std::vector<std::string> many;
    for (int i = 0; i < 129; ++i)
        many.push_back("n" + std::to_string(i));
    const std::vector<std::string> most(many.begin(), many.begin() + 128);
    struct Row
    {
        std::string json;
        std::string event;
        std::string eventId;
        std::string detail;
    };
    // The rows share one engine and build on each other. A refused bridge leaves nothing behind:
    // g3 and g4 are refused under the duplicate "b1" but accepted under "B1", and "b2" is refused
    // three times before it is created. The last two rows carry no id: the first is accepted, so
    // the second is a duplicate although its groups differ.
    const Row rows[] = {
        {"", "failed", "", detail("", -1)},
        {"not json", "failed", "", detail("", -5)},
        {bridgeJson("b1", {"g1", "g2"}), "created", "b1", detail("b1", 1)},
        // The id test is exact: the duplicate's detail carries no id, a case variant is new.
        {bridgeJson("b1", {"g3", "g4"}), "failed", "b1", detail("", -3)},
        {bridgeJson("B1", {"g3", "g4"}), "created", "B1", detail("B1", 1)},
        {bridgeJson("b2", {}), "failed", "b2", detail("b2", -6)},
        {bridgeJson("b2", {"g5"}), "failed", "b2", detail("b2", -6)},
        {bridgeJson("b2", many), "failed", "b2", detail("b2", -7)},
        {bridgeJson("b2", most), "created", "b2", detail("b2", 1)},
        {bridgeJson("b3", {"a1", "A1"}), "failed", "b3", detail("b3", -8)},
        // g1 and g2 are joined by b1 already; the loop test ignores case.
        {bridgeJson("b4", {"G2", "G1"}), "failed", "b4", detail("b4", -9)},
        {R"({"groups":["x1","x2"]})", "created", "", detail("", 1)},
        {R"({"groups":["y1","y2"]})", "failed", "", detail("", -3)},
    };
    for (const Row& row : rows)
    {
        engine.createBridge(row.json.c_str());
        const std::vector<BridgeEvent> events = settle();
        // Each attempt raises exactly one event, success or not. This has to be an assertion that
        // ends the test, since events[0] is read next.
        ASSERT_EQ(1u, events.size()) << row.json;
        EXPECT_EQ(row.event, events[0].name) << row.json;
        EXPECT_EQ(row.eventId, events[0].id) << row.json;
        EXPECT_EQ(row.detail, events[0].detail) << row.json;
    }
    // Every refusal in the table except the unparsable text is looked up in the log as well.
    for (const char* line : {"E/Engine: createBridge/empty configuration", "E/Engine: createBridge/duplicate bridge",
                             "E/Engine: createBridge/insufficient groups", "E/Engine: createBridge/too many groups",
                             "E/Engine: createBridge/duplicate group", "E/Engine: createBridge/local loop detected"})
        EXPECT_FALSE(logger.linesStartingWith(line).empty()) << line;
}

TEST_F(EngineBridgeTest, DeletionReportsEachBridgeOnceAndStopDeletesTheRest)
{
    // Gives each bridge two groups of its own, b1x and b1y for "b1", so that no bridge is refused
    // as a loop.
    auto create = [this](const std::string& id) { engine.createBridge(bridgeJson(id, {id + "x", id + "y"}).c_str()); };
    auto deleted = [this] {
        std::vector<std::string> ids;
        for (const BridgeEvent& e : settle())
        {
            EXPECT_EQ("deleted", e.name);
            EXPECT_EQ("(null)", e.detail);
            ids.push_back(e.id);
        }
        return ids;
    };
    for (const char* id : {"b1", "b2", "b3"})
        create(id);
    // Drops the creation events; deleted() would otherwise report them as failures.
    settle();
    // Unknown ids, exact matching, raise nothing.
    engine.deleteBridge("b2");
    engine.deleteBridge("b2");
    engine.deleteBridge("B1");
    EXPECT_EQ((std::vector<std::string>{"b2"}), deleted());
    engine.deleteAllBridges();
    // The vectors are compared in order, so the remaining bridges must be reported as b1, then b3,
    // and b2 not again.
    EXPECT_EQ((std::vector<std::string>{"b1", "b3"}), deleted());
    create("b4");
    settle();
    engine.stop();
    // Taken without a flush: the deletion must have been reported by the time stop() returns.
    const std::vector<BridgeEvent> atStop = bridgeEvents.take();
    ASSERT_EQ(1u, atStop.size());
    EXPECT_EQ("deleted", atStop[0].name);
    EXPECT_EQ("b4", atStop[0].id);
}

TEST_F(EngineBridgeTest, TargetsFollowTheBridgesAndTheGroupsThatExist)
{
    for (const char* id : {"G1", "G2", "G3", "G4"})
        engine.createGroup(audioGroup(id).c_str());
    engine.createBridge(bridgeJson("b1", {"G1", "G2"}).c_str());
    engine.createBridge(bridgeJson("b2", {"G2", "G3"}).c_str());
    // Wired by exact id only: "g4" names no group; "G5" takes effect once it is created.
    engine.createBridge(bridgeJson("b3", {"g4", "G5"}).c_str());
    settle();
    // Targets reach across bridges: G1 shares none with G3, but b1 leads to G2 and b2 leads on
    // from there. A group is never its own target.
    EXPECT_EQ((std::set<std::string>{"G2", "G3"}), targetsOf("G1"));
    EXPECT_EQ((std::set<std::string>{"G1", "G3"}), targetsOf("G2"));
    EXPECT_EQ((std::set<std::string>{"G1", "G2"}), targetsOf("G3"));
    EXPECT_TRUE(targetsOf("G4").empty());
    // The bridge comes before its second group here, so it is the creation of G6 that has to wire
    // G4.
    engine.createBridge(bridgeJson("b4", {"G4", "G6"}).c_str());
    engine.createGroup(audioGroup("G6").c_str());
    settle();
    EXPECT_EQ((std::set<std::string>{"G6"}), targetsOf("G4"));

    engine.deleteBridge("b1");
    settle();
    // Without b1, G1 is cut off from both others, while G2 and G3 are still joined by b2.
    EXPECT_TRUE(targetsOf("G1").empty());
    EXPECT_EQ((std::set<std::string>{"G3"}), targetsOf("G2"));
    engine.deleteBridge("b2");
    engine.deleteBridge("b4");
    settle();
    for (const char* id : {"G1", "G2", "G3", "G4", "G6"})
        EXPECT_TRUE(targetsOf(id).empty()) << id;
}

TEST_F(EngineBridgeTest, CreatingAnUnrelatedGroupLeavesALiveReceiverAlone)
{
    engine.createGroup(audioGroup("G1").c_str());
    engine.createGroup(audioGroup("G2", 1).c_str());
    engine.createBridge(bridgeJson("b1", {"G1", "G2"}).c_str());
    settle();
    for (uint16_t sequence = 1; sequence <= 3; ++sequence)
        feed("G1", 7, sequence);
    // Reception must have begun, or the count of zero ended receptions below would prove nothing.
    ASSERT_TRUE(groupEvents.waitFor("onGroupRxStarted", "G1"));
    engine.createGroup(audioGroup("G3").c_str());
    settle();
    // The new group may cause the targets to be worked out again, but the talker must live through
    // it and the bridge must still lead to G2.
    EXPECT_TRUE(hasTalker("G1", 7));
    EXPECT_EQ(0u, groupEvents.count("onGroupRxEnded"));
    EXPECT_EQ((std::set<std::string>{"G2"}), targetsOf("G1"));
}

TEST_F(EngineBridgeTest, APartnerOfADeletedGroupHandsItsTalkersToNoOne)
{
    engine.createGroup(audioGroup("G1").c_str());
    engine.createGroup(audioGroup("G2", 1).c_str());
    engine.createBridge(bridgeJson("b1", {"G1", "G2"}).c_str());
    settle();
    // A single packet is enough to make the talker known on G1 and on its target.
    feed("G1", 7, 1);
    EngineTestAccess::flush(engine);
    // The talker's extension reached the target as a bridged transmitter of its own.
    EXPECT_EQ(1u, EngineTest::onMainQueue(engine,
                                          [&] { return engine.getGroup("G2")->bridgedTransmitters()->entryCount(); }));
    engine.deleteGroup("G2");
    settle();
    EXPECT_TRUE(targetsOf("G1").empty());
    // The partner's traffic and the bridging poll run on without the deleted group.
    for (uint16_t sequence = 2; sequence <= 20; ++sequence)
        feed("G1", 7, sequence);
    EngineTestAccess::flush(engine);
    EXPECT_TRUE(hasTalker("G1", 7));
}

TEST_F(EngineBridgeTest, RawBytesGoToEveryOtherGroupOfTheBridgeThatExists)
{
    for (const char* id : {"R1", "R2", "R3"})
    {
        nlohmann::json group = nlohmann::json::parse(audioGroup(id));
        // Overrides the audio type, so that the groups carry raw bytes.
        group["type"] = 3;
        engine.createGroup(group.dump().c_str());
    }
    engine.createBridge(bridgeJson("raw", {"R1", "R2", "missing", "R3"}).c_str());
    settle();
    // Forgets the events of the preparation, so that the list read at the end starts with this
    // send.
    groupEvents.clear();
    const uint8_t bytes[] = {1, 2, 3, 4};
    EngineTest::onMainQueue(engine, [&] {
        engine.onRawPacketFromGroupToBridge(engine.getGroup("R1"), engine.getBridge("raw"), bytes, sizeof(bytes));
        return true;
    });
    // The sent events reach the recorder through the event relay, after the call.
    EXPECT_TRUE(groupEvents.waitFor("onGroupRawSent", "R2"));
    EXPECT_TRUE(groupEvents.waitFor("onGroupRawSent", "R3"));
    std::vector<std::string> sentOn;
    for (const GroupEvent& e : groupEvents.all())
    {
        if (e.name == "onGroupRawSent")
            sentOn.push_back(e.id);
    }
    // R1, the source, gets nothing back, the name without a group is skipped without stopping the
    // loop, and the others send once each, in the bridge's order.
    EXPECT_EQ((std::vector<std::string>{"R2", "R3"}), sentOn);
}
