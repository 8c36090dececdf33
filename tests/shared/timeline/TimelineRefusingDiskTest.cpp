// A timeline store whose disk refuses the event files, full or read-only (a small file system of
// the test's own): what was not stored is counted and told in words, one line per reason at most
// once a second, and the application hears of each such event once, in its end or in an update
// after it; the events stored before and after have their files and rows.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shared/SmallDisk.h"
#include "shared/timeline/TimelineTestSupport.h"

namespace
{
    using Clock = std::chrono::steady_clock;
    using ConfigurationObjects::TimelineEvent::dirApplication;
    using ConfigurationObjects::TimelineEvent::dirTransmitted;
    using ConfigurationObjects::TimelineEvent::etApplication;
    using ConfigurationObjects::TimelineEvent::etAudio;

    constexpr size_t kRefused = 12;

    enum class Condition
    {
        full,
        readOnly
    };

    struct Case
    {
        const char* name;
        Condition condition;
        bool audio;
        const char* reason;
    };

    void PrintTo(const Case& value, std::ostream* out) { *out << value.name; }

    // The count a line tells: "<what>: N (M in all)".
    uint64_t countIn(const std::string& line) { return std::strtoull(line.c_str() + line.rfind(": ") + 2, nullptr, 10); }

    class TimelineRefusingDiskTest : public testing::TestWithParam<Case>
    {
    protected:
        void SetUp() override
        {
            // Before the store's threads start, so that they see it.
            if (const std::string why = disk.mount(); !why.empty())
                GTEST_SKIP() << why;
            store = std::make_unique<TimelineTest::Store>(GetParam().audio);
            store->policy.storageRoot = disk.path() + "/timelines";
        }

        std::string commit(Timeline& timeline, size_t index)
        {
            const bool audio = GetParam().audio;
            ReferencePtr<TimelineEvent> event = timeline.allocateEvent(
                audio ? etAudio : etApplication, audio ? TimelineEvent::atAudio : TimelineEvent::atNone,
                audio ? dirTransmitted : dirApplication, 0);
            if (audio)
            {
                event->getAudioBuffer()->setFormat(8000, 1);
                const std::vector<int16_t> samples(4000, static_cast<int16_t>(index));
                event->writeAudio(samples.data(), samples.size());
            }
            else
            {
                event->setJsonAttachment(("{\"n\":" + std::to_string(index) + "}").c_str());
            }
            event->commit();
            return event->getId();
        }

        bool refuse(bool refusing)
        {
            if (GetParam().condition == Condition::readOnly)
                return disk.setReadOnly(refusing);
            if (!refusing)
                disk.makeRoom();
            return !refusing || disk.fill();
        }

        SmallDisk disk;
        std::unique_ptr<TimelineTest::Store> store;
    };
}

