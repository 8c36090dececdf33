// A timeline whose storage root stops taking writes, as a frozen file system does: allocating and
// committing events holds neither the caller nor the storage queue, what the disk writer took is
// written in order once the disk comes back, and what it dropped is neither on disk nor in the
// index, so no query returns it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <tuple>

#include "shared/ExecutorTestSupport.h"
#include "shared/FrozenDirectory.h"
#include "shared/timeline/TimelineTestSupport.h"

namespace
{
    using namespace std::chrono_literals;
    using ConfigurationObjects::TimelineEvent::dirApplication;
    using ConfigurationObjects::TimelineEvent::dirTransmitted;
    using ConfigurationObjects::TimelineEvent::etApplication;
    using ConfigurationObjects::TimelineEvent::etAudio;

    // Writes that wait behind the one the disk holds.
    constexpr size_t kWaiting = 3;
    constexpr size_t kEvents = kWaiting + 2;
    // A loaded machine's margin; a call that waited for the disk waits until the thaw here.
    constexpr auto kAnswered = 1000ms;
    constexpr auto kStalledAtMost = 10s;

    enum class Kind
    {
        application,
        audio,
        signedAudio
    };

    struct StalledDiskCase
    {
        const char* name;
        Kind kind;
    };

    void PrintTo(const StalledDiskCase& value, std::ostream* out) { *out << value.name; }

    // The index's rows in the order they were written.
    std::vector<std::string> idsInWritingOrder(TimelineTest::Store& store)
    {
        std::vector<std::string> ids;
        std::lock_guard<std::timed_mutex> guard(SqlUtils::transactionLock());
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(store.db(), "SELECT event_id FROM timeline_events ORDER BY rowid", -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW)
            ids.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        return ids;
    }

    class TimelineStalledDiskTest : public testing::TestWithParam<StalledDiskCase>
    {
    protected:
        void SetUp() override
        {
            // Before the store's threads start, so that they meet the frozen disk.
            if (const std::string why = FrozenDirectory::install(); !why.empty())
                GTEST_SKIP() << why;
            store = std::make_unique<TimelineTest::Store>(GetParam().kind == Kind::signedAudio, false,
                                                          DiskWriter::Limits{kWaiting, DiskWriter::kMaxQueuedBytes});
        }

        ReferencePtr<TimelineEvent> commit(Timeline& timeline, size_t index)
        {
            const bool audio = GetParam().kind != Kind::application;
            ReferencePtr<TimelineEvent> event = timeline.allocateEvent(
                audio ? etAudio : etApplication, audio ? TimelineEvent::atAudio : TimelineEvent::atNone,
                audio ? dirTransmitted : dirApplication, 0);
            if (audio)
            {
                event->getAudioBuffer()->setFormat(8000, 1);
                const std::vector<int16_t> samples(8000, static_cast<int16_t>(index));
                event->writeAudio(samples.data(), samples.size());
            }
            else
            {
                event->setJsonAttachment(("{\"n\":" + std::to_string(index) + "}").c_str());
            }
            event->commit();
            return event;
        }

        std::unique_ptr<TimelineTest::Store> store;
    };
}

