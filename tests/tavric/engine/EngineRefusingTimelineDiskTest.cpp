// The engine with its timeline store on a disk that is full (a small file system of the test's
// own): the application, through the event relay, hears of each event it added that was not
// stored, in the event's end or in an update after it, with the event's JSON as it knows it plus
// "stored" false and the reason in words; an event added once there is room again ends as before.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "shared/ExecutorTestSupport.h"
#include "shared/RecordingLogger.h"
#include "shared/SmallDisk.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/GroupTestSupport.h"

TEST(EngineRefusingTimelineDiskTest, TheApplicationHearsWhichEventsAFullDiskDidNotStore)
{
    // Before the engine's threads start, so that they see it.
    SmallDisk disk;
    if (const std::string why = disk.mount(); !why.empty())
        GTEST_SKIP() << why;
    RecordingLogger logger;
    const std::string root = disk.path() + "/timelines";
    nlohmann::json policy = EngineTest::basePolicy();
    policy["timelines"] = {{"enabled", true}, {"storageRoot", root}, {"maxEvents", 1000}};
    EngineTest::Host host;
    GroupEventRecorder events;
    Engine engine{host};
    engine.performInitialization();
    engine.setGroupNotificationSubscriber(&events);
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    engine.start();
    engine.createGroup(nlohmann::json{{"id", "grp"}, {"type", 3}, {"rx", {{"address", "239.42.0.9"}, {"port", 40000}}}}
                           .dump()
                           .c_str());
    ASSERT_TRUE(events.waitFor("onGroupCreated", "grp"));

    constexpr int kRefused = 3;
    auto add = [&](int n) {
        engine.addGroupTimelineEvent("grp", nlohmann::json{{"n", n}}.dump().c_str(), {});
        GroupEvent ended;
        EXPECT_TRUE(events.waitFor(
            [&](const GroupEvent& e) {
                return e.name == "onGroupTimelineEventEnded" && nlohmann::json::parse(e.text)
                                                                       .at("jsonAttachment")
                                                                       .at("n") == n;
            },
            &ended));
        return ended.text.empty() ? std::string() : nlohmann::json::parse(ended.text).at("id").get<std::string>();
    };
    ASSERT_TRUE(disk.fill());
    std::set<std::string> refused;
    for (int n = 0; n < kRefused; ++n)
        refused.insert(add(n));
    // The store tells each as it meets the disk's refusal; a refusal after the end comes as an update.
    std::map<std::string, nlohmann::json> notStored;
    EXPECT_TRUE(eventually(
        [&] {
            notStored.clear();
            for (const GroupEvent& e : events.all())
            {
                if (e.name != "onGroupTimelineEventEnded" && e.name != "onGroupTimelineEventUpdated")
                    continue;
                const nlohmann::json event = nlohmann::json::parse(e.text);
                if (event.contains("stored"))
                    notStored[event.at("id")] = event;
            }
            return notStored.size() == refused.size();
        },
        std::chrono::seconds(30)));
    for (const std::string& id : refused)
    {
        ASSERT_EQ(1u, notStored.count(id)) << id;
        const nlohmann::json& event = notStored[id];
        EXPECT_EQ(false, event.at("stored"));
        EXPECT_EQ("the disk is full (No space left on device)", event.at("notStoredReason"));
        // What the application knew of the event is all still there.
        EXPECT_EQ(3, event.at("type"));
        EXPECT_EQ("grp", event.at("groupId"));
        EXPECT_TRUE(event.contains("ended") && event.contains("started") && event.contains("jsonAttachment"));
    }

    disk.makeRoom();
    const std::string stored = add(kRefused);
    ASSERT_FALSE(stored.empty());
    EXPECT_TRUE(eventually([&] { return TestFiles::namesIn(root + "/grp").count(stored + ".json") == 1; }));
    for (const GroupEvent& e : events.all())
    {
        if (e.name.rfind("onGroupTimelineEvent", 0) == 0 && nlohmann::json::parse(e.text).at("id") == stored)
        {
            EXPECT_FALSE(nlohmann::json::parse(e.text).contains("stored")) << e.name << " " << e.text;
        }
    }

    engine.stop();
    engine.performCleanup();
}
