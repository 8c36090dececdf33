/*
 * Calls the engine's group callbacks directly, as a group would, and checks which of them the
 * application's subscriber gets to see. The fixture starts an engine that knows one group, "g1".
 * Callbacks are handled on the engine's queue, so a test calls settle() to let the queue finish
 * before it compares the recorded "name(id)" list. That list grows through the whole test, so some
 * checks compare its size before and after a call.
 */
#include <gtest/gtest.h>

#include "shared/RecordingLogger.h"
#include "tavric/EngineTestSupport.h"

namespace
{
    // Records every group event as "name(id)".
    class RecordingSubscriber : public IGroupNotifications
    {
    public:
        std::vector<std::string> events()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _events;
        }
        // The bytes of the last blob or RTP payload received, and the JSON beside them.
        std::vector<uint8_t> lastPayload;
        // Read this and lastPayload only after settle(), when the queue has finished delivering.
        std::string lastJson;

// Writes one override for each event in TAVRIC_GROUP_EVENTS. The shape selects the parameter list
// and the matching arguments, and these in turn select the record overload.
#define TAVRIC_RECORD(shape, name)                                                                                     \
    void name(TAVRIC_EVENT_PARAMS_##shape) override { record(#name, TAVRIC_EVENT_ARGS_##shape); }
        TAVRIC_GROUP_EVENTS(TAVRIC_RECORD)
#undef TAVRIC_RECORD

    private:
        // Takes the events of any other shape and drops everything after the id.
        template <typename... Rest>
        void record(const char* name, const char* id, Rest...)
        {
            add(name, id);
        }
        // For events that carry bytes. With equally good matches C++ prefers a plain function to a
        // template, so these calls land here.
        void record(const char* name, const char* id, const char* json, const uint8_t* bytes, size_t size, const char*)
        {
            // Copied, because the bytes belong to the caller.
            lastPayload.assign(bytes, bytes + size);
            lastJson = json;
            add(name, id);
        }
        void add(const char* name, const char* id)
        {
            std::lock_guard<std::mutex> guard(_lock);
            _events.push_back(std::string(name) + "(" + id + ")");
        }
        std::mutex _lock;
        std::vector<std::string> _events;
    };

    class EngineRelayTest : public ::testing::Test
    {
    protected:
        // The subscriber and the policy are in place before start(). The group is added through
        // the test access, so no creation event precedes the ones a test expects.
        void SetUp() override
        {
            engine.performInitialization();
            engine.setGroupNotificationSubscriber(&subscriber);
            ASSERT_TRUE(engine.setPolicy(EngineTest::basePolicy().dump().c_str()));
            engine.start();
            EngineTestAccess::addGroup(engine, "g1");
        }
        // After the test that stops the engine itself, this is a second stop().
        void TearDown() override
        {
            engine.stop();
            engine.performCleanup();
        }
        std::vector<std::string> settle()
        {
            EngineTestAccess::flush(engine);
            return subscriber.events();
        }

        // Installed before the engine's threads start: they read the logger pointer unguarded.
        RecordingLogger logger;
        // Declared before the engine and so destroyed after it, as the engine keeps a pointer to
        // it.
        RecordingSubscriber subscriber;
        EngineTest::Host host;
        Engine engine{host};
    };
}

// Of five calls three get through: the first "left" has no join before it, and the second "joined"
// in a row repeats the state. A null detail and an empty one are treated alike.
TEST_F(EngineRelayTest, JoinedAndLeftAlternate)
{
    engine.onGroupLeft("g1", nullptr);
    engine.onGroupJoined("g1", nullptr);
    engine.onGroupJoined("g1", nullptr);
    engine.onGroupLeft("g1", "");
    engine.onGroupJoined("g1", "");
    EXPECT_EQ((std::vector<std::string>{"onGroupJoined(g1)", "onGroupLeft(g1)", "onGroupJoined(g1)"}), settle());
}

// The same rule for transmissions: an end without a start and a repeated start are dropped.
TEST_F(EngineRelayTest, TransmissionStartedAndEndedAlternate)
{
    engine.onGroupTxEnded("g1", nullptr);
    engine.onGroupTxStarted("g1", nullptr);
    engine.onGroupTxStarted("g1", nullptr);
    engine.onGroupTxEnded("g1", nullptr);
    engine.onGroupTxStarted("g1", nullptr);
    EXPECT_EQ((std::vector<std::string>{"onGroupTxStarted(g1)", "onGroupTxEnded(g1)", "onGroupTxStarted(g1)"}),
              settle());
}

