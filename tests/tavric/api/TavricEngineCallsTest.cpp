// Each asynchronous engine call reaches its own engine operation on "apiCallQ" with copies of its
// arguments, in call order; the gates refuse it before initialisation and outside the started
// state; null texts travel as "", and payload sizes the interface cannot take are refused.

#include "shared/RecordingLogger.h"
#include "tavric/InterfaceTestSupport.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace
{
    // What each call is given: an id (also a mission or event id), one JSON text, 3 bytes.
    struct Arguments
    {
        const char* id;
        const char* text;
        // The table's calls read up to three bytes from here, so the pointer needs at least three
        // readable ones even in tests that spoil or null the texts.
        const uint8_t* bytes;
    };

    // One row ties a public call to the line the fake engine should record for it. Both lambdas
    // repeat the same fixed numbers, such as 3 and 5 for tavricBeginGroupTx, so a number changed
    // in one must be changed in the other. Rows are filled by position: one that sets
    // nullTextResult must spell out needsStart too.
    struct Call
    {
        // Labels failures and is also compared with the "not initialized in" warning, so it must
        // be the exact name of the public function.
        const char* function;
        std::function<int(const Arguments&)> invoke;
        // What the fake engine records for it, from the id and the text it was given.
        std::function<std::string(const std::string& id, const std::string& text)> reaches;
        // tavricSetMissionId needs an initialised interface only.
        bool needsStart = true;
        // The result for a null text: only the advanced transmit parameters are read here.
        int nullTextResult = TAVRIC_RESULT_OK;
    };

    using Id = const std::string&;
    using Text = const std::string&;

    // Builds a new table on each call; the tests walk it from top to bottom. The order matters:
    // the first row's text is where from() starts comparing, and the last row's text is what the
    // tests wait for before they read the record. A new row is best put between these two, and its
    // recorded text must differ from theirs.
    std::vector<Call> everyCall()
    {
        // Where a call takes two numbers they differ, as -4 and 6 for the volume do, so that
        // swapped arguments show in the recorded text. The tag 40000 does not fit a signed 16-bit
        // integer and would come out changed if it were narrowed to one.
        return {
            {"tavricRefreshAudioDevices", [](const Arguments&) { return tavricRefreshAudioDevices(); },
             [](Id, Text) { return "refreshAudioDevices"; }},
            {"tavricCreateGroup", [](const Arguments& a) { return tavricCreateGroup(a.text); },
             [](Id, Text t) { return "createGroup(" + t + ")"; }},
            {"tavricJoinGroup", [](const Arguments& a) { return tavricJoinGroup(a.id); },
             [](Id i, Text) { return "joinGroup(" + i + ")"; }},
            {"tavricBeginGroupTx", [](const Arguments& a) { return tavricBeginGroupTx(a.id, 3, 5); },
             [](Id i, Text) { return "beginGroupTx(" + i + ",3,5)"; }},
            {"tavricBeginGroupTxAdvanced", [](const Arguments& a) { return tavricBeginGroupTxAdvanced(a.id, a.text); },
             [](Id i, Text t) { return "beginGroupTxAdvanced(" + i + "," + t + ",1)"; }, true,
             TAVRIC_RESULT_GENERAL_FAILURE},
            {"tavricEndGroupTx", [](const Arguments& a) { return tavricEndGroupTx(a.id); },
             [](Id i, Text) { return "endGroupTx(" + i + ")"; }},
            {"tavricSetGroupRxTag", [](const Arguments& a) { return tavricSetGroupRxTag(a.id, 40000); },
             [](Id i, Text) { return "setGroupRxTag(" + i + ",40000)"; }},
            {"tavricMuteGroupRx", [](const Arguments& a) { return tavricMuteGroupRx(a.id); },
             [](Id i, Text) { return "muteGroupRx(" + i + ")"; }},
            {"tavricUnmuteGroupRx", [](const Arguments& a) { return tavricUnmuteGroupRx(a.id); },
             [](Id i, Text) { return "unmuteGroupRx(" + i + ")"; }},
            {"tavricMuteGroupTx", [](const Arguments& a) { return tavricMuteGroupTx(a.id); },
             [](Id i, Text) { return "muteGroupTx(" + i + ")"; }},
            {"tavricUnmuteGroupTx", [](const Arguments& a) { return tavricUnmuteGroupTx(a.id); },
             [](Id i, Text) { return "unmuteGroupTx(" + i + ")"; }},
            {"tavricSetGroupRxVolume", [](const Arguments& a) { return tavricSetGroupRxVolume(a.id, -4, 6); },
             [](Id i, Text) { return "setGroupRxVolume(" + i + ",-4,6)"; }},
            {"tavricSetGroupRules", [](const Arguments& a) { return tavricSetGroupRules(a.id, a.text); },
             [](Id i, Text t) { return "setGroupRules(" + i + "," + t + ")"; }},
            {"tavricUpdatePresenceDescriptor",
             [](const Arguments& a) { return tavricUpdatePresenceDescriptor(a.id, a.text, 1); },
             [](Id i, Text t) { return "updatePresenceDescriptor(" + i + "," + t + ",1)"; }},
            {"tavricSendGroupBlob", [](const Arguments& a) { return tavricSendGroupBlob(a.id, a.bytes, 3, a.text); },
             [](Id i, Text t) { return "sendGroupBlob(" + i + ",3," + t + ")"; }},
            {"tavricSendGroupRtp", [](const Arguments& a) { return tavricSendGroupRtp(a.id, a.bytes, 2, a.text); },
             [](Id i, Text t) { return "sendGroupRtp(" + i + ",2," + t + ")"; }},
            {"tavricSendGroupRaw", [](const Arguments& a) { return tavricSendGroupRaw(a.id, a.bytes, 1, a.text); },
             [](Id i, Text t) { return "sendGroupRaw(" + i + ",1," + t + ")"; }},
            {"tavricRegisterGroupRtpHandler",
             [](const Arguments& a) { return tavricRegisterGroupRtpHandler(a.id, 96); },
             [](Id i, Text) { return "registerGroupRtpHandler(" + i + ",96)"; }},
            {"tavricUnregisterGroupRtpHandler",
             [](const Arguments& a) { return tavricUnregisterGroupRtpHandler(a.id, 97); },
             [](Id i, Text) { return "unregisterGroupRtpHandler(" + i + ",97)"; }},
            {"tavricReconfigureGroup", [](const Arguments& a) { return tavricReconfigureGroup(a.id, a.text); },
             [](Id i, Text t) { return "reconfigureGroup(" + i + "," + t + ")"; }},
            {"tavricQueryGroupHealth", [](const Arguments& a) { return tavricQueryGroupHealth(a.id); },
             [](Id i, Text) { return "requestGroupHealthReport(" + i + ")"; }},
            {"tavricQueryGroupStats", [](const Arguments& a) { return tavricQueryGroupStats(a.id); },
             [](Id i, Text) { return "requestGroupStatsReport(" + i + ")"; }},
            {"tavricBeginGroupPcmPowerTracking",
             [](const Arguments& a) { return tavricBeginGroupPcmPowerTracking(a.id); },
             [](Id i, Text) { return "beginGroupPcmPowerTracking(" + i + ")"; }},
            {"tavricEndGroupPcmPowerTracking", [](const Arguments& a) { return tavricEndGroupPcmPowerTracking(a.id); },
             [](Id i, Text) { return "endGroupPcmPowerTracking(" + i + ")"; }},
            {"tavricPlatformServiceDiscovered",
             [](const Arguments& a) { return tavricPlatformServiceDiscovered(a.id, a.text); },
             [](Id i, Text t) { return "platformServiceDiscovered(" + i + "," + t + ")"; }},
            {"tavricPlatformServiceRediscovered",
             [](const Arguments& a) { return tavricPlatformServiceRediscovered(a.id, a.text); },
             [](Id i, Text t) { return "platformServiceRediscovered(" + i + "," + t + ")"; }},
            {"tavricPlatformServiceUndiscovered",
             [](const Arguments& a) { return tavricPlatformServiceUndiscovered(a.id); },
             [](Id i, Text) { return "platformServiceUndiscovered(" + i + ")"; }},
            {"tavricQueryGroupTimeline", [](const Arguments& a) { return tavricQueryGroupTimeline(a.id, a.text); },
             [](Id i, Text t) { return "requestGroupTimelineReport(" + i + "," + t + ")"; }},
            {"tavricAddGroupTimelineEvent",
             [](const Arguments& a) { return tavricAddGroupTimelineEvent(a.id, a.text, a.bytes, 3); },
             [](Id i, Text t) { return "addGroupTimelineEvent(" + i + "," + t + ",blob,3)"; }},
            {"tavricUpdateGroupTimelineEvent",
             [](const Arguments& a) { return tavricUpdateGroupTimelineEvent(a.id, a.text, nullptr, 0); },
             [](Id i, Text t) { return "updateGroupTimelineEvent(" + i + "," + t + ",none,0)"; }},
            {"tavricDeleteGroupTimelineEvent",
             [](const Arguments& a) { return tavricDeleteGroupTimelineEvent(a.id, a.id); },
             [](Id i, Text) { return "deleteGroupTimelineEvent(" + i + "," + i + ")"; }},
            {"tavricCreateBridge", [](const Arguments& a) { return tavricCreateBridge(a.text); },
             [](Id, Text t) { return "createBridge(" + t + ")"; }},
            {"tavricDeleteBridge", [](const Arguments& a) { return tavricDeleteBridge(a.id); },
             [](Id i, Text) { return "deleteBridge(" + i + ")"; }},
            {"tavricBeginFileRecording", [](const Arguments& a) { return tavricBeginFileRecording(a.text); },
             [](Id, Text t) { return "beginFileRecording(" + t + ")"; }},
            {"tavricEndFileRecording", [](const Arguments& a) { return tavricEndFileRecording(a.id); },
             [](Id i, Text) { return "endFileRecording(" + i + ")"; }},
            {"tavricSetMissionId", [](const Arguments& a) { return tavricSetMissionId(a.id); },
             [](Id i, Text) { return "setMissionId(" + i + ")"; }, false},
            {"tavricLeaveGroup", [](const Arguments& a) { return tavricLeaveGroup(a.id); },
             [](Id i, Text) { return "leaveGroup(" + i + ")"; }},
            {"tavricDeleteGroup", [](const Arguments& a) { return tavricDeleteGroup(a.id); },
             [](Id i, Text) { return "deleteGroup(" + i + ")"; }},
        };
    }

    // Distinct and non-zero, so a shortened copy, a shifted one, or one taken after the caller
    // zeroed its buffer cannot compare equal.
    const uint8_t kCallBytes[3] = {7, 8, 9};
    // The text must be a JSON object, because tavricBeginGroupTxAdvanced reads it before queueing.
    // Its reBegin flag is what the trailing 1 in that row's expected record stands for; with "{}"
    // the record ends in 0.
    const Arguments kArguments{"g", "{\"reBegin\":true}", kCallBytes};

    // The engine's calls from the first that `calls` holds on.
    std::vector<std::string> from(const std::vector<std::string>& calls, const std::string& first)
    {
        // Skips what initialisation and start recorded, which the callers do not want to compare.
        for (auto it = calls.begin(); it != calls.end(); ++it)
        {
            if (*it == first)
            {
                // Takes everything to the end, not just the expected number of calls, so an extra,
                // missing or reordered call makes the caller's comparison fail.
                return std::vector<std::string>(it, calls.end());
            }
        }
        // The first call never arrived; an empty list cannot equal the callers' non-empty
        // expectation, so this shows as a failure.
        return {};
    }

    // Compares the whole recorded text, arguments included, so the same operation with another id
    // does not count.
    bool reached(const std::vector<std::string>& calls, const std::string& call)
    {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    using TavricEngineCalls = InterfaceFixture;
}

// Blocks the queue with a first task, makes every call from short-lived buffers, spoils and frees
// these, and only then lets the queue run. Whatever the engine records must therefore come from
// copies taken during the calls.
TEST_F(TavricEngineCalls, EachCallReachesItsOwnOperationOnApiCallQWithItsOwnCopiesInCallOrder)
{
    // "apiCallQ" is held until every call has returned and its caller's buffers are gone.
    std::promise<void> release;
    // A shared future can be copied, which the lambda needs because std::function requires a
    // copyable target.
    std::shared_future<void> released = release.get_future().share();
    // Set before initialize, so it is in place before any engine task can run.
    engine->beforeRecord = [released](const std::string& call) {
        if (call == "setMissionId(hold)")
        {
            // The limit keeps the test from deadlocking: if a call below waited for its own task,
            // set_value would never be reached and the queue would stay blocked for good.
            released.wait_for(std::chrono::seconds(5));
        }
    };
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    // Occupies the queue. Its text differs from the table's setMissionId(g), and it is recorded
    // ahead of the first row, so from() cuts it off.
    ASSERT_EQ(tavricSetMissionId("hold"), TAVRIC_RESULT_OK);
    std::vector<std::string> expected;
    {
        // Copies of the constants, which can be overwritten and destroyed without harming the
        // expectations.
        std::string id = kArguments.id;
        std::string text = kArguments.text;
        std::vector<uint8_t> bytes(kCallBytes, kCallBytes + 3);
        const Arguments arguments{id.c_str(), text.c_str(), bytes.data()};
        for (const Call& call : everyCall())
        {
            // The queue is still held here, so OK means the call was accepted, not that the engine
            // has carried it out.
            EXPECT_EQ(call.invoke(arguments), TAVRIC_RESULT_OK) << call.function;
            // Built from the constants rather than the buffers, which are about to be spoiled.
            expected.push_back(call.reaches(kArguments.id, kArguments.text));
        }
        // Overwrites in place at the same length. If an implementation kept the caller's pointer,
        // the record could read joinGroup(X) instead of joinGroup(g).
        id.assign(id.size(), 'X');
        text.assign(text.size(), 'X');
        std::fill(bytes.begin(), bytes.end(), 0);
    }
    // Comes after the block's end, so the buffers are not only overwritten but destroyed before
    // the first queued call runs.
    release.set_value();
    // The last row is queued last, so once it is recorded the earlier ones have been as well.
    ASSERT_TRUE(engine->waitFor(expected.back()));
    EXPECT_EQ(from(engine->snapshot(), expected.front()), expected);
    // From here the fake's members are read directly rather than through snapshot(), so its lock
    // must be held.
    std::lock_guard<std::mutex> guard(engine->lock);
    const auto first = std::find(engine->calls.begin(), engine->calls.end(), expected.front());
    // queues[i] names the queue on which calls[i] ran. Starting at the first table row leaves out
    // the start-up calls, about which this test makes no statement.
    for (size_t i = static_cast<size_t>(first - engine->calls.begin()); i < engine->calls.size(); ++i)
    {
        EXPECT_EQ(engine->queues[i], "apiCallQ") << engine->calls[i];
    }
    // The three sends' payloads: 3, 2 and 1 bytes of the caller's.
    ASSERT_EQ(engine->payloads.size(), 3u);
    // The payloads come in table order: blob {7,8,9}, RTP {7,8}, raw {7}. The timeline row also
    // passes bytes, but the fake notes them only as "blob,3" in its text, hence three entries and
    // not four.
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(engine->payloads[i], std::vector<uint8_t>(kCallBytes, kCallBytes + 3 - i));
    }
}