TEST_P(TimelineStalledDiskTest, CommitsHoldNoQueueAndWhatTheWriterTookIsWrittenInOrderOnceTheDiskIsBack)
{
    TimelineManager& manager = store->start();
    ReferencePtr<Timeline> timeline = manager.allocateTimeline("grp", "Group");
    const std::string directory = store->policy.storageRoot + "/grp";
    FrozenDirectory disk(store->policy.storageRoot);
    disk.freeze();

    // From a thread of its own: on a queue the disk could hold, the calls would wait until the thaw.
    std::vector<ReferencePtr<TimelineEvent>> events;
    std::future<void> committing = std::async(std::launch::async, [&] {
        events.push_back(commit(*timeline, 0));
        // The writer is now held by the disk; the rest queue behind it or find the queue full.
        eventually([&] { return disk.heldCalls() > 0; }, kStalledAtMost);
        for (size_t i = 1; i < kEvents; ++i)
            events.push_back(commit(*timeline, i));
    });
    const bool committed = committing.wait_for(kStalledAtMost) == std::future_status::ready;
    EXPECT_TRUE(committed) << "committing waited for the frozen disk";
    EXPECT_GT(disk.heldCalls(), 0u);
    EXPECT_TRUE(answersWithin(store->queue, kAnswered)) << "the storage queue waited for the frozen disk";
    if (committed)
    {
        EXPECT_EQ(kEvents - kWaiting, store->writer.droppedWrites());
        EXPECT_EQ(1u, store->logger
                          .linesStartingWith("W/DiskWriter: the disk is behind: event file '" +
                                             events[kWaiting]->getUri().substr(7) + "' dropped")
                          .size());
        // Every event ended, stored or not.
        EXPECT_EQ(kEvents, store->notifier.all().size());
    }

    disk.thaw();
    committing.wait();
    store->drain();
    ASSERT_EQ(kEvents, events.size());

    // What the writer took is on disk and indexed, in order; what it dropped is neither.
    std::set<std::string> expectedFiles;
    std::vector<std::string> expectedIds;
    for (size_t i = 0; i < kWaiting; ++i)
    {
        expectedFiles.insert(events[i]->getUri().substr(events[i]->getUri().rfind('/') + 1));
        expectedIds.push_back(events[i]->getId());
    }
    EXPECT_EQ(expectedFiles, TestFiles::namesIn(directory));
    EXPECT_EQ(expectedIds, idsInWritingOrder(*store));
    const nlohmann::json result = nlohmann::json::parse(timeline->query(R"({"maxCount":0})"));
    ASSERT_TRUE(result.at("success").get<bool>()) << result;
    std::set<std::string> found;
    for (const auto& event : result.at("events"))
        found.insert(event.at("id").get<std::string>());
    EXPECT_EQ(std::set<std::string>(expectedIds.begin(), expectedIds.end()), found);
    EXPECT_EQ(0u, manager.getMemoryInUse()) << "the buffers' quota comes back, written or dropped";
    for (const std::string& line : store->logger.linesStartingWith("E/"))
        ADD_FAILURE() << line;
}

