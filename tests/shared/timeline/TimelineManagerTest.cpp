/*
 * Checks how a timeline store keeps the files under its root and the rows of its index in step: by
 * grooming to limits of count and age, by repairs and rebuilding at start, and by clearing an
 * ephemeral store at its stop. Tests set the policy before the start, fill the root through
 * committed events or by writing files directly, then groom or start again and drain before they
 * look. Others use the quota or the index from a second thread, to show that grooming does not
 * hold up callers for its whole length, or stop the store under a running query.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/UtilsBasics.h"
#include "shared/timeline/TimelineIndex.h"
#include "shared/timeline/TimelineTestSupport.h"
#include "shared/util/RiffUtils.h"

namespace
{
    using ConfigurationObjects::TimelineEvent::dirApplication;
    using ConfigurationObjects::TimelineEvent::etApplication;

    bool exists(const std::string& path)
    {
        struct stat info;
        // lstat looks at the name itself, so a symbolic link counts as existing even when its
        // target is gone.
        return lstat(path.c_str(), &info) == 0;
    }

    void age(const std::string& path, int64_t seconds)
    {
        const int64_t now = static_cast<int64_t>(Utils::getWallclockMs() / 1000);
        const timespec times[2] = {{now - seconds, 0}, {now - seconds, 0}};
        // Sets access and modification time alike, in whole seconds. The assertion ends only this
        // helper; the calling test goes on with the failure recorded.
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
    }

    // An event committed through the timeline; its file's path.
    std::string commitEvent(Timeline& timeline, std::string* id = nullptr)
    {
        ReferencePtr<TimelineEvent> event =
            timeline.allocateEvent(etApplication, TimelineEvent::atNone, dirApplication, 0);
        // Only queues the write, so callers drain the store before they use the returned path.
        event->commit();
        if (id != nullptr)
            *id = event->getId();
        return event->getUri().substr(7);
    }

    std::vector<TimelineTest::Notice> groomed(TimelineTest::Store& store)
    {
        // Ended events send notices of their own, so the grooming reports have to be picked out by
        // kind.
        std::vector<TimelineTest::Notice> found;
        for (const auto& notice : store.notifier.all())
            if (notice.kind == "groomed")
                found.push_back(notice);
        return found;
    }
}

TEST(TimelineManagerTest, CountLimitRemovesTheOldestFilesAndRowsAndReportsThem)
{
    TimelineTest::Store store;
    store.policy.maxEvents = 2;
    TimelineManager& manager = store.start();
    ReferencePtr<Timeline> timeline = manager.allocateTimeline("grp", "Group");
    std::vector<std::string> ids(5), paths(5);
    for (int i = 0; i < 5; ++i)
        paths[i] = commitEvent(*timeline, &ids[i]);
    store.drain();
    // Events committed in a row have almost the same file time. Ages of 500, 400, 300, 200 and 100
    // seconds give a clear order, with event 0 the oldest.
    for (int i = 0; i < 5; ++i)
        age(paths[i], 500 - 100 * i);
    manager.groomNow();
    store.drain();

    // Five files against a limit of two: the three oldest, 0 to 2, go, and 3 and 4 stay.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(i >= 3, exists(paths[i])) << i;
    EXPECT_EQ(2u, store.rows());
    const auto reports = groomed(store);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("grp", reports[0].groupId);
    EXPECT_TRUE(reports[0].extraWasNull);
    // One notice covers the whole pass and lists the ids oldest first; comparing JSON arrays
    // checks the order as well.
    EXPECT_EQ((nlohmann::json{{"events", {ids[0], ids[1], ids[2]}}}), nlohmann::json::parse(reports[0].json));

    // Within every limit, nothing more goes.
    manager.groomNow();
    store.drain();
    EXPECT_EQ(2u, store.rows());
    // Still the one report from before: a pass that removes nothing sends no notice.
    EXPECT_EQ(1u, groomed(store).size());
}

TEST(TimelineManagerTest, OpenEventsSurviveAndTheShortfallIsLogged)
{
    TimelineTest::Store store;
    store.policy.maxEvents = 1;
    store.policy.maxEventAgeSecs = 100;
    TimelineManager& manager = store.start();
    ReferencePtr<Timeline> timeline = manager.allocateTimeline("grp", "Group");
    std::vector<ReferencePtr<TimelineEvent>> open;
    for (int i = 0; i < 2; ++i)
    {
        open.push_back(timeline->allocateEvent(etApplication, TimelineEvent::atNone, dirApplication, 0));
        // Saving gives an open application event a file, unlike an open audio event, so grooming
        // has something to find.
        ASSERT_TRUE(open.back()->save());
    }
    store.drain();
    // At 1000 seconds both files are past the age limit of 100, and two files exceed the count
    // limit of 1, so either limit alone would remove something.
    for (const auto& event : open)
        age(event->getUri().substr(7), 1000);
    manager.groomNow();
    store.drain();
    for (const auto& event : open)
        EXPECT_TRUE(exists(event->getUri().substr(7)));
    EXPECT_EQ(2u, timeline->activeEventCount());
    // Two events, each spared once for its age and once for the count, make 4 lines.
    EXPECT_EQ(4u, store.logger.linesStartingWith("W/TimelineManager: event '").size()) << "by age, then by count";
    EXPECT_EQ(1u, store.logger.linesStartingWith("W/TimelineManager: could not groom all events (max=1)").size());
}

TEST(TimelineManagerTest, HostileAndHiddenNamesAreLeftAloneOrRemovedOneByOne)
{
    TimelineTest::Store store;
    store.policy.maxEventAgeSecs = 100;
    // Started before the names below exist, so they are met by grooming and not by the checks at
    // start.
    TimelineManager& manager = store.start();
    const std::string group = store.policy.storageRoot + "/grp";
    const std::string hidden = store.policy.storageRoot + "/.hidden";
    std::filesystem::create_directories(group);
    std::filesystem::create_directories(hidden);

    // A quoted id: bound, it deletes its own row and nothing else.
    TimelineEvent quoted;
    ASSERT_TRUE(quoted.deserialize(R"({"tavricEvent":{"id":"it's","type":3,"started":1}})"));
    quoted.groupId.set("grp");
    ASSERT_EQ(SQLITE_DONE, TimelineIndex::write(store.db(), quoted.indexRow("{}"), true));
    TimelineEvent other;
    ASSERT_TRUE(other.deserialize(R"({"tavricEvent":{"id":"other","type":3,"started":1}})"));
    ASSERT_EQ(SQLITE_DONE, TimelineIndex::write(store.db(), other.indexRow("{}"), true));
    // The bytes FF and FE occur in no valid UTF-8 text but are allowed in a POSIX file name. JSON
    // text has to be UTF-8, so the name cannot go into the grooming report as it is.
    const std::string notUtf8 = group + "/\xff\xfe.json";
    for (const std::string& path : {group + "/it's.json", notUtf8, group + "/.partial.json", hidden + "/old.json"})
    {
        TestFiles::writeFile(path, {'{', '}'});
        age(path, 1000);
    }
    // A link is neither an event file nor a group directory.
    std::filesystem::create_symlink(hidden, store.policy.storageRoot + "/linked");
    std::filesystem::create_symlink(hidden + "/old.json", group + "/link.json");

    manager.groomNow();
    store.drain();
    EXPECT_FALSE(exists(group + "/it's.json"));
    EXPECT_EQ(0u, store.rows("event_id = 'it''s'"));
    // This row has no file at all, and grooming leaves it: the rows that go are those of the files
    // it deletes.
    EXPECT_EQ(1u, store.rows("event_id = 'other'"));
    EXPECT_FALSE(exists(notUtf8));
    const auto reports = groomed(store);
    ASSERT_EQ(1u, reports.size());
    // The quoted name and the one that is not UTF-8; the names starting with a dot and the link
    // are not among them.
    EXPECT_EQ(2u, nlohmann::json::parse(reports[0].json).at("events").size());
    EXPECT_TRUE(exists(group + "/.partial.json"));
    // Also reachable through the directory link "linked", so its survival shows that grooming does
    // not follow that link.
    EXPECT_TRUE(exists(hidden + "/old.json"));
    EXPECT_EQ(1u, store.logger.linesStartingWith("E/TimelineStorage: failed to stat '" + group + "/link.json'").size());
}

TEST(TimelineManagerTest, DeletionsGoInBatchesOf32)
{
    TimelineTest::Store store;
    std::vector<std::string> ids;
    for (int i = 0; i < 33; ++i)
    {
        TimelineIndex::Row row;
        row.eventId = "{ID-" + std::to_string(i) + "}";
        // The first id is asked for in lower case while its row holds capitals, so the table ends
        // up empty only if ids match without regard to case.
        ids.push_back(i == 0 ? "{id-0}" : row.eventId);
        ASSERT_EQ(SQLITE_DONE, TimelineIndex::write(store.db(), row, false));
    }
    size_t statements = 0;
    ASSERT_TRUE(TimelineIndex::deleteEvents(store.db(), ids, &statements));
    // 33 ids at 32 a statement: one full batch and one with a single id.
    EXPECT_EQ(2u, statements);
    EXPECT_EQ(0u, store.rows());
}

TEST(TimelineManagerTest, GroupIdsThatCannotNameADirectoryGetNoTimeline)
{
    TimelineTest::Store store;
    TimelineManager& manager = store.start();
    // The parent directory, a name hidden by its dot, a path of two parts, an empty name and a
    // path with backslashes.
    for (const char* id : {"..", ".hidden", "a/b", "", "x\\..\\y"})
        EXPECT_EQ(nullptr, manager.allocateTimeline(id, "bad")) << id;
    ReferencePtr<Timeline> good = manager.allocateTimeline("good", "Good");
    ASSERT_NE(nullptr, good);
    // An id already in use gives the same timeline object again, even under another display name.
    EXPECT_EQ(good, manager.allocateTimeline("good", "Good again"));
    commitEvent(*good);
    store.drain();
    auto names = [](const std::string& directory) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            found.push_back(entry.path().filename());
        return found;
    };
    // Nothing was made beside the storage root, where ".." would have led, and inside it only the
    // good group has a directory.
    EXPECT_EQ((std::vector<std::string>{"timelines"}), names(store.root.path()));
    EXPECT_EQ((std::vector<std::string>{"good"}), names(store.policy.storageRoot));
}

TEST(TimelineManagerTest, EphemeralStoreLeavesNoRootAndNoRows)
{
    TimelineTest::Store store;
    store.policy.ephemeral = true;
    std::filesystem::create_directories(store.policy.storageRoot + "/old");
    TestFiles::writeFile(store.policy.storageRoot + "/old/x.json", {'{', '}'});
    TimelineManager& manager = store.start();
    // Files of an earlier run are cleared by the start itself, before any event is committed.
    EXPECT_FALSE(exists(store.policy.storageRoot));
    commitEvent(*manager.allocateTimeline("grp", "Group"));
    store.drain();
    // While the store runs the event is indexed as usual; it is the stop that takes files and rows
    // away.
    EXPECT_EQ(1u, store.rows());
    manager.stop();
    EXPECT_FALSE(exists(store.policy.storageRoot));
    EXPECT_EQ(0u, store.rows());
}

TEST(TimelineManagerTest, RebuildIndexesReadableFilesAndSkipsTheRest)
{
    TimelineTest::Store store;
    std::string id;
    {
        TimelineManager& first = store.start();
        commitEvent(*first.allocateTimeline("grp", "Group"), &id);
        store.drain();
        // The first manager has to be gone before the files and the index are changed behind its
        // back.
        store.manager.reset();
    }
    const std::string group = store.policy.storageRoot + "/grp";
    TestFiles::writeFile(group + "/bad.json", {'n', 'o'});
    const int16_t samples[] = {1, 2, 3, 4};
    // This file gets no event JSON, so its row has to be put together from the path: the id from
    // the file name, the group from the directory, and type 1 for audio.
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile((group + "/bare.wav").c_str(), 1, 8000, samples, 4, nullptr, nullptr));
    std::filesystem::create_directories(store.policy.storageRoot + "/empty");
    const std::string before = store.metadataOf(id);
    {
        // Empties the index while the files stay, so the rows found afterwards were made from
        // files. The lock is let go before the store starts.
        std::lock_guard<std::timed_mutex> guard(SqlUtils::transactionLock());
        TimelineIndex::execute(store.db(), "DELETE FROM timeline_events;");
    }

    store.start(true);
    // The committed event and bare.wav; bad.json gets an error line and no row.
    EXPECT_EQ(2u, store.rows());
    EXPECT_EQ(before, store.metadataOf(id));
    EXPECT_EQ(1u, store.rows("event_id = 'bare' AND group_id = 'grp' AND type = 1"));
    EXPECT_EQ(
        1u,
        store.logger.linesStartingWith("E/TimelineManager: database: invalid metadata in file '" + group + "/bad.json'")
            .size());
    EXPECT_FALSE(exists(store.policy.storageRoot + "/empty"));
    EXPECT_TRUE(store.manager->hasDatabase());
}

// A storage root removed while the store runs is made again with a line; the rows of the files
// that went with it do not outlive the next start, though the index was closed cleanly.
TEST(TimelineManagerTest, ARootRemovedWhileRunningIsToldAndItsRowsGoAtTheNextStart)
{
    TimelineTest::Store store;
    TimelineManager& manager = store.start();
    ReferencePtr<Timeline> timeline = manager.allocateTimeline("grp", "Group");
    for (int i = 0; i < 2; ++i)
        commitEvent(*timeline);
    store.drain();
    ASSERT_EQ(2u, store.rows());
    // Takes the files of the first two events but leaves their rows, and the third event then
    // finds no directory to write to.
    std::filesystem::remove_all(store.policy.storageRoot);
    std::string kept;
    commitEvent(*timeline, &kept);
    store.drain();
    EXPECT_EQ(1u, store.logger
                      .linesStartingWith("W/TimelineStorage: the storage root '" + store.policy.storageRoot +
                                         "' went away while the store ran and was made again")
                      .size());
    timeline.reset();
    manager.stop();

    // The index now holds three rows and the root one event file, so two rows go and none is
    // added.
    store.start();
    EXPECT_EQ(1u, store.rows());
    EXPECT_EQ(1u, store.rows("event_id = '" + kept + "'"));
    EXPECT_EQ(1u, store.logger
                      .linesStartingWith("I/TimelineManager: timeline index reconciled with the files under '" +
                                         store.policy.storageRoot + "': 0 rows added, 2 removed")
                      .size());
    // Agreeing, the next start says nothing.
    store.manager->stop();
    store.start();
    // The logger keeps the lines of the earlier starts, so a count still at 1 means that the last
    // one logged none.
    EXPECT_EQ(1u, store.logger.linesStartingWith("I/TimelineManager: timeline index reconciled").size());
}

TEST(TimelineManagerTest, QuotaGrantsWhatRemains)
{
    TimelineTest::Store store;
    store.policy.maxMemMb = 1;
    TimelineManager& manager = store.start();
    struct Step
    {
        bool allocate;
        size_t bytes;
        size_t expected; // granted, or in use after a release
    };
    // With 1000000 bytes in all, 600000 are granted, then only the 400000 left of the next 600000,
    // then nothing. A request for 0 is logged as an error. Releasing 300000 leaves 700000 in use;
    // releasing 900000 is more than that, so the use stops at 0 with an error instead of wrapping.
    const Step steps[] = {{true, 600000, 600000}, {true, 600000, 400000},  {true, 10, 0},
                          {true, 0, 0},           {false, 300000, 700000}, {false, 900000, 0}};
    for (const Step& step : steps)
    {
        if (step.allocate)
            EXPECT_EQ(step.expected, manager.allocateQuotaBytes(step.bytes)) << step.bytes;
        else
        {
            manager.releaseQuotaBytes(step.bytes);
            EXPECT_EQ(step.expected, manager.getMemoryInUse()) << step.bytes;
        }
    }
    EXPECT_EQ(1u, store.logger.linesStartingWith("E/TimelineManager: request for 0 bytes!!").size());
    EXPECT_EQ(1u, store.logger.linesStartingWith("E/TimelineManager: releaseQuotaBytes of 900000").size());
}

TEST(TimelineManagerTest, QuotaRequestsDoNotWaitForGrooming)
{
    TimelineTest::Store store;
    store.policy.maxEvents = 1;
    TimelineManager& manager = store.start();
    const std::string group = store.policy.storageRoot + "/grp";
    std::filesystem::create_directories(group);
    // With a limit of 1, grooming has 4999 files to delete, long enough for a blocked quota
    // request to stand out.
    for (int i = 0; i < 5000; ++i)
        TestFiles::writeFile(group + "/" + std::to_string(i) + ".json", {'{', '}'});

    std::atomic<bool> done{false};
    std::atomic<int64_t> longestMicros{0};
    std::thread writer([&] {
        // Bounds the loop in case grooming takes very long, so that the join below still returns.
        const int64_t deadline = Utils::getTickMs() + 30000;
        while (!done && Utils::getTickMs() < deadline)
        {
            const int64_t began = Utils::getTickMicros();
            // Gives back just what was granted, so the memory in use does not climb from round to
            // round.
            manager.releaseQuotaBytes(manager.allocateQuotaBytes(3200));
            longestMicros = std::max<int64_t>(longestMicros, Utils::getTickMicros() - began);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const int64_t groomingBegan = Utils::getTickMicros();
    // Keep ASSERT macros out of the stretch between the thread's start and its join: returning
    // with a joinable std::thread would end the whole process.
    manager.groomNow();
    const int64_t groomingMicros = Utils::getTickMicros() - groomingBegan;
    done = true;
    writer.join();
    store.drain();
    // One file is left, so the grooming really was deleting while the writer took its
    // measurements.
    EXPECT_EQ(1u, std::distance(std::filesystem::directory_iterator(group), {}));
    // A request that waited for the grooming would wait about as long as the grooming ran; on a
    // busy machine both stretch, and a descheduled writer alone stays well below half of it.
    EXPECT_LT(longestMicros.load(), std::max<int64_t>(50000, groomingMicros / 2)) << groomingMicros;
}

TEST(TimelineManagerTest, QueriesWaitForOneDeletionBatchNotTheWholeGrooming)
{
    TimelineTest::Store store;
    store.policy.maxEvents = 1;
    TimelineManager& manager = store.start();
    ReferencePtr<Timeline> timeline = manager.allocateTimeline("grp", "Group");
    const std::string group = store.policy.storageRoot + "/grp";
    std::filesystem::create_directories(group);
    {
        // One transaction holds all 5000 inserts, as SQLite would otherwise commit each by itself.
        // Lock and transaction both end with this block; grooming and queries below need the index
        // free.
        std::lock_guard<std::timed_mutex> transaction(SqlUtils::transactionLock());
        ASSERT_TRUE(TimelineIndex::execute(store.db(), "BEGIN TRANSACTION;"));
        for (int i = 0; i < 5000; ++i)
        {
            TestFiles::writeFile(group + "/" + std::to_string(i) + ".json", {'{', '}'});
            TimelineIndex::Row row;
            row.eventId = std::to_string(i);
            row.groupId = "grp";
            ASSERT_EQ(SQLITE_DONE, TimelineIndex::write(store.db(), row, false));
        }
        ASSERT_TRUE(TimelineIndex::execute(store.db(), "COMMIT TRANSACTION;"));
    }

    // Queries get the index between batches of deletions, not only before or after all of them:
    // right after a query the index holds some of the rows the grooming removes. Told by order,
    // not by time, as a loaded machine may keep a query waiting past its limit ("database busy").
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> busy{0};
    std::atomic<int> betweenBatches{0};
    std::thread reader([&] {
        const int64_t deadline = Utils::getTickMs() + 120000;
        while (!done && Utils::getTickMs() < deadline)
        {
            const auto answer = nlohmann::json::parse(timeline->query(R"({"maxCount":5})"));
            if (!answer.at("success"))
            {
                // 5 is SQLITE_BUSY. A query refused this way is counted apart and tried again; any
                // other error fails the test.
                EXPECT_EQ("database busy [dberror=5]", answer.at("errorMessage"));
                ++busy;
                continue;
            }
            ++answered;
            const uint64_t rows = store.rows();
            // Before the first batch there are 5000 rows and after the last there is 1, so a
            // number in between proves that this query got in while the deletion was part way
            // through.
            betweenBatches += rows > 1 && rows < 5000 ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    manager.groomNow();
    // The reader has to keep going until the queue is empty, as rows may still be waiting for
    // deletion when groomNow returns.
    store.drain();
    done = true;
    reader.join();
    EXPECT_EQ(1u, store.rows());
    EXPECT_GT(answered.load(), 0) << busy.load() << " busy";
    EXPECT_GT(betweenBatches.load(), 0) << answered.load() << " answered, " << busy.load() << " busy";
}

TEST(TimelineManagerTest, TemporariesLeftByAnEarlierRunAreReclaimedAtStart)
{
    TimelineTest::Store store;
    const std::string root = store.policy.storageRoot;
    const std::string group = root + "/grp";
    const std::string crashed = root + "/crashed";
    const std::string hidden = root + "/.hidden";
    for (const std::string& directory : {group, crashed, hidden})
        std::filesystem::create_directories(directory);
    // A temporary is named with a dot, the event's file name and a number. One lies in a group
    // that also holds other files, the other is alone in its directory.
    const std::string stale[] = {group + "/.{a}.wav.123", crashed + "/.{b}.json.4294967295"};
    const std::string kept[] = {
        group + "/.{c}.wav.77", // written during this run
        group + "/.{d}.wav.x1", // not a name of ours
        group + "/.notes",      // not a name of ours
        hidden + "/.{e}.wav.5", // not in a group directory
        group + "/{f}.json",    // an event
    };
    for (const std::string& path : stale)
    {
        TestFiles::writeFile(path, {'R', 'I', 'F', 'F'});
        age(path, 100000);
    }
    for (const std::string& path : kept)
    {
        TestFiles::writeFile(path, {'{', '}'});
        // The first kept file has the same form of name as the stale ones and differs only in its
        // age, so it shows that the file time decides.
        if (path != kept[0])
            age(path, 100000);
    }
    // A link of that name is not a file of ours; what it names stays.
    const std::string outside = store.root.file("outside.wav");
    TestFiles::writeFile(outside, {'x'});
    std::filesystem::create_symlink(outside, group + "/.{g}.wav.9");

    // The clearing is part of the start, so all files had to be in place before it, and the checks
    // follow without a drain.
    store.start();
    for (const std::string& path : stale)
        EXPECT_FALSE(exists(path)) << path;
    for (const std::string& path : kept)
        EXPECT_TRUE(exists(path)) << path;
    EXPECT_TRUE(exists(group + "/.{g}.wav.9"));
    EXPECT_TRUE(exists(outside));
    EXPECT_FALSE(exists(crashed)) << "left empty, so removed";
    EXPECT_EQ(
        1u,
        store.logger.linesStartingWith("I/TimelineManager: removed 2 temporary files left by an earlier run").size());
}

TEST(TimelineManagerTest, StoppingEndsACallersStatementThatStillRuns)
{
    TimelineTest::Store store;
    // d holds strings of 1, 2, 4 and so on up to 65536 letters, 17 rows, and joined with itself
    // twice it gives 17 x 17 x 17 = 4913. The patterns end in a letter the strings lack, so LIKE
    // searches them in vain: long work inside single function calls, where the endless counter
    // below makes many short steps.
    const std::string likes = "WITH RECURSIVE d(x) AS (SELECT 'a' UNION ALL SELECT x || x FROM d WHERE length(x) < "
                              "65536) SELECT d.x LIKE '%" +
                              std::string(61, 'a') + "b', d.x LIKE '%" + std::string(61, 'a') +
                              "c' FROM d, d AS e, d AS f";
    for (const std::string& sql :
         {std::string("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c"), likes})
    {
        TimelineManager& manager = store.start();
        ReferencePtr<Timeline> timeline = manager.allocateTimeline("grp", "Group");
        Timeline::Settings settings = timeline->settings();
        // Far above the 5 seconds allowed below, so a quick end comes from the stop and not from
        // this run limit.
        settings.queryRunLimitMs = 20000;
        timeline->configure(settings);
        std::mutex lock;
        std::string answer;
        // The callback may run on another thread, hence the lock. It refers to locals of this
        // round of the loop, so it has to be called before they go out of scope.
        timeline->queryLater(nlohmann::json{{"sql", sql}}.dump(), [&](const std::string& result) {
            std::lock_guard<std::mutex> guard(lock);
            answer = result;
        });
        // Gives the statement time to be running when the stop comes, rather than still waiting
        // its turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int64_t began = Utils::getTickMs();
        manager.stop();
        // The statement would run 20 s; a loaded machine still stops well within 5.
        EXPECT_LT(Utils::getTickMs() - began, 5000) << sql;
        {
            std::lock_guard<std::mutex> guard(lock);
            // 9 is SQLITE_INTERRUPT: the caller whose statement was cut off still gets an answer,
            // and has it by the time stop returns.
            EXPECT_NE(std::string::npos, answer.find("\"errorMessage\":\"interrupted [dberror=9]\"")) << answer;
        }

        // The store starts again and serves: an event is written and read back.
        TimelineManager& again = store.start();
        ReferencePtr<Timeline> next = again.allocateTimeline("grp", "Group");
        std::string id;
        commitEvent(*next, &id);
        store.drain();
        const auto read = nlohmann::json::parse(next->query(R"({"maxCount":1,"mostRecentFirst":true})"));
        ASSERT_TRUE(read.at("success").get<bool>()) << read;
        EXPECT_EQ(id, read.at("events").at(0).at("id"));
    }
}

// A file named other than the id it holds is put right at the first start: renamed after its id,
// or set aside whole when the id is another file's or cannot name a file; no start after it
// meets the file again, and none writes an error for it.
TEST(TimelineManagerTest, AFileNamedOtherThanItsIdIsPutRightOnceAndNothingIsLost)
{
    TimelineTest::Store store;
    std::string kept;
    std::string moved;
    std::string group;
    {
        TimelineManager& first = store.start();
        ReferencePtr<Timeline> timeline = first.allocateTimeline("grp", "Group");
        const std::string keptPath = commitEvent(*timeline, &kept);
        const std::string movedPath = commitEvent(*timeline, &moved);
        store.drain();
        group = keptPath.substr(0, keptPath.rfind('/'));
        // Holds the same id as the file it was copied from, which is still there, so it can only
        // be set aside. The renamed file below holds an id that no other file has, so it can get
        // its own name back.
        std::filesystem::copy_file(keptPath, group + "/copy.json");
        std::filesystem::rename(movedPath, group + "/renamed.json");
        // Used as a file name, this id would lead out of the group directory.
        const std::string outside = R"({"tavricEvent":{"id":"../outside","type":3,"started":1}})";
        TestFiles::writeFile(group + "/outside.json", std::vector<uint8_t>(outside.begin(), outside.end()));
        timeline.reset();
        store.manager.reset();
    }

    // The first start puts the files right; the second has to find the same names and rows and add
    // no further line.
    for (int start = 0; start < 2; ++start)
    {
        store.start();
        EXPECT_EQ(
            (std::set<std::string>{kept + ".json", moved + ".json", ".copy.json.unindexed", ".outside.json.unindexed"}),
            TestFiles::namesIn(group))
            << start;
        // The kept and the renamed event; the two files set aside have no rows.
        EXPECT_EQ(2u, store.rows());
        EXPECT_EQ(1u, store.rows("event_id = '" + moved + "'"));
        store.manager->stop();
    }
    const std::vector<std::string> lines = store.logger.linesStartingWith(
        "W/TimelineManager: event files under '" + store.policy.storageRoot + "' named other than the id they hold");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("'): 1 renamed after their id, 2 set aside as '.<name>.unindexed' "
                                               "(their id is another file's or cannot name a file), 0 left as they "
                                               "were"))
        << lines[0];
    // rfind with position 0 can match only at the start of the line, so this fails on lines of
    // error level and not on an "E/" further in.
    for (const std::string& line : store.logger.lines())
        EXPECT_NE(0u, line.rfind("E/", 0)) << line;
}
