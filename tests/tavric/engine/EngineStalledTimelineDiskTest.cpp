// The engine with its timeline store and its status report on a disk that stops taking writes (a
// frozen file system) while the application adds events: "engineMainQ" and "slowIo" keep
// answering and no watchdog fires; the events the disk writer took are written and indexed in
// order once the disk is back, and those past its bound are dropped, counted and never indexed.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "shared/ExecutorTestSupport.h"
#include "shared/FrozenDirectory.h"
#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/GroupTestSupport.h"

namespace
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;

    // Events of about 1 MB as stored (the blob's hex), so the writer's byte bound (16 MiB) is
    // reached well before its bound in writes.
    constexpr size_t kBlobBytes = 512 * 1024;
    constexpr size_t kEvents = 24;
    // Longer than the engine's watchdog waits for "engineMainQ" (2000 ms).
    constexpr auto kFrozen = 3500ms;
    // A probe is microseconds of work: this is a loaded machine's margin. ThreadSanitizer takes
    // most of a second to make each event on "engineMainQ"; a queue the disk held would stay held
    // until the thaw, after the last probe, whatever the margin.
#if defined(__SANITIZE_THREAD__)
    constexpr auto kAnswered = 5000ms;
#else
    constexpr auto kAnswered = 1000ms;
#endif

    // The event files the index lists.
    std::set<std::string> indexedFiles(const std::string& database)
    {
        std::set<std::string> files;
        sqlite3* db = nullptr;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "SELECT event_id FROM timeline_events", -1, &statement, nullptr) == SQLITE_OK)
        {
            while (sqlite3_step(statement) == SQLITE_ROW)
                files.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) + std::string(".json"));
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return files;
    }
}

TEST(EngineStalledTimelineDiskTest, EventsAddedWhileTheTimelineDiskIsFrozenHoldUpNoQueue)
{
    // Before the engine's threads start, so that they meet the frozen disk.
    if (const std::string why = FrozenDirectory::install(); !why.empty())
        GTEST_SKIP() << why;
    RecordingLogger logger;
    TestFiles::TempDir dir{"engine-frozen-timeline"};
    const std::string frozen = dir.file("frozen");
    const std::string root = frozen + "/timelines";
    std::filesystem::create_directories(frozen);

    nlohmann::json policy = EngineTest::basePolicy();
    policy["timelines"] = {{"enabled", true}, {"storageRoot", root}, {"maxEvents", 1000}};
    const std::string database = dir.file("engine.sqlite");
    policy["database"] = {{"type", 2}, {"fixedFileName", database}};
    policy["statusReport"]["enabled"] = true;
    policy["statusReport"]["intervalSecs"] = 1;
    policy["statusReport"]["fileName"] = frozen + "/status.json";
    policy["internals"]["housekeeperIntervalMs"] = 100;
    policy["internals"]["watchdog"] = {
        {"enabled", true}, {"intervalMs", 4000}, {"hangDetectionMs", 2000}, {"abortOnHang", true}};
    EngineTest::Host host;
    GroupEventRecorder events;
    Engine engine{host};
    std::atomic<int> aborts{0};
    EngineTestAccess::setWatchdogAbortHandler(engine, [&] { ++aborts; });
    engine.performInitialization();
    engine.setGroupNotificationSubscriber(&events);
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    engine.start();
    engine.createGroup(nlohmann::json{{"id", "grp"}, {"type", 3}, {"rx", {{"address", "239.42.0.9"}, {"port", 40000}}}}
                           .dump()
                           .c_str());
    ASSERT_TRUE(events.waitFor("onGroupCreated", "grp"));

    FrozenDirectory disk(frozen);
    disk.freeze();
    size_t unanswered = 0;
    auto probe = [&] {
        unanswered += answersWithin(*engine.getMainQueue(), kAnswered) ? 0 : 1;
        unanswered += answersWithin(*engine.getSlowIoQueue(), kAnswered) ? 0 : 1;
    };
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < kEvents; ++i)
    {
        engine.addGroupTimelineEvent("grp", nlohmann::json{{"n", i}}.dump().c_str(),
                                     Engine::Payload(kBlobBytes, static_cast<uint8_t>(i)));
        probe();
        std::this_thread::sleep_for(50ms);
    }
    while (Clock::now() - start < kFrozen)
    {
        probe();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(0u, unanswered) << "a queue waited for the frozen disk";
    EXPECT_EQ(0, aborts.load());
    EXPECT_GT(disk.heldCalls(), 0u);
    EXPECT_FALSE(logger.linesStartingWith("W/DiskWriter: the disk is behind: event file '" + root + "/grp/").empty());

    disk.thaw();
    // Every event ended, stored or not, in the order it was added.
    ASSERT_TRUE(eventually([&] { return events.count("onGroupTimelineEventEnded") == kEvents; }, 60s));
    std::vector<std::string> ended;
    for (const GroupEvent& e : events.all())
        if (e.name == "onGroupTimelineEventEnded")
            ended.push_back(nlohmann::json::parse(e.text).at("id"));

    // Files are written in the order the events came, and each row after its file: once an event
    // added now is listed, whatever was taken before it is on disk and listed too.
    events.clear();
    engine.addGroupTimelineEvent("grp", R"({"last":true})", {});
    GroupEvent last;
    ASSERT_TRUE(events.waitFor([](const GroupEvent& e) { return e.name == "onGroupTimelineEventEnded"; }, &last));
    const std::string lastFile = nlohmann::json::parse(last.text).at("id").get<std::string>() + ".json";
    // Read from the database itself: the rows of 16 MiB of events are more than a report carries.
    std::set<std::string> listed;
    ASSERT_TRUE(eventually(
        [&] {
            listed = indexedFiles(database);
            return listed.count(lastFile) == 1;
        },
        60s));

    // Those the writer took are the first ones, on disk and listed; the rest are neither.
    std::set<std::string> files = TestFiles::namesIn(root + "/grp");
    files.erase(lastFile);
    listed.erase(lastFile);
    const size_t kept = files.size();
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, kEvents) << "nothing was dropped";
    std::set<std::string> expected;
    for (size_t i = 0; i < kept && i < ended.size(); ++i)
        expected.insert(ended[i] + ".json");
    EXPECT_EQ(expected, files);
    EXPECT_EQ(expected, listed);

    engine.stop();
    engine.performCleanup();
}