INSTANTIATE_TEST_SUITE_P(Events, TimelineStalledDiskTest,
                         testing::Values(StalledDiskCase{"Application", Kind::application},
                                         StalledDiskCase{"Audio", Kind::audio},
                                         StalledDiskCase{"SignedAudio", Kind::signedAudio}),
                         [](const testing::TestParamInfo<StalledDiskCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(TimelineStalledDiskGroomingTest, GroomingHoldsNoQueueAndItsFilesGoOnceTheDiskIsBack)
{
    if (const std::string why = FrozenDirectory::install(); !why.empty())
        GTEST_SKIP() << why;
    TimelineTest::Store store;
    store.policy.maxEvents = 1;
    TimelineManager& manager = store.start();
    ReferencePtr<Timeline> timeline = manager.allocateTimeline("grp", "Group");
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i)
    {
        ReferencePtr<TimelineEvent> event =
            timeline->allocateEvent(etApplication, TimelineEvent::atNone, dirApplication, 0);
        event->commit();
        files.push_back(event->getId() + ".json");
    }
    store.drain();
    const std::string directory = store.policy.storageRoot + "/grp";
    ASSERT_EQ(std::set<std::string>(files.begin(), files.end()), TestFiles::namesIn(directory));

    FrozenDirectory disk(store.policy.storageRoot);
    disk.freeze();
    auto groomed = std::make_shared<std::promise<void>>();
    std::future<void> done = groomed->get_future();
    store.queue.submit("groomEvents", [&manager, groomed] {
        manager.groomNow();
        groomed->set_value();
    });
    EXPECT_EQ(std::future_status::ready, done.wait_for(kAnswered)) << "grooming waited for the frozen disk";
    // The files wait for the disk, and their rows and the report for the files: the index lists
    // what is on disk.
    auto groomedReports = [&] {
        std::vector<TimelineTest::Notice> reports;
        for (const auto& notice : store.notifier.all())
            if (notice.kind == "groomed")
                reports.push_back(notice);
        return reports;
    };
    EXPECT_EQ(3u, store.rows());
    EXPECT_TRUE(groomedReports().empty());

    disk.thaw();
    done.wait();
    store.drain();
    const std::set<std::string> left = TestFiles::namesIn(directory);
    ASSERT_EQ(1u, left.size());
    const std::string kept = left.begin()->substr(0, left.begin()->rfind('.'));
    EXPECT_EQ(1u, store.rows());
    EXPECT_EQ(1u, store.rows("event_id = '" + kept + "'"));
    const std::vector<TimelineTest::Notice> reports = groomedReports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(2u, nlohmann::json::parse(reports[0].json).at("events").size());
}

// A stop while the disk holds an event's file waits for it no longer than the writer's bound. The
// files come once the disk is back, without their rows: the store is gone by then and the engine
// closes the index right after it, so a write that still reached the index would touch freed memory.
// The next start, though the index was closed cleanly, lists them.
TEST(TimelineStalledDiskStopTest, AStopWaitsForTheFrozenDiskNoLongerThanTheWritersBound)
{
    if (const std::string why = FrozenDirectory::install(); !why.empty())
        GTEST_SKIP() << why;
    constexpr int64_t kStopWaitMs = 300;
    TimelineTest::Store store(true, false, {DiskWriter::kMaxQueuedWrites, DiskWriter::kMaxQueuedBytes, kStopWaitMs});
    TimelineManager& manager = store.start();
    ReferencePtr<Timeline> timeline = manager.allocateTimeline("grp", "Group");
    const std::string directory = store.policy.storageRoot + "/grp";
    store.drain();
    FrozenDirectory disk(store.policy.storageRoot);
    disk.freeze();

    std::vector<ReferencePtr<TimelineEvent>> events;
    for (const auto& [type, attachment, direction] : {std::tuple{etAudio, TimelineEvent::atAudio, dirTransmitted},
                                                      std::tuple{etApplication, TimelineEvent::atNone, dirApplication}})
    {
        events.push_back(timeline->allocateEvent(type, attachment, direction, 0));
        if (attachment == TimelineEvent::atAudio)
        {
            events.back()->getAudioBuffer()->setFormat(8000, 1);
            const std::vector<int16_t> samples(8000, 7);
            events.back()->writeAudio(samples.data(), samples.size());
        }
    }
    std::future<void> stopped = std::async(std::launch::async, [&] {
        for (const auto& event : events)
            event->commit();
        eventually([&] { return disk.heldCalls() > 0; }, kStalledAtMost);
        store.manager->stop();
    });
    EXPECT_EQ(std::future_status::ready, stopped.wait_for(kStalledAtMost)) << "the stop waited for the frozen disk";
    EXPECT_GT(disk.heldCalls(), 0u);
    EXPECT_EQ(
        1u,
        store.logger.linesStartingWith("W/TimelineManager: the disk under '" + store.policy.storageRoot + "' is behind")
            .size());
    stopped.wait();
    store.manager.reset();

    disk.thaw();
    std::set<std::string> expected;
    for (const auto& event : events)
        expected.insert(event->getUri().substr(event->getUri().rfind('/') + 1));
    EXPECT_TRUE(
        eventually([&] { return store.writer.isIdle() && TestFiles::namesIn(directory) == expected; }, kStalledAtMost));
    // The index the engine closes after the store's stop is not written by then.
    store.drain();
    EXPECT_EQ(0u, store.rows());

    store.start();
    EXPECT_EQ(expected.size(), store.rows());
    for (const auto& event : events)
        EXPECT_EQ(1u, store.rows("event_id = '" + event->getId() + "'"));
    EXPECT_EQ(1u, store.logger
                      .linesStartingWith("I/TimelineManager: timeline index reconciled with the files under '" +
                                         store.policy.storageRoot + "': 2 rows added, 0 removed")
                      .size());
}