TEST_F(EngineRelayTest, EventsOfUnknownGroupsAreDroppedReportsAreNot)
{
    // Ids are case-sensitive, so "G1" is not the known group "g1".
    engine.onGroupJoined("G1", nullptr);
    engine.onGroupConnected("other", nullptr);
    engine.onGroupHealthReport("gone", "{}", nullptr);
    engine.onGroupRxVolumeChanged("g1", 1, 2, nullptr);
    EXPECT_EQ((std::vector<std::string>{"onGroupHealthReport(gone)", "onGroupRxVolumeChanged(g1)"}), settle());
}

TEST_F(EngineRelayTest, BlobsReachOnlyTheirTarget)
{
    // The node id is read on the main queue, not on the test's thread.
    const _TavricNodeId_t ownId = EngineTest::onMainQueue(engine, [this] { return engine.getNodeId(); });
    std::string own;
    ASSERT_TRUE(Utils::stringFromNodeId(&ownId, &own));
    struct Case
    {
        std::string blobInfo;
        bool delivered;
    };
    // Only the first case, a well-formed id of another node, keeps the blob from the subscriber. A
    // target that cannot be read as an id does not.
    const Case cases[] = {
        {R"({"target":"{11111111-2222-3333-4444-555555555555}"})", false},
        {"{\"target\":\"" + own + "\"}", true},
        {R"({"target":""})", true},
        {R"({"target":"not a guid"})", true},
        {R"({"target":"{00000000-0000-0000-0000-000000000000}"})", true},
    };
    const uint8_t payload[] = {1, 2, 3};
    for (const Case& c : cases)
    {
        size_t before = settle().size();
        engine.onGroupBlobReceived("g1", c.blobInfo.c_str(), payload, sizeof(payload), nullptr);
        EXPECT_EQ(before + (c.delivered ? 1 : 0), settle().size()) << c.blobInfo;

        // A group hands the information over as the structure it read; the subscriber gets its JSON.
        ConfigurationObjects::BlobInfo info;
        ASSERT_TRUE(info.deserialize(c.blobInfo.c_str()));
        // Set after parsing, so the JSON the subscriber gets must come from the structure and
        // cannot be the original text passed along.
        info.source = "{aaaaaaaa-2222-3333-4444-555555555555}";
        before = settle().size();
        // Cleared so that a blob held back leaves "" here and not the JSON of the case before.
        subscriber.lastJson.clear();
        engine.onGroupBlobInfoReceived("g1", info, payload, sizeof(payload), nullptr);
        EXPECT_EQ(before + (c.delivered ? 1 : 0), settle().size()) << c.blobInfo;
        EXPECT_EQ(c.delivered ? info.serialize() : "", subscriber.lastJson) << c.blobInfo;
    }
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), subscriber.lastPayload);

    const size_t before = settle().size();
    // From here the log holds only the lines of the next three calls, which are counted below.
    logger.clear();
    engine.onGroupBlobReceived("g1", "not json", payload, sizeof(payload), nullptr);
    engine.onGroupBlobReceived("unknown", "{}", payload, sizeof(payload), nullptr);
    engine.onGroupBlobInfoReceived("unknown", {}, payload, sizeof(payload), nullptr);
    EXPECT_EQ(before, settle().size());
    EXPECT_EQ(1u, logger.linesStartingWith("W/Engine: onGroupBlobReceived: g1 cannot deserialize blob info").size());
    // Two lines, because onGroupBlobInfoReceived logs an unknown group under the same name as
    // onGroupBlobReceived.
    EXPECT_EQ(2u, logger.linesStartingWith("E/Engine: onGroupBlobReceived: unknown for an unknown group!").size());
}

// An asset id that contains "../" is refused with one error line, and no event of any kind reaches
// the subscriber.
TEST_F(EngineRelayTest, AssetWhoseIdNamesAPathCreatesNothing)
{
    const char* asset = R"({"id":"../escape","type":1})";
    engine.onGroupAssetDiscovered("../escape", asset, nullptr);
    EXPECT_TRUE(settle().empty());
    EXPECT_EQ(1u, logger.linesStartingWith("E/Engine: onGroupAssetDiscovered: ../escape refused").size());
}

TEST_F(EngineRelayTest, StopDeletesTheGroupsAndLaterEventsAreLost)
{
    engine.onGroupJoined("g1", nullptr);
    // Lets the join be handled before stop(), so that the group is stopped in its joined state.
    settle();
    engine.stop();
    // Stopping takes a joined group through leaving, disconnecting and deletion, in that order.
    EXPECT_EQ((std::vector<std::string>{"onGroupJoined(g1)", "onGroupLeft(g1)", "onGroupDisconnected(g1)",
                                        "onGroupDeleted(g1)"}),
              subscriber.events());
    engine.onGroupJoined("g1", nullptr);
    // Still the four events from before: a callback after stop() adds nothing.
    EXPECT_EQ(4u, subscriber.events().size());
}