// Runs the whole table in three states: before initialize, initialised but never started, and
// stopped again. The refused calls must neither return another code nor reach the engine.
TEST_F(TavricEngineCalls, GatesRefuseEveryCallBeforeInitializeAndOutsideTheStartedState)
{
    // Loaded first: the library installs its own logger at load, which must outlive this test's.
    ensureLibraryLoaded();
    {
        // Scoped so that only the warnings of the uninitialised calls are captured; initialize
        // runs after it is gone.
        RecordingLogger logger;
        for (const Call& call : everyCall())
        {
            EXPECT_EQ(call.invoke(kArguments), TAVRIC_RESULT_NOT_INITIALIZED) << call.function;
        }
        // The gates come before any argument check.
        EXPECT_EQ(tavricSendGroupBlob("g", kCallBytes, 0, "{}"), TAVRIC_RESULT_NOT_INITIALIZED);
        const std::vector<std::string> warnings = logger.linesStartingWith("W/====TavricInterface====: ");
        // One warning for each row and one for the zero-size send above, which comes last and is
        // not compared by name below.
        ASSERT_EQ(warnings.size(), everyCall().size() + 1);
        for (size_t i = 0; i < everyCall().size(); ++i)
        {
            EXPECT_EQ(warnings[i],
                      std::string("W/====TavricInterface====: not initialized in ") + everyCall()[i].function);
        }
    }
    // None of the refused calls may have created an engine on the way.
    EXPECT_EQ(engine->alive, 0);

    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    // Each run gets its own id, so records of the first cannot be mistaken for those of the
    // second. Rows whose text carries no id, such as refreshAudioDevices, must be missing from the
    // engine's record altogether.
    auto refusedUnlessInitializedIsEnough = [this](const char* id) {
        const Arguments arguments{id, kArguments.text, kCallBytes};
        for (const Call& call : everyCall())
        {
            // Only the tavricSetMissionId row has needsStart cleared, so it is accepted in both
            // runs and its task serves as the marker to wait for.
            const int expected = call.needsStart ? TAVRIC_RESULT_NOT_STARTED : TAVRIC_RESULT_OK;
            EXPECT_EQ(call.invoke(arguments), expected) << call.function << " " << id;
        }
        // The mission id's task runs after anything queued before it.
        ASSERT_TRUE(engine->waitFor(std::string("setMissionId(") + id + ")"));
        const std::vector<std::string> calls = engine->snapshot();
        for (const Call& call : everyCall())
        {
            if (call.needsStart)
            {
                EXPECT_FALSE(reached(calls, call.reaches(id, kArguments.text))) << call.function << " " << id;
            }
        }
    };
    refusedUnlessInitializedIsEnough("before-start");
    // Start followed by stop leaves the interface initialised but no longer started, which must be
    // refused just like never having started.
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStop(), TAVRIC_RESULT_OK);
    refusedUnlessInitializedIsEnough("after-stop");
}

