/*
 * Follows timeline events from allocation to the disk and compares what arrives there: the event's
 * file, its row in the index, the notices and the log. Writing goes through a queue, so a test
 * drains the store before it looks at a file or a row. Application events become JSON files and
 * audio events WAVE files, both with the same metadata text as their row, and with signing on a
 * signature covers the event. Further tests take the paths where the file cannot be made, its
 * directory vanishes or the signer's key is bad.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "shared/crypto/Crypto.h"
#include "shared/crypto/StreamSigners.h"
#include "shared/timeline/TimelineTestSupport.h"
#include "shared/util/RiffUtils.h"

namespace
{
    using ConfigurationObjects::TimelineEvent::dirApplication;
    using ConfigurationObjects::TimelineEvent::dirTransmitted;
    using ConfigurationObjects::TimelineEvent::etApplication;
    using ConfigurationObjects::TimelineEvent::etAudio;

    std::string pathOf(const ReferencePtr<TimelineEvent>& event) { return event->getUri().substr(7); }

    // Keys of every object, in the order the text lists them, are ascending.
    bool keysAscend(const std::string& text)
    {
        bool ascending = true;
        // The order has to be watched during the parse: nlohmann::json keeps object members in a
        // sorted map, so the finished value no longer shows how the text listed them.
        nlohmann::json::parser_callback_t check =
            [&, last = std::vector<std::string>{}](int depth, nlohmann::json::parse_event_t event,
                                                   nlohmann::json& parsed) mutable {
                // Makes room on the first visit to a depth, so that last[depth] below is in range.
                if (last.size() <= static_cast<size_t>(depth))
                    last.resize(depth + 1);
                if (event == nlohmann::json::parse_event_t::object_start)
                    last[depth] = "";
                if (event == nlohmann::json::parse_event_t::key)
                {
                    const std::string key = parsed.get<std::string>();
                    ascending = ascending && last[depth] < key;
                    last[depth] = key;
                }
                // True tells the parser to keep the value; the callback only watches.
                return true;
            };
        const nlohmann::json parsed = nlohmann::json::parse(text, check);
        return ascending;
    }
}

TEST(TimelineEventTest, ApplicationEventFileIsItsIndexRowWithSortedKeys)
{
    TimelineTest::Store store;
    ReferencePtr<Timeline> timeline = store.start().allocateTimeline("grp", "Group");
    ReferencePtr<TimelineEvent> event =
        timeline->allocateEvent(etApplication, TimelineEvent::atNone, dirApplication, 0);
    // Neither text that is not JSON nor JSON nested deeper than any document (copying it would
    // overflow the stack) becomes an attachment.
    for (const std::string& refused : {std::string("not json {"), std::string(20000, '[') + std::string(20000, ']')})
        event->setJsonAttachment(refused.c_str());
    const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
    event->setBlobAttachment(bytes, sizeof(bytes));
    // Commit ends the event and queues its write, so file, row and notice may be read only after
    // the drain.
    event->commit();
    store.drain();

    const std::string text = TimelineTest::fileText(pathOf(event));
    // Compared as text and not as parsed JSON, so the row has to repeat the file byte for byte,
    // key order included.
    EXPECT_EQ(text, store.metadataOf(event->getId()));
    EXPECT_TRUE(keysAscend(text)) << text;
    const auto stored = nlohmann::json::parse(text);
    EXPECT_FALSE(stored.contains("signature"));
    const auto& body = stored.at("tavricEvent");
    EXPECT_EQ("01ABFF", body.at("blobAttachment"));
    EXPECT_FALSE(body.contains("jsonAttachment"));
    EXPECT_FALSE(body.contains("inProgress"));
    EXPECT_EQ("grp", body.at("groupId"));
    // The row repeats parts of the JSON as columns that SQL can filter on; etApplication is stored
    // as 3.
    EXPECT_EQ(1u, store.rows("in_progress = 0 AND ts_ended > 0 AND group_id = 'grp' AND type = 3"));

    // Reported once as ended and gone from the list.
    const auto notices = store.notifier.all();
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ("ended", notices[0].kind);
    // The notice carries the inner object alone, without the "tavricEvent" wrapper that the file
    // has.
    EXPECT_EQ(nlohmann::json::parse(notices[0].json), body);
    EXPECT_EQ(0u, timeline->activeEventCount());
}

TEST(TimelineEventTest, SignedJsonFileVerifiesOverTheEventObjectAndAnEditFails)
{
    TimelineTest::Store store(true);
    ReferencePtr<Timeline> timeline = store.start().allocateTimeline("grp", "Group");
    ReferencePtr<TimelineEvent> event =
        timeline->allocateEvent(etApplication, TimelineEvent::atNone, dirApplication, 0);
    event->setJsonAttachment(R"({"note":"hello"})");
    event->commit();
    store.drain();

    const auto stored = nlohmann::json::parse(TimelineTest::fileText(pathOf(event)));
    // The signature covers the compact dump of the inner object, not the whole file. Parsing and
    // dumping gives the signed bytes again because nlohmann::json writes sorted keys without
    // spaces; a change in how events are serialized would break this match.
    const std::string signed_ = stored.at("tavricEvent").dump();
    EXPECT_EQ(TimelineTest::certificate().certificatePem, stored.at("signature").at("cert"));
    const std::vector<uint8_t> signature = CryptoTest::fromHex(stored.at("signature").at("sig"));
    auto verifies = [&](const std::string& text) {
        std::string error;
        return Crypto::verifyUsingCertificateFromBuffers(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                                         TimelineTest::certificate().certificatePem.c_str(),
                                                         signature.data(), signature.size(), error);
    };
    EXPECT_TRUE(verifies(signed_));
    std::string edited = signed_;
    // Turns "hello" into "jello": one byte differs while the length and the JSON form stay good,
    // so only the signature can tell.
    edited[edited.find("hello")] = 'j';
    EXPECT_FALSE(verifies(edited));
}

TEST(TimelineEventTest, SignedAudioEventIsWrittenOffTheCallerAndVerifies)
{
    TimelineTest::Store store(true);
    TimelineManager& manager = store.start();
    ReferencePtr<Timeline> timeline = manager.allocateTimeline("grp", "Group");
    ReferencePtr<TimelineEvent> event = timeline->allocateEvent(etAudio, TimelineEvent::atAudio, dirTransmitted, 0);
    // The format comes before the samples, as the duration follows from it: 8000 samples at 8000
    // Hz mono are the 1000 ms expected below.
    event->getAudioBuffer()->setFormat(8000, 1);
    std::vector<int16_t> samples(8000, 3);
    event->writeAudio(samples.data(), samples.size());

    // While open, a save writes only the row.
    event->save();
    store.drain();
    struct stat info;
    // stat has to fail here: the samples stay in memory until the commit, while the index already
    // lists the event as open.
    EXPECT_NE(0, stat(pathOf(event).c_str(), &info));
    EXPECT_EQ(1u, store.rows("in_progress = 1 AND ts_ended = 0"));

    event->commit();
    store.drain();
    EventVerifier verifier;
    RiffUtils::WaveContents contents;
    // Asserted, because the checks below use contents, which a failed read may leave unfilled.
    ASSERT_TRUE(RiffUtils::readWaveFile(pathOf(event).c_str(), &verifier, false, true, contents));
    EXPECT_EQ(samples, contents.samples);
    // The JSON carried inside the WAVE file is the same text as the metadata in the index row.
    EXPECT_EQ(contents.json, store.metadataOf(event->getId()));
    const auto audio = nlohmann::json::parse(contents.json).at("tavricEvent").at("audio");
    EXPECT_EQ(1000.0, audio.at("ms").get<double>());
    EXPECT_EQ(8000u, audio.at("samples").get<size_t>());
    EXPECT_EQ(0u, manager.getMemoryInUse()) << "the buffer's quota comes back after the write";
    EXPECT_EQ(1u, store.rows("in_progress = 0 AND direction = 2"));
}

TEST(TimelineEventTest, SavesThatWriteNothingLeaveNoRowOrSayFalse)
{
    TimelineTest::Store store;
    TimelineManager& manager = store.start();
    // A plain file where the group directory should be: the event file cannot be made.
    std::filesystem::create_directories(store.policy.storageRoot);
    TestFiles::writeFile(store.policy.storageRoot + "/blocked", {'x'});
    ReferencePtr<Timeline> blocked = manager.allocateTimeline("blocked", "Blocked");
    ReferencePtr<TimelineEvent> event = blocked->allocateEvent(etApplication, TimelineEvent::atNone, dirApplication, 0);
    // Handed to the disk writer, which finds out.
    EXPECT_TRUE(event->save());
    store.drain();
    EXPECT_EQ(0u, store.rows()) << "no row lists a file that is not there";
    EXPECT_EQ(
        1u,
        store.logger.linesStartingWith("E/TimelineStorage: cannot open '" + pathOf(event) + "' for writing").size());

    TimelineEvent read;
    ASSERT_TRUE(read.deserialize(R"({"tavricEvent":{"id":"a","type":3,"started":1,"uri":"http://x/a.json"}})"));
    // The URI names no local file to write, so save refuses at once, where the blocked event above
    // was accepted and failed later.
    EXPECT_FALSE(read.save());
    EXPECT_EQ(1u, store.logger.linesStartingWith("F/TimelineEvent: unsupported event uri 'http://x/a.json'").size());

    // In turn: no wrapper object, no id, no type, no start time, and text cut short. The event
    // still holds id "a" from the good read above, so an empty id shows that a failed read also
    // clears what was there.
    for (const char* text :
         {R"({"id":"a","type":3,"started":1})", R"({"tavricEvent":{"type":3,"started":1}})",
          R"({"tavricEvent":{"id":"a","started":1}})", R"({"tavricEvent":{"id":"a","type":3}})", "{"})
    {
        EXPECT_FALSE(read.deserialize(text)) << text;
        EXPECT_TRUE(read.getId().empty()) << text;
    }
}

namespace
{
    // A committed audio event of one second; the caller drains the storage queue.
    ReferencePtr<TimelineEvent> recordAudio(Timeline& timeline, const std::function<void()>& whileOpen)
    {
        ReferencePtr<TimelineEvent> event = timeline.allocateEvent(etAudio, TimelineEvent::atAudio, dirTransmitted, 0);
        event->getAudioBuffer()->setFormat(8000, 1);
        const std::vector<int16_t> samples(8000, 5);
        event->writeAudio(samples.data(), samples.size());
        // Runs once the samples are in the buffer and before the commit, the stretch in which the
        // audio event has no file yet.
        whileOpen();
        event->commit();
        return event;
    }
}

TEST(TimelineEventTest, AudioEventOutlivesHousekeepingRightAfterStart)
{
    for (const bool signing : {false, true})
    {
        TimelineTest::Store store(signing);
        TimelineManager& manager = store.start();
        ReferencePtr<Timeline> timeline = manager.allocateTimeline("grp", "Group");
        const std::string directory = store.policy.storageRoot + "/grp";
        // Grooming's first run comes at once and removes directories that hold no file.
        ReferencePtr<TimelineEvent> groomed = recordAudio(*timeline, [&] {
            // The group directory is empty at this moment, just what grooming removes, and still
            // it has to stay because the commit will write there.
            manager.groomNow();
            store.drain();
            EXPECT_TRUE(std::filesystem::is_directory(directory)) << signing;
        });
        // A directory gone all the same is made again for the file.
        ReferencePtr<Timeline> other = manager.allocateTimeline("other", "Other");
        ReferencePtr<TimelineEvent> removed = recordAudio(*other, [&] {
            store.drain();
            // remove deletes a directory only when it is empty and returns false when there is
            // none, so the assertion also shows that the directory was made before the commit. If
            // it fails it leaves just this lambda, and the event is still committed.
            ASSERT_TRUE(std::filesystem::remove(store.policy.storageRoot + "/other")) << signing;
        });
        store.drain();
        for (const auto& event : {groomed, removed})
        {
            RiffUtils::WaveContents contents;
            EXPECT_TRUE(RiffUtils::readWaveFile(pathOf(event).c_str(), nullptr, false, true, contents)) << signing;
            EXPECT_EQ(8000u, contents.samples.size()) << signing;
            EXPECT_EQ(1u, store.rows("in_progress = 0 AND event_id = '" + event->getId() + "'")) << signing;
        }
        // Catches errors that were logged although file and row came out right in the end.
        for (const std::string& line : store.logger.linesStartingWith("E/"))
            ADD_FAILURE() << line;
    }
}

TEST(TimelineEventTest, AudioEventThatCannotBeWrittenIsNeitherReportedSavedNorIndexed)
{
    for (const bool signing : {false, true})
    {
        TimelineTest::Store store(signing);
        TimelineManager& manager = store.start();
        std::filesystem::create_directories(store.policy.storageRoot);
        // A plain file takes the name of the group directory, so neither a signed nor an unsigned
        // event file can be created below it.
        TestFiles::writeFile(store.policy.storageRoot + "/blocked", {'x'});
        ReferencePtr<Timeline> blocked = manager.allocateTimeline("blocked", "Blocked");
        ReferencePtr<TimelineEvent> event = recordAudio(*blocked, [] {});
        store.drain();
        EXPECT_EQ(0u, store.rows()) << signing;
        EXPECT_TRUE(
            store.logger.linesStartingWith("D/TimelineEvent: audio event " + event->getId() + " saved to disk").empty())
            << signing;
        EXPECT_EQ(
            1u, store.logger.linesStartingWith("E/TimelineEvent: audio event " + event->getId() + " could not be saved")
                    .size())
            << signing;
        // The samples' bytes go back to the quota on the failing path too; otherwise each lost
        // recording would shrink what later ones can get.
        EXPECT_EQ(0u, manager.getMemoryInUse()) << signing;
    }
}

// The timeline's key names a file that comes to hold an inconsistent key: that is the store's
// condition, not each event's. It is told once with the reason while events and audio events are
// stored unsigned, told again with the count when a good key signs again, and at the stop with
// what is left.
TEST(TimelineEventTest, ASignerThatCannotOpenIsToldOnceAndCountedNotALinePerEvent)
{
    TimelineTest::Store store(true);
    const std::string keyFile = store.root.file("timeline.key");
    const std::string inconsistent = CryptoTest::pemWithChangedPrivatePart(TimelineTest::certificate().key);
    TestFiles::writeFile(keyFile, std::vector<uint8_t>(inconsistent.begin(), inconsistent.end()));
    // The key is given as a reference to a file, so rewriting that file further down changes the
    // key while the store runs, without a restart.
    store.policy.security.key = "@file://" + keyFile;
    TimelineManager& manager = store.start();
    ReferencePtr<Timeline> timeline = manager.allocateTimeline("grp", "Group");
    // Commits count application events and one audio event, count + 1 in all, and drains, so that
    // a batch is stored before the key file changes again.
    auto commitEvents = [&](int count) {
        std::vector<ReferencePtr<TimelineEvent>> events;
        for (int i = 0; i < count; ++i)
        {
            events.push_back(timeline->allocateEvent(etApplication, TimelineEvent::atNone, dirApplication, 0));
            events.back()->commit();
        }
        events.push_back(recordAudio(*timeline, [] {}));
        store.drain();
        return events;
    };

    for (const ReferencePtr<TimelineEvent>& event : commitEvents(20))
    {
        // The audio event of the batch has a WAVE file, which does not parse as JSON.
        if (event->getUri().ends_with(".json"))
        {
            EXPECT_FALSE(nlohmann::json::parse(TimelineTest::fileText(pathOf(event))).contains("signature"));
        }
    }
    const auto told = store.logger.linesStartingWith("E/TimelineEvent: cannot initialize signer for event");
    // All 21 events, 20 application and one audio, share this one line.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("the private key is invalid"), std::string::npos) << told[0];

    const std::string& good = TimelineTest::certificate().keyPem;
    TestFiles::writeFile(keyFile, std::vector<uint8_t>(good.begin(), good.end()));
    const std::vector<ReferencePtr<TimelineEvent>> signedEvents = commitEvents(1);
    EXPECT_TRUE(nlohmann::json::parse(TimelineTest::fileText(pathOf(signedEvents[0]))).contains("signature"));
    EXPECT_EQ(store.logger.linesStartingWith("I/TimelineEvent: timeline events are signed again; 21 were stored unsigned")
                  .size(),
              1u);

    TestFiles::writeFile(keyFile, std::vector<uint8_t>(inconsistent.begin(), inconsistent.end()));
    commitEvents(2);
    // No good key comes back this time, so the stop has to report the count: 2 + 1 = 3. The count
    // began anew when signing worked again, or it would read 24.
    manager.stop();
    EXPECT_EQ(store.logger.linesStartingWith("E/TimelineEvent: cannot initialize signer for event").size(), 2u);
    EXPECT_EQ(store.logger
                  .linesStartingWith("W/TimelineEvent: 3 timeline events were stored unsigned since their signer could "
                                     "not be opened")
                  .size(),
              1u);
}
