// A real engine with timelines on: the application adds events through the engine's operations,
// gets each back as ended, queries them, and after an unclean stop the rebuilt index answers the
// same from the files.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "shared/crypto/Crypto.h"
#include "shared/storage/SqlUtils.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/GroupTestSupport.h"

namespace
{
    class EngineTimelineTest : public ::testing::Test
    {
    protected:
        void TearDown() override { stopEngine(); }

        nlohmann::json policy(bool forceMaintenance)
        {
            nlohmann::json p = EngineTest::basePolicy();
            p["timelines"] = {{"enabled", true}, {"storageRoot", root()}, {"maxEvents", 100}};
            p["database"] = {
                {"type", 2}, {"fixedFileName", dir.file("engine.sqlite")}, {"forceMaintenance", forceMaintenance}};
            return p;
        }

        void startEngine(bool forceMaintenance = false)
        {
            engine = std::make_unique<Engine>(host);
            engine->performInitialization();
            engine->setGroupNotificationSubscriber(&events);
            ASSERT_TRUE(engine->setPolicy(policy(forceMaintenance).dump().c_str()));
            engine->start();
            for (const char* id : {"grp", ".."})
            {
                nlohmann::json group = {{"id", id}, {"type", 3}, {"rx", {{"address", "239.42.0.9"}, {"port", 40000}}}};
                engine->createGroup(group.dump().c_str());
                events.waitFor("onGroupCreated", id);
            }
        }

        void stopEngine()
        {
            if (engine != nullptr)
            {
                engine->stop();
                engine->performCleanup();
                engine.reset();
            }
        }

        std::string root() const { return dir.file("timelines"); }

        nlohmann::json report(const char* group, const char* query)
        {
            events.clear();
            engine->requestGroupTimelineReport(group, query);
            GroupEvent found;
            EXPECT_TRUE(events.waitFor(
                [&](const GroupEvent& e) { return e.id == group && e.name.rfind("onGroupTimelineReport", 0) == 0; },
                &found));
            return found.name == "onGroupTimelineReport" ? nlohmann::json::parse(found.text) : nlohmann::json();
        }

        RecordingLogger logger;
        TestFiles::TempDir dir{"engine-timeline"};
        GroupEventRecorder events;
        EngineTest::Host host;
        std::unique_ptr<Engine> engine;
    };

    std::vector<std::string> idsOf(const nlohmann::json& result)
    {
        std::vector<std::string> ids;
        for (const auto& event : result.at("events"))
            ids.push_back(event.at("id"));
        return ids;
    }
}

TEST_F(EngineTimelineTest, ApplicationEventsAreSignedReportedQueriedAndRebuilt)
{
    startEngine();
    const std::vector<std::string> notes = {"first", "second", "third"};
    for (const std::string& note : notes)
    {
        engine->addGroupTimelineEvent("grp", nlohmann::json{{"note", note}}.dump().c_str(),
                                      note == "second" ? Engine::Payload{1, 2, 3} : Engine::Payload{});
    }
    // Events reach the application in the order they were added, so the last is the third.
    ASSERT_TRUE(events.waitFor([](const GroupEvent& e) {
        return e.name == "onGroupTimelineEventEnded" && e.text.find("third") != std::string::npos;
    }));
    std::vector<std::string> ended;
    for (const GroupEvent& e : events.all())
        if (e.name == "onGroupTimelineEventEnded")
            ended.push_back(nlohmann::json::parse(e.text).at("id"));

    // Rows are written on "slowIo", after the events are reported ended.
    nlohmann::json all = nlohmann::json::object();
    for (int attempt = 0; attempt < 100 && all.value("count", 0) < 3; ++attempt)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        all = report("grp", R"({"maxCount":0})");
    }
    ASSERT_TRUE(all.at("success").get<bool>()) << all;
    ASSERT_EQ(3u, all.at("events").size());
    EXPECT_EQ(ended, idsOf(all));
    EXPECT_FALSE(all.at("events")[0].contains("blobAttachment"));
    EXPECT_EQ("010203", all.at("events")[1].at("blobAttachment"));
    const nlohmann::json newest = report("grp", R"({"maxCount":1,"mostRecentFirst":true,"onlyType":3})");
    EXPECT_EQ(std::vector<std::string>{ended.back()}, idsOf(newest));

    // Each file verifies with the timeline's certificate over its event object; an edit does not.
    for (const std::string& id : ended)
    {
        const std::vector<uint8_t> file = TestFiles::readFile(root() + "/grp/" + id + ".json");
        const auto stored = nlohmann::json::parse(file);
        const std::vector<uint8_t> signature = CryptoTest::fromHex(stored.at("signature").at("sig"));
        std::string body = stored.at("tavricEvent").dump();
        std::string error;
        auto verifies = [&] {
            return Crypto::verifyUsingCertificateFromBuffers(
                reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                stored.at("signature").at("cert").get<std::string>().c_str(), signature.data(), signature.size(),
                error);
        };
        EXPECT_EQ(EngineTest::identity().certificatePem, stored.at("signature").at("cert"));
        EXPECT_TRUE(verifies()) << error;
        body[body.find("note") + 1] ^= 1;
        EXPECT_FALSE(verifies());
    }

    // Updates and deletes change nothing; the ".." group has no timeline and wrote nothing.
    engine->updateGroupTimelineEvent("grp", "{}", Engine::Payload{});
    engine->deleteGroupTimelineEvent("grp", ended[0].c_str());
    EXPECT_TRUE(report("..", "").is_null());
    EXPECT_EQ(3, std::distance(std::filesystem::directory_iterator(root() + "/grp"), {}));
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(root()), {}));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(0u, entry.path().filename().string().find(entry.is_directory() ? "timelines" : "engine.sqlite"));

    // An unclean stop: the index is emptied behind the engine's back and maintenance forced.
    stopEngine();
    std::filesystem::remove(dir.file("engine.sqlite"));
    startEngine(true);
    EXPECT_EQ(all.at("events"), report("grp", R"({"maxCount":0})").at("events"));
    EXPECT_EQ(idsOf(newest), idsOf(report("grp", R"({"maxCount":1,"mostRecentFirst":true,"onlyType":3})")));
}

TEST_F(EngineTimelineTest, ACallersStatementRunsOffTheEngineQueueAndItsAnswerIsRelayed)
{
    startEngine();
    engine->getSlowIoQueue()->submitAndWait("drain", [] {});
    events.clear();
    auto lockHeld = [] {
        std::unique_lock<std::timed_mutex> lock(SqlUtils::transactionLock(), std::try_to_lock);
        return !lock.owns_lock();
    };
    // The engine's queue serves while the statement runs. A loaded machine may run the probe only
    // after the statement's limit, so a few statements get their chance; a queue the statement
    // held would miss every one.
    bool runningMeanwhile = false;
    for (int attempt = 0; attempt < 5 && !runningMeanwhile; ++attempt)
    {
        // Runs until its limit, holding the transaction lock all the while.
        engine->requestGroupTimelineReport(
            "grp",
            R"({"sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c"})");
        for (int i = 0; i < 5000 && !lockHeld(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        engine->getMainQueue()->submitAndWait("probe", [&] { runningMeanwhile = lockHeld(); });
    }
    EXPECT_TRUE(runningMeanwhile);

    GroupEvent found;
    ASSERT_TRUE(events.waitFor([](const GroupEvent& e) { return e.name == "onGroupTimelineReport"; }, &found));
    EXPECT_EQ("grp", found.id);
    EXPECT_EQ("interrupted [dberror=9]", nlohmann::json::parse(found.text).value("errorMessage", ""));
}