TEST_F(TavricEngineCalls, NullTextsTravelAsEmptyTexts)
{
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    // The bytes stay valid because the sends refuse a null payload, which would hide what happens
    // to the texts.
    const Arguments nulls{nullptr, nullptr, kCallBytes};
    std::vector<std::string> expected;
    for (const Call& call : everyCall())
    {
        EXPECT_EQ(call.invoke(nulls), call.nullTextResult) << call.function;
        // The refused advanced transmit is left out, so the expectation goes straight from
        // beginGroupTx(,3,5) to endGroupTx(). Had it reached the engine after all, the exact
        // comparison below would fail.
        if (call.nullTextResult == TAVRIC_RESULT_OK)
        {
            expected.push_back(call.reaches("", ""));
        }
    }
    ASSERT_TRUE(engine->waitFor(expected.back()));
    EXPECT_EQ(from(engine->snapshot(), expected.front()), expected);
}

// The sends insist on a payload, whereas a timeline event goes through without one.
TEST_F(TavricEngineCalls, PayloadsWithoutBytesAreRefusedAndTimelineBlobsAreOptional)
{
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    struct Refused
    {
        const char* function;
        std::function<int(const uint8_t*, size_t)> send;
    };
    const std::vector<Refused> sends = {
        {"tavricSendGroupBlob", [](const uint8_t* b, size_t n) { return tavricSendGroupBlob("g", b, n, "{}"); }},
        {"tavricSendGroupRtp", [](const uint8_t* b, size_t n) { return tavricSendGroupRtp("g", b, n, "{}"); }},
        {"tavricSendGroupRaw", [](const uint8_t* b, size_t n) { return tavricSendGroupRaw("g", b, n, "{}"); }},
    };
    for (const Refused& refused : sends)
    {
        // Size and pointer are each wrong on their own here, so both checks are exercised
        // separately.
        EXPECT_EQ(refused.send(kCallBytes, 0), TAVRIC_RESULT_INVALID_PARAMETERS) << refused.function;
        EXPECT_EQ(refused.send(nullptr, 3), TAVRIC_RESULT_INVALID_PARAMETERS) << refused.function;
    }
    // A timeline event takes its blob only with both the bytes and a size.
    ASSERT_EQ(tavricAddGroupTimelineEvent("g", "{}", nullptr, 5), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricAddGroupTimelineEvent("g", "{}", kCallBytes, 0), TAVRIC_RESULT_OK);
    // The one timeline call with both bytes and size; it is recorded as "blob,2", while (null, 5)
    // and (bytes, 0) both become "none,0".
    ASSERT_EQ(tavricUpdateGroupTimelineEvent("g", "{}", kCallBytes, 2), TAVRIC_RESULT_OK);
    ASSERT_TRUE(engine->waitFor("updateGroupTimelineEvent(g,{},blob,2)"));
    const std::vector<std::string> calls = engine->snapshot();
    EXPECT_EQ(from(calls, "addGroupTimelineEvent(g,{},none,0)"),
              (std::vector<std::string>{"addGroupTimelineEvent(g,{},none,0)", "addGroupTimelineEvent(g,{},none,0)",
                                        "updateGroupTimelineEvent(g,{},blob,2)"}));
    for (const std::string& call : calls)
    {
        // rfind with position 0 matches only at the start of the text, so this rules out all three
        // sends, whatever their arguments.
        EXPECT_EQ(call.rfind("send", 0), std::string::npos) << call;
    }
}

// Text that is no JSON and JSON that is no object are both refused, while an empty object is
// enough.
TEST_F(TavricEngineCalls, UnreadableAdvancedTransmitParametersAreRefused)
{
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    EXPECT_EQ(tavricBeginGroupTxAdvanced("g", "not json"), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(tavricBeginGroupTxAdvanced("g", "[]"), TAVRIC_RESULT_GENERAL_FAILURE);
    ASSERT_EQ(tavricBeginGroupTxAdvanced("g", "{}"), TAVRIC_RESULT_OK);
    // The accepted call comes last, so a refused one that had been queued all the same would
    // already be recorded and counted below.
    ASSERT_TRUE(engine->waitFor("beginGroupTxAdvanced(g,{},0)"));
    size_t transmits = 0;
    for (const std::string& call : engine->snapshot())
    {
        transmits += call.rfind("beginGroupTxAdvanced(", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(transmits, 1u);
}
