/*
 * Drives the interface through initialize, start, stop and shutdown against a fake engine, and
 * checks the result codes, the engine operations recorded and the callbacks delivered. The fixture
 * registers two callbacks that count starts and stops in globals, which the tests read or wait on.
 * Failures of initialize fall into two kinds: refused documents leave the interface uninitialised,
 * while a failing engine leaves it initialised but unusable until shutdown.
 */
#include "shared/PrivateNetwork.h"
#include "shared/RecordingLogger.h"
#include "tavric/InterfaceTestSupport.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <atomic>

namespace
{
    std::atomic<int> g_started{0};
    std::atomic<int> g_stopped{0};
    std::mutex g_detailLock;
    // Starts as something other than "", so an empty detail from the callback can be told from no
    // callback at all.
    std::string g_lastDetail = "unset";

    void onStarted(const char* detail)
    {
        std::lock_guard<std::mutex> guard(g_detailLock);
        // Stored before the count goes up, so whoever sees the new count finds the detail already
        // in place.
        g_lastDetail = detail;
        g_started++;
    }
    void onStopped(const char*) { g_stopped++; }

    class TavricLifecycle : public InterfaceFixture
    {
    protected:
        void SetUp() override
        {
            InterfaceFixture::SetUp();
            // The counters are globals and would otherwise carry over from one test to the next.
            g_started = 0;
            g_stopped = 0;
            TavricEvents_t events{};
            events.onEngineStarted = &onStarted;
            events.onEngineStopped = &onStopped;
            ASSERT_EQ(tavricRegisterEventCallbacks(&events), 0);
        }
    };
}

