// What the engine answers to requests whose features are partly or not yet built: timeline
// reports fail while the policy turns timelines off, receive volume, tag and rules take effect on
// audio groups only, and every operation that has nothing to do says so in one line instead of
// answering with silence.

#include <gtest/gtest.h>

#include "shared/RecordingLogger.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/GroupTestSupport.h"

namespace
{
    // The logger is in place before the engine exists, so no engine thread sees it change.
    class EngineGroupRequestsTest : public ::testing::Test
    {
    protected:
        // Leaves the engine running with one group of each type and both recorders emptied, so a
        // test does not count what the setup raised. The groups share one address and port, and
        // encoder 0 leaves them without a transmit codec.
        void SetUp() override
        {
            engine.performInitialization();
            engine.setGroupNotificationSubscriber(&events);
            ASSERT_TRUE(engine.setPolicy(EngineTest::basePolicy().dump().c_str()));
            engine.start();
            for (const auto& [id, type] : {std::pair{"audio", 1}, std::pair{"presence", 2}, std::pair{"raw", 3}})
            {
                nlohmann::json group;
                group["id"] = id;
                group["type"] = type;
                group["rx"] = {{"address", "239.42.0.9"}, {"port", 40000}};
                group["tx"] = {{"address", "239.42.0.9"}, {"port", 40000}};
                group["txAudio"] = {{"enabled", false}, {"encoder", 0}};
                engine.createGroup(group.dump().c_str());
                // Creation runs on the engine's queue, so this event is what tells that the group
                // exists. A failed ASSERT in SetUp keeps the test body from running.
                ASSERT_TRUE(events.waitFor("onGroupCreated", id));
            }
            // Settling comes before clearing: tasks the creations left queued would otherwise add
            // their events and lines after the recorders were emptied.
            settle();
            events.clear();
            logger.clear();
        }
        void TearDown() override
        {
            engine.stop();
            engine.performCleanup();
        }
        // Returns what was recorded since the last events.clear(), not just what these two flushes
        // brought, so a second call gives the earlier events again.
        std::vector<GroupEvent> settle()
        {
            // Relayed events are tasks queued by tasks: two rounds reach them all.
            EngineTestAccess::flush(engine);
            EngineTestAccess::flush(engine);
            return events.all();
        }
        // Matches the text anywhere in a line. The callers compare the count, so a message logged
        // twice fails just as a missing one does.
        std::vector<std::string> linesWith(const std::string& text)
        {
            std::vector<std::string> found;
            for (const std::string& line : logger.lines())
            {
                if (line.find(text) != std::string::npos)
                    found.push_back(line);
            }
            return found;
        }

        // Members are destroyed in reverse order: the engine goes first, while the host it refers
        // to and the two recorders it reports to still exist. Keep the engine last.
        RecordingLogger logger;
        GroupEventRecorder events;
        EngineTest::Host host;
        Engine engine{host};
    };
}

TEST_F(EngineGroupRequestsTest, TimelineReportsFailForUnknownGroupsAndGroupsWithoutATimeline)
{
    for (const char* id : {"nobody", "audio", "presence", "raw"})
    {
        engine.requestGroupTimelineReport(id, "{}");
    }
    // The list is taken once for all four ids and then split by id, so an event raised twice for a
    // group shows up as a second name.
    const std::vector<GroupEvent> seen = settle();
    for (const char* id : {"nobody", "audio", "presence", "raw"})
    {
        EXPECT_EQ(GroupEventRecorder::namesOf(seen, id), std::vector<std::string>{"onGroupTimelineReportFailed"}) << id;
    }
    EXPECT_EQ(linesWith("W/Engine: requestGroupTimelineReport/group 'nobody' not found").size(), 1u);
}

TEST_F(EngineGroupRequestsTest, RxVolumeAndTagTakeEffectOnAudioGroupsOnly)
{
    for (const char* id : {"audio", "presence", "raw"})
    {
        engine.setGroupRxVolume(id, -3, 12);
        engine.setGroupRxTag(id, 0xBEEF);
    }
    const std::vector<GroupEvent> seen = settle();
    std::vector<std::string> volumes;
    for (const GroupEvent& e : seen)
    {
        if (e.name == "onGroupRxVolumeChanged")
            volumes.push_back(e.id + ":" + e.text);
    }
    // The whole list is compared: one entry, made of the id and the event's text, means that the
    // presence and raw groups raised no volume event.
    EXPECT_EQ(volumes, std::vector<std::string>{"audio:-3,12"});
    // Two refusals are one from the presence group and one from the raw group.
    EXPECT_EQ(linesWith("W/Group: failed to set rx volume - not an audio group").size(), 2u);
    EXPECT_EQ(linesWith("W/Group: failed to set rx tag - not an audio group").size(), 2u);
    // 0xBEEF is 48879, above 32767, so a tag held in a signed 16-bit number would come back
    // negative and fail here.
    EXPECT_EQ(EngineTest::onMainQueue(engine, [this] { return engine.getGroup("audio")->rxTag(); }), 0xBEEF);
    EXPECT_EQ(EngineTest::onMainQueue(engine, [this] { return engine.getGroup("presence")->rxTag(); }), 0);
}

