/*
 * Runs a TavricSemServer against a recording engine and judges it by the engine calls it makes,
 * the log lines it writes and the trackers it holds. Groups documents reach the server by a direct
 * call, a file or a command, and engine events are raised by hand through api.events. The work
 * happens on the server's main queue, so a test settles that queue, or polls with a time limit,
 * before it looks. Reading the recorded engine calls takes them out, whereas log lines pile up, so
 * tests that repeat a message note a mark in the log first. Tests of the configuration signal also
 * use real named semaphores and lock files.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/ExecutorTestSupport.h"

#include "RecordingEngineApi.h"
#include "shared/LogLines.h"
#include "shared/TestFiles.h"
#include "tavricsem/TavricSemServer.h"

namespace
{
    using Calls = std::vector<std::string>;

    // Gives one group as JSON text, ready for document(). The default encoder 0 is one the server
    // replaces before it creates the group, as the document test shows, and `encrypted` false
    // leaves the password out.
    std::string group(const std::string& id, const std::string& name, int encoder = 0, bool encrypted = true)
    {
        nlohmann::json j = {{"id", id},
                            {"name", name},
                            {"type", 1},
                            {"rx", {{"address", "239.42.0.1"}, {"port", 49000}}},
                            {"tx", {{"address", "239.42.0.1"}, {"port", 49000}}},
                            {"txAudio", {{"encoder", encoder}}}};
        if (encrypted)
            j["cryptoPassword"] = "00112233445566778899AABBCCDDEEFF";
        return j.dump();
    }

    // Joins the texts unparsed, so a test can also pass JSON it changed by hand. No groups at all
    // gives the 13 characters {"groups":[]}, a valid document that drops the tracked groups.
    std::string document(const std::vector<std::string>& groups)
    {
        std::string text = "{\"groups\":[";
        for (size_t i = 0; i < groups.size(); ++i)
            text += (i > 0 ? "," : "") + groups[i];
        return text + "]}";
    }

    // Holds what a server needs to run, but leaves building it to the test, because the
    // configuration and the engine's results have to be set before the server is constructed and
    // started.
    class TavricSemServerTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            configuration.id = "svc";
            // A named semaphore is visible to the whole machine, so the tests of the signal set a
            // name of their own, mostly one that carries the process id.
            configuration.configurationCheckSignalName.clear();
        }
        // Ends the server while the logger, the engine and the configuration it was built on still
        // exist.
        void TearDown() override { server.reset(); }

        // Starts a server and forgets the engine calls of the start, so a test begins with an
        // empty record. A group created before start() returns would be forgotten too, so tests
        // whose groups source answers at once start by hand. A failed ASSERT here leaves this
        // helper but not the test that called it.
        void startServer(TavricSemServerOptions options = {})
        {
            // A test that starts a second server resets the first beforehand: this assignment
            // builds the new server before it destroys the old one, and a server's end clears the
            // global instance through which engine events arrive.
            server = std::make_unique<TavricSemServer>(&configuration, api, options);
            ASSERT_TRUE(server->start());
            api.takeCalls();
        }

        // Runs what is queued, then what that queued (a document queues a housekeeping).
        void settle()
        {
            // A round returns once its empty task has run behind what was queued before it. With a
            // document queued, round one covers the document, round two the housekeeping it
            // queued, and round three what that housekeeping queued in turn.
            for (int i = 0; i < 3; ++i)
                server->getMainQueue().submitAndWait("settle", [] {});
        }

        // Goes past the file watcher and the command, straight to the method that takes a
        // document's bytes. The size travels with the pointer, so empty text and text with a NUL
        // byte arrive as they are.
        void feed(const std::string& text)
        {
            server->processGroupsConfigurationContentChange(reinterpret_cast<const uint8_t*>(text.data()), text.size());
            settle();
        }

        // Narrows the record to the three calls that change groups. They are taken out by this, so
        // a second call straight after the first finds nothing unless the server did more.
        Calls groupCalls() { return api.takeCallNames({"createGroup", "deleteGroup", "joinGroup"}); }

        // The group calls of the housekeeping runs until `count` came or about five seconds passed.
        Calls waitForGroupCalls(size_t count)
        {
            // Gathers over the rounds, since a delete and its create may show up in different
            // ones. On a timeout the list is short, and it can be longer than `count` if one round
            // brought several calls; callers compare the whole list, so both cases fail the test.
            Calls calls;
            for (int i = 0; i < 500 && calls.size() < count; ++i)
            {
                // Asks for the check itself instead of waiting for the server's own timer, which
                // keeps the polling quick.
                server->performHousekeeping();
                settle();
                for (const std::string& call : groupCalls())
                    calls.push_back(call);
                // Skips the pause once enough calls have come.
                if (calls.size() < count)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return calls;
        }

        // The first line from `from` on with the prefix and text, waiting up to ten seconds.
        std::string waitForLine(const std::string& prefix, const std::string& text, size_t from = 0)
        {
            // Gives up after 1000 pauses of 10 ms. The search below then finds nothing and an
            // empty string comes back, so callers compare the result with "".
            for (int i = 0; i < 1000 && findLines(logger, prefix, text, from).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto found = findLines(logger, prefix, text, from);
            return found.empty() ? "" : found[0];
        }

        // Reads the state from a snapshot of the trackers. An id without a tracker gives -100,
        // which lets a comparison with an expected state fail instead of stopping the test.
        int32_t stateOf(const std::string& id)
        {
            for (const auto& tracker : server->snapshotTrackers())
            {
                if (tracker.id == id)
                    return tracker.state;
            }
            return -100;
        }

        // Parses the configuration carried by the first create call for the id, that is, the group
        // as the server passed it to the engine and not as the document had it. Without such a
        // call the result is a JSON null.
        nlohmann::json createdGroup(const std::vector<RecordingEngineApi::Call>& calls, const std::string& id)
        {
            for (const auto& call : calls)
            {
                if (call.name == "createGroup" && RecordingEngineApi::idOf(call.argument) == id)
                    return nlohmann::json::parse(call.argument);
            }
            return nullptr;
        }

        // Its lines last for the whole test, across several servers. Where a message may come more
        // than once, a test keeps lines().size() as a mark and searches from there.
        RecordingLogger logger;
        // Stands in for the engine: startResult, createResult and joinResult choose what its calls
        // return, and `events` holds the callbacks through which a test plays the engine's part.
        // It raises no group event by itself, so a created group stays in tsCreating until the
        // test says otherwise.
        RecordingEngineApi api;
        // Set before the server is built on it. Values the server corrects at start are read back
        // through server->getConfiguration().
        ConfigurationObjects::TavricSemServerConfiguration configuration;
        // Declared last and so destroyed first, before the members it was constructed with.
        std::unique_ptr<TavricSemServer> server;
    };

    // The service needs the engine for data and not for sound, so whatever the configuration says,
    // the policy it hands over has audio, hardware audio and timelines off.
    TEST_F(TavricSemServerTest, StartHandsTheEngineADataOnlyPolicyAndStopStopsItOnce)
    {
        // Both are switched on here so that the false values expected below can come only from the
        // server overriding them.
        configuration.enginePolicy.audio.enabled = true;
        configuration.enginePolicy.timelines.enabled = true;
        server = std::make_unique<TavricSemServer>(&configuration, api);
        // The event callbacks are in place after construction, before start() makes its first
        // engine call.
        EXPECT_TRUE(api.registered);
        ASSERT_TRUE(server->start());

        const auto calls = api.takeCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].name, "initialize");
        EXPECT_EQ(calls[1].name, "start");
        const nlohmann::json policy = nlohmann::json::parse(calls[0].argument);
        EXPECT_FALSE(policy["audio"]["enabled"].get<bool>());
        EXPECT_FALSE(policy["audio"]["hardwareEnabled"].get<bool>());
        EXPECT_FALSE(policy["timelines"]["enabled"].get<bool>());
        EXPECT_EQ(policy["database"]["type"], 0);
        EXPECT_EQ(api.identityJson, "{}");
        EXPECT_TRUE(api.tempPathWasNull);
        EXPECT_TRUE(server->isEngineStarted());

        server->stop();
        // A recorded name is the call, a colon and the group id. These two calls concern no group,
        // so nothing follows the colon. The order matters: the engine is stopped before it is shut
        // down.
        EXPECT_EQ(api.takeCallNames(), (Calls{"stop:", "shutdown:"}));
        EXPECT_FALSE(server->isEngineStarted());
        // A second stop must not reach the engine, which has been shut down by now.
        server->stop();
        EXPECT_TRUE(api.takeCalls().empty());
    }

    // Constructing a server does not initialize the engine, so a stop without a start has neither
    // a stop nor a shutdown to send.
    TEST_F(TavricSemServerTest, StopOfANeverStartedServerDoesNothing)
    {
        server = std::make_unique<TavricSemServer>(&configuration, api);
        server->stop();
        EXPECT_TRUE(api.takeCalls().empty());
    }

    // A start that fails halfway leaves an engine that was initialized but does not run. The stop
    // after it therefore sends the shutdown and leaves out the engine's stop.
    TEST_F(TavricSemServerTest, FailedEngineStartFailsStartAndStopShutsDownWithoutWaiting)
    {
        api.startResult = -6;
        server = std::make_unique<TavricSemServer>(&configuration, api);
        EXPECT_FALSE(server->start());
        EXPECT_EQ(findLines(logger, "F/KPXServer", "tavricStart() failed with error code -6").size(), 1u);
        // Drops the initialize and start calls of the failed attempt, so that the next expectation
        // sees the stop's calls alone.
        api.takeCalls();
        server->stop();
        EXPECT_EQ(api.takeCallNames(), (Calls{"shutdown:"}));
    }

    // The crypto mode is set before anything else is started: when that fails, the main queue is
    // not running and the engine has received no call.
    TEST_F(TavricSemServerTest, FipsModeFailureStartsNothing)
    {
        configuration.fipsCrypto.enabled = true;
        configuration.fipsCrypto.path = "/nonexistent/fips";
        server = std::make_unique<TavricSemServer>(&configuration, api);
        EXPECT_FALSE(server->start());
        EXPECT_EQ(findLines(logger, "F/KPXServer", "failed to set FIPS crypto").size(), 1u);
        EXPECT_FALSE(server->getMainQueue().isRunning());
        EXPECT_TRUE(api.takeCalls().empty());
    }

    // A negative interval is replaced by 60 seconds with an info line, a short one such as 10 is
    // kept but warned about, and 0 is kept without a word.
    TEST_F(TavricSemServerTest, GroupsCheckIntervalIsAdjustedAndWarnedAbout)
    {
        struct Row
        {
            int configured;
            int expected;
            // A null text means that no line of that level about the interval may appear for the
            // row.
            const char* infoLine;
            const char* warningLine;
        };
        const Row rows[] = {{-5, 60, "setting groupsConfigurationFileCheckSecs to 60 seconds", nullptr},
                            {10, 10, nullptr, "groupsConfigurationFileCheckSecs of 10 seconds may cause excessive I/O"},
                            {0, 0, nullptr, nullptr}};
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.configured);
            // The logger outlives the servers of the rows, so the counts below start from here;
            // otherwise the line of the first row would be counted again in the later ones.
            const size_t mark = logger.lines().size();
            // A command that ends at once serves as the groups source whose interval is set here.
            configuration.groupsConfigurationFileCommand = "echo 0";
            configuration.groupsConfigurationFileCheckSecs = row.configured;
            startServer();
            EXPECT_EQ(server->getConfiguration().groupsConfigurationFileCheckSecs, row.expected);
            // Searches for the setting's name alone, so an info line with a different wording
            // would be noticed too. The full text is compared further down.
            EXPECT_EQ(findLines(logger, "I/KPXServer", "groupsConfigurationFileCheckSecs", mark).size(),
                      row.infoLine ? 1u : 0u);
            EXPECT_EQ(findLines(logger, "W/KPXServer", "excessive I/O", mark).size(), row.warningLine ? 1u : 0u);
            if (row.infoLine)
            {
                EXPECT_EQ(findLines(logger, "I/KPXServer", row.infoLine, mark).size(), 1u);
            }
            if (row.warningLine)
            {
                EXPECT_EQ(findLines(logger, "W/KPXServer", row.warningLine, mark).size(), 1u);
            }
            // Ends this row's server before the next one is built; startServer() would otherwise
            // have two alive at once.
            server.reset();
        }
    }

    // Bad report settings do not fail the start. Without a file name reporting is switched off,
    // and with one an interval of 0 is raised to 1 second; both are told as warnings.
    TEST_F(TavricSemServerTest, StatusReportSettingsAreCorrectedAtStart)
    {
        configuration.statusReport.enabled = true;
        startServer();
        EXPECT_FALSE(server->getConfiguration().statusReport.enabled);
        EXPECT_EQ(findLines(logger, "W/KPXServer", "status reporting disable due to no file name provided").size(), 1u);
        server.reset();

        configuration.statusReport.fileName = "/tmp/unused-report.json";
        configuration.statusReport.intervalSecs = 0;
        startServer();
        EXPECT_EQ(server->getConfiguration().statusReport.intervalSecs, 1);
        EXPECT_EQ(findLines(logger, "W/KPXServer", "status reporting intervalSecs forced to 1 seconds").size(), 1u);
    }

    // A report write that stalls past the service queue's hang time (2000 ms at least), as on a
    // frozen file system, holds up neither the queue nor the reports after it.
    TEST_F(TavricSemServerTest, AStalledStatusReportWriteLeavesTheServiceQueueFree)
    {
        TestFiles::TempDir directory("semserver");
        configuration.statusReport.enabled = true;
        configuration.statusReport.intervalSecs = 1;
        configuration.statusReport.fileName = directory.file("report.json");
        std::mutex lock;
        std::condition_variable changed;
        int writes = 0;
        bool released = false;
        TavricSemServerOptions options;
        options.statusReportWriter = [&](const std::string& fileName, const std::string& text) {
            // The lock is given up inside the wait below, which lets the test read `writes` while
            // the write is stalled.
            std::unique_lock<std::mutex> guard(lock);
            ++writes;
            changed.notify_all();
            // `released` stays true once it is set, so the first write is held and the later ones
            // pass straight through.
            changed.wait_for(guard, std::chrono::seconds(30), [&] { return released; });
            return ServiceStatusReport::writeReportFile(fileName, text);
        };
        startServer(options);
        {
            std::unique_lock<std::mutex> guard(lock);
            // Waits until a report is really inside the writer, so that the pause below measures a
            // stalled write and not a slow start.
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return writes == 1; }));
        }
        // Longer than the queue's 2000 ms hang time and than two report intervals of 1 second, so
        // further reports fall due while the first is still held.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));

        // Shared with the task, which may run after the wait below has given up and must still
        // find its promise alive.
        auto ran = std::make_shared<std::promise<void>>();
        std::future<void> probe = ran->get_future();
        server->getMainQueue().submit("probe", [ran] { ran->set_value(); });
        EXPECT_EQ(probe.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "the service queue waits for the disk";
        EXPECT_FALSE(findLines(logger, "W/KPXServer", "skipped - the previous one is still being written").empty());
        {
            std::unique_lock<std::mutex> guard(lock);
            // Read under the writer's lock. The reports that fell due during the pause were
            // skipped and not lined up behind the first.
            EXPECT_EQ(writes, 1) << "one report in the writer at a time";
            released = true;
            changed.notify_all();
            EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return writes == 2; }))
                << "reports resume once the disk answers";
        }
        // A second write begins only after the first has returned, so the file of the first is on
        // disk by now.
        EXPECT_TRUE(std::filesystem::exists(configuration.statusReport.fileName));
    }

    // Follows one server through a series of documents. The server compares each document with its
    // trackers: a new id is created, an equal group is left alone, a changed one is deleted and
    // created again, and an id no longer listed is deleted.
    TEST_F(TavricSemServerTest, DocumentsCreateChangeAndDropGroups)
    {
        startServer();

        // Listed as G2 before G1 on purpose: the creates below come in the order of the ids, not
        // in that of the document.
        feed(document({group("G2", "two", 2), group("G1", "one", 0)}));
        const auto created = api.takeCalls();
        ASSERT_EQ(created.size(), 2u);
        EXPECT_EQ(RecordingEngineApi::idOf(created[0].argument), "G1");
        EXPECT_EQ(RecordingEngineApi::idOf(created[1].argument), "G2");
        const nlohmann::json g1 = createdGroup(created, "G1");
        EXPECT_FALSE(g1["audio"]["enabled"].get<bool>());
        EXPECT_FALSE(g1["timeline"]["enabled"].get<bool>());
        EXPECT_TRUE(g1["ignoreAudioTraffic"].get<bool>());
        EXPECT_TRUE(g1["disablePacketEvents"].get<bool>());
        // Encoder 0 from the document reaches the engine as 1, while the 2 of G2 is kept.
        EXPECT_EQ(g1["txAudio"]["encoder"], 1);
        EXPECT_EQ(createdGroup(created, "G2")["txAudio"]["encoder"], 2);
        // The recording engine has accepted the create but raised no created event, so the tracker
        // is still waiting for it.
        EXPECT_EQ(stateOf("G1"), TavricSemServer::tsCreating);

        // The same document again: nothing to do.
        feed(document({group("G2", "two", 2), group("G1", "one", 0)}));
        EXPECT_TRUE(groupCalls().empty());
        EXPECT_EQ(findLines(logger, "D/KPXServer", "processGroupsConfiguration nothing to do for group G1").size(), 1u);

        // G1 changed, G2 dropped.
        feed(document({group("G1", "one again", 0)}));
        // The deletes come first, in id order, then the creates. G1 is changed and appears in both
        // parts; G2 is gone from the document and appears only among the deletes.
        EXPECT_EQ(groupCalls(), (Calls{"deleteGroup:G1", "deleteGroup:G2", "createGroup:G1"}));
        const auto trackers = server->snapshotTrackers();
        ASSERT_EQ(trackers.size(), 1u);
        EXPECT_EQ(trackers[0].group.name, "one again");

        // A later deleted event of the dropped group finds no tracker.
        api.events.onGroupDeleted("G2", "");
        // The event is handled on the main queue, so it must have run before the trackers are
        // counted.
        settle();
        EXPECT_EQ(server->snapshotTrackers().size(), 1u);

        // Duplicate ids: one tracker holding the second.
        feed(document({group("G1", "one again", 0), group("G3", "first"), group("G3", "second")}));
        // The first G3 makes the tracker and the second is taken as a change to it. Both entries
        // are processed before the check runs, so the engine sees one delete and one create, not
        // two creates.
        EXPECT_EQ(groupCalls(), (Calls{"deleteGroup:G3", "createGroup:G3"}));
        // The tracker's own name is from the entry that made it, while its group is the latest
        // one. G3 sorts after G1, so it is the last in the snapshot.
        EXPECT_EQ(server->snapshotTrackers().back().name, "first");
        EXPECT_EQ(server->snapshotTrackers().back().group.name, "second");
    }

    // A document that cannot be read must not be mistaken for one without groups, or a damaged
    // file would delete every group in the engine.
    TEST_F(TavricSemServerTest, UnusableDocumentsKeepEveryTracker)
    {
        startServer();
        feed(document({group("G1", "one")}));
        groupCalls();

        // Nested 20000 levels deep against a bound of 64. It is put into an otherwise plausible
        // group, so the depth is what gets this document refused.
        const std::string deep = std::string(20000, '[') + std::string(20000, ']');
        const std::string rows[] = {"not json",
                                    "{\"groups\":{}}",
                                    "{\"groups\":[5]}",
                                    "[]",
                                    "",
                                    "0",
                                    "{\"groups\":[{\"type\":1,\"id\":\"G1\",\"_attached\":" + deep + "}]}"};
        for (const std::string& row : rows)
        {
            SCOPED_TRACE(row);
            const size_t mark = logger.lines().size();
            feed(row);
            EXPECT_TRUE(groupCalls().empty());
            EXPECT_EQ(server->snapshotTrackers().size(), 1u);
            // Empty text and a bare 0 are passed over without an error line, yet they leave the
            // tracker in place just like the refused texts.
            const bool refused = !row.empty() && row != "0";
            EXPECT_EQ(findLines(logger, "E/KPXServer", "loadGroupsConfigurationFromJson cannot deserialize json", mark)
                          .size(),
                      refused ? 1u : 0u);
        }

        // Counts over the whole test: one of the rows nests too deep, and the others are refused
        // for different reasons.
        EXPECT_EQ(
            findLines(logger, "E/KPXServer", "groups document refused: the text nests deeper than 64 levels").size(),
            1u);

        // A readable empty list does mean no groups.
        feed("{\"groups\":[]}");
        // The counterpart of the rows above: this text is readable and says that there are no
        // groups, so G1 goes.
        EXPECT_EQ(groupCalls(), (Calls{"deleteGroup:G1"}));
        EXPECT_TRUE(server->snapshotTrackers().empty());
    }

    // The change is noted when the first v2 document arrives. The second one equals what the
    // tracker then holds, and it must not wipe out the note before a check has acted on it.
    TEST_F(TavricSemServerTest, ChangeSeenTwiceBeforeACheckStillRecreatesAndEventsSetStates)
    {
        startServer();
        feed(document({group("A", "v1")}));
        groupCalls();

        // While the engine is stopped no check runs; two equal documents arrive.
        api.events.onEngineStopped("");
        feed(document({group("A", "v2")}));
        feed(document({group("A", "v2")}));
        // The documents are taken in while the engine is stopped, but no group call is made for
        // them.
        EXPECT_TRUE(groupCalls().empty());

        api.events.onEngineStarted("");
        // Asked for directly, so the test does not depend on when the started event or the timer
        // would bring the next check.
        server->performHousekeeping();
        settle();
        EXPECT_EQ(groupCalls(), (Calls{"deleteGroup:A", "createGroup:A"}));
        EXPECT_EQ(stateOf("A"), TavricSemServer::tsCreating);

        struct Row
        {
            // Points to one of the event callbacks, so the loop can raise a different event for
            // each row with the same line.
            ServiceEngineEvents::GroupEvent ServiceEngineEvents::*slot;
            int32_t state;
        };
        // The rows run in sequence on one tracker. A disconnect leads back to joined, not to left,
        // and the failed connect stands last because the check after the loop needs a failed
        // group.
        const Row rows[] = {{&ServiceEngineEvents::onGroupDeleted, TavricSemServer::tsDeleted},
                            {&ServiceEngineEvents::onGroupCreated, TavricSemServer::tsCreated},
                            {&ServiceEngineEvents::onGroupJoined, TavricSemServer::tsJoined},
                            {&ServiceEngineEvents::onGroupConnected, TavricSemServer::tsConnected},
                            {&ServiceEngineEvents::onGroupDisconnected, TavricSemServer::tsJoined},
                            {&ServiceEngineEvents::onGroupLeft, TavricSemServer::tsLeft},
                            {&ServiceEngineEvents::onGroupConnectFailed, TavricSemServer::tsFailed}};
        for (const Row& row : rows)
        {
            (api.events.*row.slot)("A", "");
            settle();
            EXPECT_EQ(stateOf("A"), row.state);
        }
        // Of the seven events the created one alone leads to a group call, the join. The deleted
        // event at the start brings no new create.
        EXPECT_EQ(groupCalls(), (Calls{"joinGroup:A"}));

        // A failed group stays failed until a document changes it.
        server->performHousekeeping();
        // Lets the check finish; without this the empty list below would prove nothing.
        settle();
        EXPECT_TRUE(groupCalls().empty());

        // The next created event makes the server join again, and this time the engine refuses.
        // The group then becomes failed at once, without waiting for an event.
        api.joinResult = -1;
        api.events.onGroupCreated("A", "");
        settle();
        EXPECT_EQ(stateOf("A"), TavricSemServer::tsFailed);
        EXPECT_EQ(findLines(logger, "E/KPXServer", "tavricJoinGroup faled for : 'A' with code -1").size(), 1u);
    }

    // The create is tried by the housekeeping that the document queues, and feed() waits for that
    // too, so the refusal has already been turned into the failed state when the test looks.
    TEST_F(TavricSemServerTest, RefusedCreateMarksTheGroupFailed)
    {
        api.createResult = -5;
        startServer();
        feed(document({group("A", "v1")}));
        EXPECT_EQ(stateOf("A"), TavricSemServer::tsFailed);
    }

    // The relay given in the options takes the place of whatever a group brings along. The three
    // groups cover the cases: a list of two relays, no relay at all, and a cluster.
    TEST_F(TavricSemServerTest, OverrideRelayBecomesEveryGroupsOnlyRelay)
    {
        ConfigurationObjects::Nexhub relay;
        ASSERT_TRUE(relay.deserialize(R"({"host":{"address":"relay.example","port":443}})"));
        TavricSemServerOptions options;
        options.nexhubOverride = &relay;
        startServer(options);

        nlohmann::json withRelays = nlohmann::json::parse(group("G1", "one"));
        // Two entries, so that a relay added to the list or put in place of just the first would
        // show up as a wrong size below.
        withRelays["nexhubs"] = {{{"host", {{"address", "other.example"}, {"port", 8443}}}},
                                 {{"host", {{"address", "third.example"}, {"port", 8443}}}}};
        nlohmann::json withCluster = nlohmann::json::parse(group("G3", "three"));
        withCluster["nexhubCluster"] = {{"nexhubs", {{{"host", {{"address", "cluster.example"}, {"port", 7443}}}}}}};
        feed(document({withRelays.dump(), group("G2", "two"), withCluster.dump()}));
        const auto calls = api.takeCalls();
        for (const char* id : {"G1", "G2", "G3"})
        {
            // Looks at what the engine was given for the group: one relay, the override, and no
            // trace of the cluster, which would otherwise name relays of its own.
            const nlohmann::json created = createdGroup(calls, id);
            ASSERT_EQ(created["nexhubs"].size(), 1u) << id;
            EXPECT_EQ(created["nexhubs"][0]["host"]["address"], "relay.example");
            EXPECT_FALSE(created.contains("nexhubCluster")) << id;
        }
    }

    // One group of each kind in the same document shows that the warning depends on the group and
    // names the right one.
    TEST_F(TavricSemServerTest, GroupWithoutPasswordIsWarnedAbout)
    {
        startServer();
        feed(document({group("OPEN", "open", 0, false), group("SEALED", "sealed")}));
        EXPECT_EQ(findLines(logger, "W/KPXServer", "group OPEN has no cryptoPassword").size(), 1u);
        EXPECT_TRUE(findLines(logger, "W/KPXServer", "group SEALED").empty());
    }

    // A request passes two gates before it is answered: its group must have a tracker, and its
    // blob info must be readable and name payload type 2.
    TEST_F(TavricSemServerTest, BlobRequestsAreAnsweredOnlyForTrackedGroupsAndJsonBlobs)
    {
        startServer();
        feed(document({group("G1", "one")}));
        api.takeCalls();

        const std::string acquire =
            R"({"tvsem":{"ty":1,"i":"door","t":"a1","x":1,"ts":0,"es":20000,"p":1,"r":3000,"us":0}})";
        // Raises the event as the engine would and then settles the queue, so a reply, if there is
        // one, has been recorded when send() returns.
        const auto send = [&](const char* groupId, const char* blobInfo) {
            api.events.onGroupBlobReceived(groupId, blobInfo, reinterpret_cast<const uint8_t*>(acquire.data()),
                                           acquire.size(), "");
            settle();
        };

        // G9 has no tracker, the second blob has another payload type, and the third has
        // unreadable blob info. The request itself is the same good one throughout, so what is
        // refused is the wrapping.
        send("G9", R"({"payloadType":2,"source":"{n1}"})");
        send("G1", R"({"payloadType":6,"source":"{n1}"})");
        send("G1", "not json");
        EXPECT_TRUE(api.takeCalls().empty());
        // An unknown group and another payload type bring no such warning; only the unreadable
        // info does.
        EXPECT_EQ(findLines(logger, "W/KPXServer", "onGroupBlobReceived: cannot parse blob info JSON").size(), 1u);

        send("G1", R"({"payloadType":2,"source":"{n1}"})");
        const auto calls = api.takeCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, "sendGroupBlob");
        EXPECT_EQ(calls[0].argument, "G1");
        const nlohmann::json descriptor = nlohmann::json::parse(calls[0].payload);
        // Sent as door and a1, answered as DOOR and A1: the server works with upper-case names.
        EXPECT_EQ(descriptor["tvsem"]["i"], "DOOR");
        EXPECT_EQ(descriptor["tvsem"]["o"][0]["t"], "A1");
        // The recorder keeps the reply's blob info apart from its payload. The reply goes out with
        // the same payload type the request came in with.
        const nlohmann::json blobInfo = nlohmann::json::parse(calls[0].extra);
        EXPECT_EQ(blobInfo["payloadType"], 2);
        EXPECT_EQ(blobInfo["rtpHeader"]["pt"], 66);
    }

    // Requests read on the notification thread wait for the service queue in a bounded lane: while
    // the queue is busy, a flood beyond the bound is dropped with one line, and what waited is
    // answered.
    TEST_F(TavricSemServerTest, RequestsWaitingForTheServiceQueueAreBounded)
    {
        // No request may be answered before the gate closes, so the group is set up and its calls
        // are dropped first.
        startServer();
        feed(document({group("G1", "one")}));
        api.takeCalls();
        const std::string acquire =
            R"({"tvsem":{"ty":1,"i":"door","t":"a1","x":1,"ts":0,"es":20000,"p":1,"r":3000,"us":0}})";
        Gate gate;
        // Holds the main queue, so that the requests below pile up instead of being worked off as
        // they come.
        gate.closeOn(server->getMainQueue());
        // 500 more than the lane takes, far above the margin of 100 that is left for timer ticks
        // in the count below.
        const size_t flood = TavricSemServer::kMaxWaitingRequests + 500;
        for (size_t i = 0; i < flood; ++i)
            api.events.onGroupBlobReceived("G1", R"({"payloadType":2,"source":"{n1}"})",
                                           reinterpret_cast<const uint8_t*>(acquire.data()), acquire.size(), "");
        // The timer's ticks queue beside the requests, unbounded.
        EXPECT_LT(server->getMainQueue().getQueuedCount(), TavricSemServer::kMaxWaitingRequests + 100);
        // Has to come before settle(), which waits for tasks behind the gate and would not return
        // while it is closed.
        gate.open();
        settle();
        // The 500 or so dropped requests share a single line, so a flood does not fill the log as
        // well.
        EXPECT_EQ(findLines(logger, "E/KPXServer", "enqueue failure for onGroupBlobReceived()").size(), 1u);
        EXPECT_FALSE(api.takeCalls().empty());
    }

    // A bad signal name costs the service its listener but not its start: startServer() still
    // expects start() to succeed. The reason given refers to the name after its placeholders have
    // been replaced.
    TEST_F(TavricSemServerTest, AnUnusableSignalNameIsRefusedSayingWhy)
    {
        // The first name becomes tavricsem/svc with the fixture's id, the second is one character
        // over the limit of 251, and the third is nothing but a placeholder for an unset variable.
        const struct
        {
            std::string configured;
            std::string name; // as the service makes it
            std::string reason;
        } cases[] = {
            {"tavricsem/${id}", "tavricsem/svc",
             "it holds '/' and a named semaphore's name is a single path component"},
            {std::string(252, 's'), std::string(252, 's'), "it is longer than 251 bytes"},
            {"$@{TAVRICSEM_TEST_UNSET_VARIABLE}", "", "it is empty once its placeholders are replaced"},
        };
        // The variable might be inherited from the environment of the test run, and the third name
        // would then not come out empty.
        unsetenv("TAVRICSEM_TEST_UNSET_VARIABLE");
        for (const auto& c : cases)
        {
            const size_t mark = logger.lines().size();
            configuration.configurationCheckSignalName = c.configured;
            startServer();
            EXPECT_EQ(findLines(logger, "E/KPXServer", "name '" + c.name + "' is refused: " + c.reason, mark).size(),
                      1u)
                << c.configured;
            EXPECT_EQ(
                findLines(logger, "E/KPXServer", "failed to start the configuration signal listener", mark).size(), 1u);
            server.reset();
        }
    }

    // Shows that a post on the semaphore makes the service read the groups file again.
    TEST_F(TavricSemServerTest, ConfigurationSignalRereadsTheGroupsFile)
    {
        TestFiles::TempDir directory("semserver");
        const std::string file = directory.file("groups.json");
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the server looks at it.
        std::ofstream(file) << document({group("G1", "one")});
        // The process id keeps the semaphore's name apart from that of another test process
        // running at the same time.
        configuration.id = "t" + std::to_string(getpid());
        configuration.configurationCheckSignalName = "tavricsem-test.${id}";
        configuration.groupsConfigurationFileName = file;
        // With no periodic check, the second read below has to come from the signal.
        configuration.groupsConfigurationFileCheckSecs = 0;
        // Started by hand: the first read may create the group before start returns.
        server = std::make_unique<TavricSemServer>(&configuration, api);
        ASSERT_TRUE(server->start());

        EXPECT_EQ(waitForGroupCalls(1), (Calls{"createGroup:G1"}));

        std::ofstream(file) << document({group("G1", "changed")});
        const std::string name = "tavricsem-test." + configuration.id;
        // Opened without O_CREAT, so this succeeds only if the service has already made the
        // semaphore.
        sem_t* signal = sem_open(name.c_str(), 0);
        ASSERT_NE(signal, SEM_FAILED);
        sem_post(signal);
        sem_close(signal);
        // The file's new name for G1 counts as a change, hence the delete before the create.
        EXPECT_EQ(waitForGroupCalls(2), (Calls{"deleteGroup:G1", "createGroup:G1"}));
    }

    // A FIFO at the groups path is refused without being opened, at the watcher's checks and at
    // the configuration-check signal alike, so the stop stays prompt.
    TEST_F(TavricSemServerTest, AGroupsFifoIsRefusedAndTheStopStaysPrompt)
    {
        TestFiles::TempDir directory("semserver");
        const std::string fifo = directory.file("groups.json");
        // Opening a FIFO for reading blocks until a writer comes, and none does here. A service
        // that opened it would hang in that call.
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        configuration.id = "t" + std::to_string(getpid()) + "-fifo";
        configuration.configurationCheckSignalName = "tavricsem-test.${id}";
        configuration.groupsConfigurationFileName = fifo;
        configuration.groupsConfigurationFileCheckSecs = 0;
        startServer();

        // Hides the fixture's waitForLine() inside this test. It waits three seconds at most and
        // returns how many lines matched, so that a repeated line is noticed.
        const auto waitForLine = [&](const std::string& prefix, const std::string& text) {
            for (int i = 0; i < 300 && findLines(logger, prefix, text).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return findLines(logger, prefix, text).size();
        };
        const std::string refused = "cannot read '" + fifo + "': is not a regular file";
        EXPECT_EQ(waitForLine("W/ContentWatcher", refused), 1u);
        const std::string name = "tavricsem-test." + configuration.id;
        // The ASSERT leaves just this lambda when the semaphore cannot be opened; the test then
        // fails at the wait for the signalled line.
        const auto signal = [&] {
            sem_t* semaphore = sem_open(name.c_str(), 0);
            ASSERT_NE(semaphore, SEM_FAILED);
            sem_post(semaphore);
            sem_close(semaphore);
        };
        const size_t mark = logger.lines().size();
        signal();
        EXPECT_EQ(waitForLine("D/KPXServer", "onCheckConfigurationSignalled"), 1u);
        // A line that must not come cannot be waited for: the watcher's check takes far less.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(findLines(logger, "W/ContentWatcher", refused).size(), 1u) << "told once";
        // The empty text matches any fatal line written since the signal.
        EXPECT_TRUE(findLines(logger, "F/KPXServer", "", mark).empty());

        // The server is destroyed on another thread, so the test can time it and still act if it
        // gets stuck.
        auto stopped = std::async(std::launch::async, [&] { server.reset(); });
        const bool prompt = stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!prompt)
        {
            // A reader blocked in the FIFO's open lets go once a writer comes and goes.
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                close(writer);
        }
        // The other thread uses the fixture's server, so it must be done before TearDown touches
        // the same pointer.
        stopped.wait();
        EXPECT_TRUE(prompt) << "the stop waited on the groups path";
    }

    // A groups file that fails to read is warned about once with the reason, never as a fatal
    // line, and read again at the next check although its modification time stays the same.
    TEST_F(TavricSemServerTest, AGroupsFileThatFailsToReadIsToldOnceAndReadAgain)
    {
        TestFiles::TempDir directory("semserver");
        const std::string file = directory.file("groups.json");
        // Sets the access and modification times to the same fixed second after each write, so the
        // two versions of the file cannot be told apart by their time.
        const auto writeWithTime = [&](const std::string& text) {
            std::ofstream(file, std::ios::trunc) << text;
            const timespec times[2] = {{1000000, 0}, {1000000, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        };
        // An empty file counts as a failed read, with "is empty" as its reason.
        writeWithTime("");
        configuration.groupsConfigurationFileName = file;
        configuration.groupsConfigurationFileCheckSecs = 1;
        startServer();

        const std::string line = "could not read groups configuration from '" + file + "': is empty";
        for (int i = 0; i < 300 && findLines(logger, "W/KPXServer", line).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Two checks more.
        std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        EXPECT_EQ(findLines(logger, "W/KPXServer", line).size(), 1u);
        EXPECT_TRUE(findLines(logger, "F/KPXServer").empty());

        writeWithTime(document({group("G1", "one")}));
        // The time is unchanged, so this create shows that the failed read was not remembered as a
        // version already seen.
        EXPECT_EQ(waitForGroupCalls(1), (Calls{"createGroup:G1"}));
    }

    // A second service on the configuration-check semaphore of a running one refuses to start,
    // saying which id and which process hold it, and leaves the first one's semaphore in place.
    TEST_F(TavricSemServerTest, ASecondServiceOnTheSameSignalRefusesToStart)
    {
        configuration.id = "t" + std::to_string(getpid()) + "-twice";
        configuration.configurationCheckSignalName = "tavricsem-test.${id}";
        const std::string name = "tavricsem-test." + configuration.id;
        startServer();
        {
            // The second service gets an engine of its own, so its calls cannot be confused with
            // those of the first. The configuration is shared, which gives both the same semaphore
            // name.
            RecordingEngineApi secondApi;
            TavricSemServer second(&configuration, secondApi);
            EXPECT_FALSE(second.start());
            // The name is claimed before the engine is touched, so a refused service has nothing
            // to undo there.
            EXPECT_TRUE(secondApi.takeCallNames({"initialize", "start"}).empty()) << "nothing of it starts";
        }
        // One server per process: the second one's end cleared the instance the events reach.
        g_thisTavricSemCtlServerInstance = server.get();
        // Both services live in this process, so the holder named in the line is the test's own
        // process id. The text after the bracket is left open.
        EXPECT_EQ(findLines(logger, "F/KPXServer",
                            "the configuration check semaphore '" + name + "' of the id '" + configuration.id +
                                "' is held by process " + std::to_string(getpid()) + " (")
                      .size(),
                  1u);
        sem_t* signal = sem_open(name.c_str(), 0);
        EXPECT_NE(signal, SEM_FAILED) << "the first service can still be signalled";
        if (signal != SEM_FAILED)
            sem_close(signal);

        server.reset();
        // On Linux glibc keeps a named semaphore as a file of this form, so its absence shows that
        // the stop removed the name.
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/sem." + name));
        EXPECT_FALSE(std::filesystem::exists(SignalNameLock::pathFor(name)));
    }

    // A killed service leaves its semaphore and its lock file, naming a process that is gone:
    // the next start takes both over, and its stop removes them.
    TEST_F(TavricSemServerTest, TheLeftoverOfAGoneServiceIsTakenOver)
    {
        configuration.id = "t" + std::to_string(getpid()) + "-leftover";
        configuration.configurationCheckSignalName = "tavricsem-test.${id}";
        const std::string name = "tavricsem-test." + configuration.id;
        // Closing does not remove the name, so the semaphore stays behind as it would after a
        // kill.
        sem_t* leftover = sem_open(name.c_str(), O_CREAT, 0660, 0);
        ASSERT_NE(leftover, SEM_FAILED);
        sem_close(leftover);
        // Above the kernel's largest process id.
        std::ofstream(SignalNameLock::pathFor(name)) << "99999999\n";

        startServer();
        // Taking over a leftover is an ordinary start: neither a fatal nor an error line may come
        // of it.
        EXPECT_TRUE(findLines(logger, "F/KPXServer").empty());
        EXPECT_TRUE(findLines(logger, "E/KPXServer").empty());
        // Read without a lock of its own: the service holds it.
        std::string holder;
        std::getline(std::ifstream(SignalNameLock::pathFor(name)), holder);
        // The lock file now names this process in place of the one that is gone.
        EXPECT_EQ(holder, std::to_string(getpid()));

        server.reset();
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/sem." + name));
        EXPECT_FALSE(std::filesystem::exists(SignalNameLock::pathFor(name)));
    }
    // What a groups command printed is applied only when it exited with 0: one that failed,
    // timed out or printed past the bound leaves the groups as they are and says how it ended.
    TEST_F(TavricSemServerTest, AGroupsCommandThatDidNotSucceedLeavesTheGroupsAsTheyAre)
    {
        TestFiles::TempDir directory("semserver");
        const std::string script = directory.file("groups.sh");
        // Replaced whole, so a run never reads half of it.
        const auto answer = [&](const std::string& body) {
            std::ofstream(script + ".new", std::ios::trunc) << body << "\n";
            std::filesystem::rename(script + ".new", script);
        };
        // The document goes in as an argument to '%s', so printf does not interpret it as a
        // format. It stands in single quotes, which works because the JSON contains none.
        answer("printf '%s' '" + document({group("G1", "one")}) + "'");
        // The dot runs the script inside the command's own shell, so in the rows below `exit 3`
        // ends that shell and `$$` is its process id.
        configuration.groupsConfigurationFileCommand = ". " + script;
        configuration.groupsConfigurationFileCheckSecs = 1;
        TavricSemServerOptions options;
        options.groupsCommandTimeoutMs = 1000;
        // Started by hand: the command may answer and the group be created before start() returns,
        // and startServer() would drop that call.
        server = std::make_unique<TavricSemServer>(&configuration, api, options);
        ASSERT_TRUE(server->start());
        ASSERT_EQ(waitForGroupCalls(1), (Calls{"createGroup:G1"}));

        const std::string prefix = "groups command '. " + script + "' ";
        const std::string kept = " - its output is not applied and the groups stay as they are";
        // Apart from the bare `exit 3`, the bodies print a valid empty list, which would delete G1
        // if it were applied. In the last one 5000000 spaces come first; JSON allows them, so the
        // size alone makes that output unusable.
        const struct
        {
            std::string body;
            std::string ending;
        } rows[] = {
            {"printf '{\"groups\":[]}'; exit 3", "exited with status 3"},
            {"exit 3", "exited with status 3"},
            {"printf '{\"groups\":[]}'; kill -9 $$", "was ended by signal 9 (Killed)"},
            {"printf '{\"groups\":[]}'; sleep 30", "timed out after 1000 ms"},
            {"head -c 5000000 /dev/zero | tr '\\0' ' '; printf '{\"groups\":[]}'",
             "printed more than 4194304 bytes and was ended"},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.body);
            // Two rows end with the same status 3, so the search must not find the line of an
            // earlier row.
            const size_t mark = logger.lines().size();
            answer(row.body);
            EXPECT_NE(waitForLine("W/KPXServer", prefix + row.ending + kept, mark), "");
            // Runs a check on purpose: had the output been applied, the delete of G1 would come
            // out here.
            server->performHousekeeping();
            settle();
            EXPECT_TRUE(groupCalls().empty());
            EXPECT_EQ(server->snapshotTrackers().size(), 1u);
        }

        // Succeeding again, its empty list is taken.
        answer("printf '{\"groups\":[]}'");
        // The same empty list that was ignored above now takes effect, because the command exited
        // with 0.
        EXPECT_EQ(waitForGroupCalls(1), (Calls{"deleteGroup:G1"}));
    }

    // A groups file past the bound is refused before it is read, told once while its size stays;
    // a document with a NUL byte is refused, from the file and from a command alike, and so is a
    // command's output past the bound.
    TEST_F(TavricSemServerTest, GroupsDocumentsPastTheBoundOrWithANulByteAreRefused)
    {
        TestFiles::TempDir directory("semserver");
        const std::string file = directory.file("groups.json");
        // Puts a file of exactly `size` bytes in place in one step. Where the size goes beyond the
        // text, the rest reads as zero bytes.
        const auto replace = [&](const std::string& text, size_t size) {
            {
                std::ofstream(file + ".new", std::ios::binary | std::ios::trunc) << text;
            }
            // Sparse beyond the text: a file of many megabytes that costs nothing to make.
            std::filesystem::resize_file(file + ".new", size);
            std::filesystem::rename(file + ".new", file);
        };
        constexpr size_t kLarge = 64u * 1024 * 1024;
        // Starts with a valid document, so a service that read just the beginning would create G1
        // and fail the test at the end.
        replace(document({group("G1", "one")}), kLarge);
        configuration.groupsConfigurationFileName = file;
        configuration.groupsConfigurationFileCheckSecs = 1;
        startServer();

        const std::string tooLarge = "could not read groups configuration from '" + file + "': is ";
        const std::string bound = " bytes, more than the 4194304 it may have";
        EXPECT_NE(waitForLine("W/KPXServer", tooLarge + std::to_string(kLarge) + bound), "");
        // Two checks more.
        std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        EXPECT_EQ(findLines(logger, "W/KPXServer", tooLarge).size(), 1u) << "told once while the size stays";
        // One byte more, 67108865 instead of 67108864, is a new size, so the warning comes a
        // second time.
        replace(document({group("G1", "one")}), kLarge + 1);
        EXPECT_NE(waitForLine("W/KPXServer", tooLarge + std::to_string(kLarge + 1) + bound), "");

        // The part before the NUL is a complete document. A reader that took the text as a C
        // string would stop there and accept it.
        const std::string withNul = document({group("G1", "one")}) + std::string(1, '\0') + "x";
        replace(withNul, withNul.size());
        // Offsets count from 0, so the NUL stands at the offset that equals the document's length.
        const std::string nulLine = "groups document refused: it holds a NUL byte at offset " +
                                    std::to_string(document({group("G1", "one")}).size());
        EXPECT_NE(waitForLine("E/KPXServer", nulLine), "");
        server->performHousekeeping();
        settle();
        EXPECT_TRUE(groupCalls().empty());

        // The same NUL line has already been written for the file, so the count for the direct
        // feed starts here.
        const size_t mark = logger.lines().size();
        feed(withNul);
        // 4194304 spaces and the 13 characters of an empty document make 4194317 bytes. It is
        // valid JSON, so the bound is the one reason to refuse it.
        feed(std::string(TavricSemServer::kMaxGroupsDocumentBytes, ' ') + document({}));
        EXPECT_EQ(findLines(logger, "E/KPXServer", nulLine, mark).size(), 1u);
        EXPECT_EQ(findLines(logger, "E/KPXServer",
                            "groups document refused: it is " +
                                std::to_string(TavricSemServer::kMaxGroupsDocumentBytes + document({}).size()) +
                                " bytes, more than the 4194304 it may have",
                            mark)
                      .size(),
                  1u);
        EXPECT_TRUE(groupCalls().empty());
        // G1 stood in several of the documents above, so an empty list here shows that not one of
        // them was applied, not even in part.
        EXPECT_TRUE(server->snapshotTrackers().empty());
    }
} // namespace