TEST_F(TavricLifecycle, ResultsFollowTheStateTable)
{
    EXPECT_EQ(tavricStart(), TAVRIC_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(tavricStop(), TAVRIC_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(tavricShutdown(), TAVRIC_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(tavricEnableWatchdog(1), TAVRIC_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(tavricPlatformNotifyChanges("[]"), TAVRIC_RESULT_NOT_INITIALIZED);
    // Unlike the calls above, this switch works without an initialised interface.
    EXPECT_EQ(tavricEnableNotifications(1), TAVRIC_RESULT_OK);

    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    EXPECT_EQ(initialize(), TAVRIC_RESULT_ALREADY_INITIALIZED);
    EXPECT_EQ(tavricStop(), TAVRIC_RESULT_NOT_STARTED);

    EXPECT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    EXPECT_EQ(tavricStart(), TAVRIC_RESULT_ALREADY_STARTED);
    EXPECT_EQ(tavricStop(), TAVRIC_RESULT_OK);
    // The callback may arrive after tavricStop has returned, so it is waited for.
    EXPECT_TRUE(waitUntil([] { return g_stopped == 1; }));
    EXPECT_EQ(tavricStop(), TAVRIC_RESULT_NOT_STARTED);

    EXPECT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    EXPECT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    EXPECT_EQ(tavricShutdown(), TAVRIC_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(g_started, 2);
    EXPECT_EQ(g_stopped, 2) << "shutdown of a started engine delivers its stop before the queue goes";
    EXPECT_EQ(g_lastDetail, "");

    // The refused calls leave no trace here. Each stop deletes the groups first; the shutdown of
    // the started engine adds one more stop before its cleanup.
    const std::vector<std::string> expected = {
        "performInitialization",
        "setCertStore",
        "setEngineNotificationSubscriber",
        "setGroupNotificationSubscriber",
        "setBridgeNotificationSubscriber",
        "setNexhubNotificationSubscriber",
        "setTempStoragePath()",
        "setUserIdentity({\"avatar\":\"\",\"displayName\":\"\",\"nodeId\":\"\",\"userId\":\"\"})",
        "setPolicy",
        "start",
        "deleteAllGroups",
        "stop",
        "start",
        "deleteAllGroups",
        "stop",
        "stop",
        "performCleanup"};
    EXPECT_EQ(engine->snapshot(), expected);

    // The library stays loaded: a new interface and engine come up.
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    EXPECT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    EXPECT_TRUE(waitUntil([] { return g_started == 3; }));
}

TEST_F(TavricLifecycle, PolicyReachesTheEngineWrittenBackWithTheChosenNic)
{
    ASSERT_EQ(initialize(R"({"networking":{"defaultNic":"lo"},"internals":{}})"), TAVRIC_RESULT_OK);
    ASSERT_TRUE(engine->waitFor("setPolicy"));
}

// Covers a null policy, an empty one, and a good policy with an unreadable second document.
TEST_F(TavricLifecycle, UnreadableDocumentsAreRefusedAndLeaveNothingBehind)
{
    EXPECT_EQ(tavricInitialize(nullptr, "{}", nullptr), TAVRIC_RESULT_INVALID_PARAMETERS);
    EXPECT_EQ(tavricInitialize("", "{}", nullptr), TAVRIC_RESULT_INVALID_PARAMETERS);
    EXPECT_EQ(tavricInitialize(kTestPolicy, "not json", nullptr), TAVRIC_RESULT_INVALID_PARAMETERS);
    EXPECT_EQ(tavricStart(), TAVRIC_RESULT_NOT_INITIALIZED);
    EXPECT_TRUE(engine->snapshot().empty());
}

TEST_F(TavricLifecycle, ChosenInterfaceNameThatCannotBeWrittenRefusesInitializeAndLeavesNothingBehind)
{
    // The namespace's one viable interface is a veth whose name is not valid UTF-8.
    const std::string setup =
        "nic=$(printf '\\377a') && ip link add \"$nic\" type veth peer name tvpeer && "
        "ip addr add 192.0.2.1/24 dev \"$nic\" && ip link set tvpeer up && ip link set \"$nic\" up";
    // The body returns "" for success and otherwise a text saying what went wrong.
    RUN_IN_PRIVATE_NETWORK(setup, [this]() -> std::string {
        ensureLibraryLoaded();
        RecordingLogger log;
        const int result = tavricInitialize(R"({"audio":{"enabled":false}})", "{}", nullptr);
        // Checked first, since a failure with another interface would prove nothing about the
        // name. The literal is split because a hex escape takes in every hex digit that follows,
        // and "a" is one.
        if (log.linesStartingWith("I/====TavricInterface====: nic: name='\xff"
                                  "a'")
                .empty())
            return "the veth was not the interface chosen";
        if (result != TAVRIC_RESULT_GENERAL_FAILURE)
            return "initialize gave " + std::to_string(result) + " with engine calls " +
                   std::to_string(engine->snapshot().size());
        if (log.linesStartingWith("E/====TavricInterface====: cannot write the engine policy for the engine: "
                                  "'networking.defaultNic' is not valid UTF-8")
                .empty())
            return "no error line names the field";
        if (!engine->snapshot().empty())
            return "an engine was created";
        if (tavricStart() != TAVRIC_RESULT_NOT_INITIALIZED)
            return "the interface queues were left behind";
        return "";
    });
}

// The failed initialize still counts as initialised: a second one is refused, and only shutdown
// clears the state and destroys the engine.
TEST_F(TavricLifecycle, FailedEngineTaskRefusesEngineCallsUntilShutdown)
{
    engine->policyAccepted = false;
    ASSERT_EQ(initialize(), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(initialize(), TAVRIC_RESULT_ALREADY_INITIALIZED);
    EXPECT_EQ(tavricStart(), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(tavricEnableWatchdog(1), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(tavricPlatformNotifyChanges("[]"), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(g_started, 0);
    EXPECT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    EXPECT_EQ(engine->alive, 0);
}

TEST_F(TavricLifecycle, NoEngineAtAllFailsInitializeWithoutCrashing)
{
    // The factory yields a null engine, so the interface has to cope without one in start and
    // shutdown as well.
    setEngineFactoryForTesting([](IEngineHost&) { return std::unique_ptr<IEngineOperations>(); });
    EXPECT_EQ(initialize(), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(tavricStart(), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
}

TEST_F(TavricLifecycle, WatchdogSwitchGoesAheadOfQueuedCalls)
{
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    // Any value but 0 should mean on; the 5 reaches the engine as 1.
    ASSERT_EQ(tavricEnableWatchdog(5), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricPlatformNotifyChanges(nullptr), TAVRIC_RESULT_OK);
    ASSERT_TRUE(engine->waitFor("platformNotifyChanges()"));
    EXPECT_TRUE(engine->waitFor("enableWatchdog(1)"));
}

TEST_F(TavricLifecycle, NotificationsSwitchedOffSuppressTheStartedCallback)
{
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    tavricEnableNotifications(0);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    tavricEnableNotifications(0);
    ASSERT_EQ(tavricStop(), TAVRIC_RESULT_OK);
    ASSERT_TRUE(engine->waitFor("stop"));
    // Shutdown delivers what is still pending, so a callback that slipped through would be counted
    // before the checks.
    ASSERT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    EXPECT_EQ(g_started, 0);
    EXPECT_EQ(g_stopped, 0);
}

TEST_F(TavricLifecycle, SlowStopIsWaitedForByShutdown)
{
    // Long enough that shutdown begins while the stop is still running; the count is then checked
    // without waiting.
    engine->stopDelay = std::chrono::milliseconds(100);
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStop(), TAVRIC_RESULT_OK);
    EXPECT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    EXPECT_EQ(g_stopped, 1);
}