TEST_F(EngineGroupRequestsTest, RulesReachTheTalkersOfAnAudioGroupAndUnreadableRulesEndNothing)
{
    // A field of another type once ended the process from the engine's queue.
    engine.setGroupRules("audio", R"({"rxAudio":[{"muted":0,"ssrc":7}]})");
    engine.setGroupRules("audio", R"({"rxAudio":[{"ssrc":7,"leftPerc":30,"muted":true}]})");
    settle();
    // The four figures are muted, left, right and gain. The first rule, whose muted is the number
    // 0, ends at 0/100/100/0; the second changes just what it names, giving 1/30/100/0.
    EXPECT_EQ(linesWith("I/Group: set audio traits 0/100/100/0 for ssrc 7").size(), 1u);
    EXPECT_EQ(linesWith("I/Group: set audio traits 1/30/100/0 for ssrc 7").size(), 1u);
    InboundTalkerTable* talkers =
        EngineTest::onMainQueue(engine, [this] { return engine.getGroup("audio")->talkers(); });
    // This talker is made after the rules were set and finds them through the group's table by its
    // ssrc, 7.
    InboundRtpProcessor talker(talkers, 7, ConfigurationObjects::RtpProfile());
    bool muted = false;
    int left = 0, right = 0, gain = 0;
    talker.getSourceAudioTraits(&muted, &left, &right, &gain);
    EXPECT_TRUE(muted);
    EXPECT_EQ(left, 30);
}

TEST_F(EngineGroupRequestsTest, OperationsWithNothingToDoSaySoInOneLine)
{
    struct Row
    {
        std::function<void()> call;
        // The one line it logs.
        const char* line;
    };
    const Row rows[] = {
        {[this] { engine.setGroupRules("presence", "{}"); }, "W/Group: failed to set rules - not an audio group"},
        {[this] { engine.setGroupRules("nobody", "{}"); }, "W/Engine: setGroupRules/group 'nobody' not found"},
        {[this] { engine.endGroupPcmPowerTracking("nobody"); },
         "W/Engine: endGroupPcmPowerTracking/group 'nobody' not found"},
        {[this] { engine.beginFileRecording(R"({"id":"r","fileName":"/tmp/r.wav"})"); },
         "E/Engine: cannot create audio device for recording"},
        {[this] { engine.addGroupTimelineEvent("presence", "{}", Engine::Payload(3)); },
         "W/Engine: addGroupTimelineEvent/group 'presence' keeps no timeline - event not recorded"},
        {[this] { engine.updateGroupTimelineEvent("presence", "{}", Engine::Payload()); },
         "E/Group: updateTimelineEvent is not supported at this time"},
        {[this] { engine.deleteGroupTimelineEvent("presence", "e"); },
         "E/Group: deleteimelineEvent is not supported at this time"},
        {[this] { engine.deleteGroupTimelineEvent("nobody", "e"); },
         "W/Engine: deleteGroupTimelineEvent/group 'nobody' not found"},
    };
    for (const Row& row : rows)
    {
        // Emptied before each row, so the lines gathered below belong to this row's call alone.
        logger.clear();
        row.call();
        settle();
        std::vector<std::string> lines;
        for (const std::string& line : logger.lines())
        {
            // Leaves out debug lines: rfind with position 0 matches at the start of the line and
            // nowhere else.
            if (line.rfind("D/", 0) != 0)
                lines.push_back(line);
        }
        // Comparing whole lists makes a second line fail as well as a missing or reworded one.
        EXPECT_EQ(lines, std::vector<std::string>{row.line});
    }
    // The presence group's own periodic announcement may come back at any time; the rows raise nothing.
    for (const GroupEvent& event : settle())
    {
        // settle() still holds the events since SetUp, so this one pass covers what all the rows
        // raised.
        if (event.name != "onGroupNodeRediscovered")
            ADD_FAILURE() << event.name << " " << event.id;
    }
}