TEST_P(TimelineRefusingDiskTest, WhatTheDiskRefusedIsCountedToldInWordsAndReportedToTheApplication)
{
    TimelineManager& manager = store->start();
    ReferencePtr<Timeline> timeline = manager.allocateTimeline("grp", "Group");
    const std::string before = commit(*timeline, 0);
    store->drain();

    ASSERT_TRUE(refuse(true));
    const Clock::time_point began = Clock::now();
    std::set<std::string> refused;
    for (size_t i = 1; i <= kRefused; ++i)
        refused.insert(commit(*timeline, i));
    store->drain();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
    ASSERT_TRUE(refuse(false));
    const std::string after = commit(*timeline, kRefused + 1);
    store->drain();
    // Tells what the lines' spacing held back.
    manager.stop();

    // Only the events before and after are stored.
    const std::string extension = GetParam().audio ? ".wav" : ".json";
    EXPECT_EQ((std::set<std::string>{before + extension, after + extension}),
              TestFiles::namesIn(store->policy.storageRoot + "/grp"));
    EXPECT_EQ(2u, store->rows());
    EXPECT_EQ(1u, store->rows("event_id = '" + before + "'"));
    EXPECT_EQ(1u, store->rows("event_id = '" + after + "'"));

    // Each event ended once; each refused one was said to be not stored once, in its end or in an
    // update after it, with the reason in words.
    std::map<std::string, int> ends;
    std::map<std::string, int> notStored;
    for (const TimelineTest::Notice& notice : store->notifier.all())
    {
        const nlohmann::json event = nlohmann::json::parse(notice.json);
        const std::string id = event.at("id");
        ends[id] += notice.kind == "ended" ? 1 : 0;
        if (!event.contains("stored"))
        {
            EXPECT_EQ("ended", notice.kind) << notice.json;
            continue;
        }
        EXPECT_EQ(false, event.at("stored")) << notice.json;
        EXPECT_NE(std::string::npos, event.value("notStoredReason", "").find(GetParam().reason)) << notice.json;
        EXPECT_EQ(1, ends[id]) << "not stored, told before its end: " << notice.json;
        ++notStored[id];
    }
    for (const std::string& id : refused)
    {
        EXPECT_EQ(1, ends[id]) << id;
        EXPECT_EQ(1, notStored[id]) << id;
    }
    for (const std::string& id : {before, after})
    {
        EXPECT_EQ(1, ends[id]) << id;
        EXPECT_EQ(0, notStored[id]) << id;
    }

    // One line per reason at most once a second, which together tell the whole count; no bare
    // error numbers.
    const std::vector<std::string> lines = store->logger.linesStartingWith(
        "E/TimelineStorage: event files not stored under '" + store->policy.storageRoot + "' because " +
        GetParam().reason);
    uint64_t told = 0;
    for (const std::string& line : lines)
        told += countIn(line);
    EXPECT_EQ(kRefused, told);
    EXPECT_LE(lines.size(), static_cast<size_t>(2 + seconds));
    for (const std::string& line : store->logger.lines())
    {
        EXPECT_EQ(std::string::npos, line.find("errno=")) << line;
        if (line.rfind("E/", 0) == 0 && line.find("event files not stored") == std::string::npos)
            ADD_FAILURE() << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Disks, TimelineRefusingDiskTest,
    testing::Values(Case{"FullApplication", Condition::full, false, "the disk is full (No space left on device)"},
                    Case{"FullSignedAudio", Condition::full, true, "the disk is full (No space left on device)"},
                    Case{"ReadOnlyApplication", Condition::readOnly, false,
                         "the disk is read-only (Read-only file system)"},
                    Case{"ReadOnlySignedAudio", Condition::readOnly, true,
                         "the disk is read-only (Read-only file system)"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Grooming on a disk that keeps its files: the events it could not remove keep their files and
// rows, nobody hears they went, the refusal is counted and told in words, and once the disk takes
// removals again the next grooming removes them; a restart finds index and files agreeing.
TEST(TimelineGroomingRefusedTest, FilesTheDiskKeepsKeepTheirRowsAndAreNotReportedAsRemoved)
{
    SmallDisk disk;
    if (const std::string why = disk.mount(); !why.empty())
        GTEST_SKIP() << why;
    TimelineTest::Store store;
    store.policy.storageRoot = disk.path() + "/timelines";
    store.policy.maxEvents = 1;
    TimelineManager& manager = store.start();
    ReferencePtr<Timeline> timeline = manager.allocateTimeline("grp", "Group");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
    {
        ReferencePtr<TimelineEvent> event =
            timeline->allocateEvent(etApplication, TimelineEvent::atNone, dirApplication, 0);
        event->commit();
        ids.push_back(event->getId());
        store.drain();
        // Oldest first, all within the age limit.
        const time_t written = time(nullptr) - 300 + 100 * i;
        const timespec times[2] = {{written, 0}, {written, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, event->getUri().substr(7).c_str(), times, 0));
    }
    const std::string group = store.policy.storageRoot + "/grp";
    auto groomed = [&] {
        std::vector<std::string> reports;
        for (const TimelineTest::Notice& notice : store.notifier.all())
            if (notice.kind == "groomed")
                reports.push_back(notice.json);
        return reports;
    };

    ASSERT_TRUE(disk.setReadOnly(true));
    manager.groomNow();
    store.drain();
    EXPECT_EQ(3u, TestFiles::namesIn(group).size());
    EXPECT_EQ(3u, store.rows());
    EXPECT_TRUE(groomed().empty());
    EXPECT_EQ(2u, manager.filesNotRemoved());
    // A line at once, with the reason in words; the spacing holds the second back, for the stop.
    const std::string line = "E/TimelineStorage: groomed event files not removed under '" + store.policy.storageRoot +
                             "' (they stay, with their rows) because the disk is read-only (Read-only file system): ";
    const std::vector<std::string> first =
        store.logger.linesStartingWith("E/TimelineStorage: groomed event files not removed");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(line + "1 (1 in all)", first[0]);

    ASSERT_TRUE(disk.setReadOnly(false));
    manager.groomNow();
    store.drain();
    EXPECT_EQ((std::set<std::string>{ids[2] + ".json"}), TestFiles::namesIn(group));
    EXPECT_EQ(1u, store.rows());
    EXPECT_EQ((std::vector<std::string>{nlohmann::json{{"events", {ids[0], ids[1]}}}.dump()}), groomed());

    timeline.reset();
    manager.stop();
    EXPECT_EQ((std::vector<std::string>{line + "1 (1 in all)", line + "1 (2 in all)"}),
              store.logger.linesStartingWith("E/TimelineStorage: groomed event files not removed"));
    store.start();
    EXPECT_EQ(1u, store.rows());
    EXPECT_TRUE(store.logger.linesStartingWith("I/TimelineManager: timeline index reconciled").empty());
}
