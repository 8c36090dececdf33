/*
 * Runs real engines through initialize, start, stop and cleanup, some through the tavric interface
 * functions and others as an Engine object with a test host. Policies with short housekeeping
 * intervals make status reports come quickly, and the tests follow them through files, log lines,
 * event counters and the process's thread list. Starting and reporting happen on other threads, so
 * tests poll with a time limit instead of expecting a result at once. The rest checks what is
 * refused at initialize, which stops reach the host, and how the engine's main queue is guarded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "shared/ChildProcesses.h"
#include "shared/LogLines.h"
#include "shared/CryptoTestSupport.h"
#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "shared/runtime/TaskCpuBudget.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/Tavric.h"

namespace
{
    // The interface takes plain function pointers, so the callbacks cannot capture and count in
    // globals instead. The tests that use them set both to 0 before each initialize; the counters
    // are atomic because a test polls them while the engine may be counting.
    std::atomic<int> g_engineStarted{0};
    std::atomic<int> g_engineStopped{0};

    // Tests the condition before the time, so a condition that already holds succeeds even with a
    // limit of 0, and one that comes true during the last sleep is still seen.
    bool waitUntil(const std::function<bool()>& condition, int limitMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The process's threads: id and name.
    std::map<std::string, std::string> threadsOfProcess()
    {
        std::map<std::string, std::string> threads;
        // Linux lists each thread of the process here as a directory named by its id, with the
        // thread's name in "comm". A thread that ends before its file is opened is kept with an
        // empty name.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        {
            std::string name;
            std::getline(std::ifstream(entry.path() / "comm"), name);
            threads[entry.path().filename().string()] = name;
        }
        return threads;
    }

    // A file that does not exist reads as an empty text, so waiting for a text that is not empty
    // covers both a missing file and one not yet filled.
    std::string readAll(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
}

TEST(EngineLifecycleTest, RealEngineStartsStopsAndShutsDownThroughTheInterface)
{
    TestFiles::TempDir dir("engine-life");
    const std::string reportFile = dir.file("engine-status.json");
    nlohmann::json policy = EngineTest::basePolicy();
    policy["dataDirectory"] = dir.path();
    policy["internals"]["housekeeperIntervalMs"] = 50;
    // With 60 seconds between reports, the one awaited in each cycle has to come from that start,
    // not from the schedule of the start before it.
    policy["statusReport"] = {{"enabled", true}, {"fileName", reportFile}, {"intervalSecs", 60}};

    TavricEvents_t events{};
    events.onEngineStarted = [](const char*) { ++g_engineStarted; };
    events.onEngineStopped = [](const char*) { ++g_engineStopped; };
    ASSERT_EQ(0, tavricRegisterEventCallbacks(&events));

    // Two rounds show that the library can be initialized again after a shutdown, and two cycles
    // in each that a stopped engine can be started again.
    for (int round = 1; round <= 2; ++round)
    {
        g_engineStarted = 0;
        g_engineStopped = 0;
        ASSERT_EQ(0, tavricInitialize(policy.dump().c_str(), "{}", nullptr));
        for (int cycle = 1; cycle <= 2; ++cycle)
        {
            // The first housekeeping tick of each start writes the report at once, which can be
            // before the started event arrives: the old report goes before the start.
            std::filesystem::remove(reportFile);
            ASSERT_EQ(0, tavricStart());
            // The counters run on through a round, so the first cycle waits for 1 and the second
            // for 2.
            ASSERT_TRUE(waitUntil([&] { return g_engineStarted.load() == cycle; }));
            ASSERT_TRUE(waitUntil([&] { return !readAll(reportFile).empty(); }));
            ASSERT_EQ(0, tavricStop());
            ASSERT_TRUE(waitUntil([&] { return g_engineStopped.load() == cycle; }));
        }
        EXPECT_EQ(0, tavricShutdown());
        // Still 2 after the shutdown: shutting down an engine that is already stopped raises no
        // further event.
        EXPECT_EQ(2, g_engineStarted.load());
        EXPECT_EQ(2, g_engineStopped.load());
    }

    const nlohmann::json report = nlohmann::json::parse(readAll(reportFile));
    std::vector<std::string> keys;
    // The json object iterates its keys in sorted order, so the expected list is alphabetical.
    // Comparing all of it also shows that the optional details stay out when the policy does not
    // ask for them.
    for (auto it = report.begin(); it != report.end(); ++it)
    {
        keys.push_back(it.key());
    }
    EXPECT_EQ((std::vector<std::string>{"nodeId", "systemCpuLoad", "ts", "tsNext", "uptime", "version"}), keys);
    // The difference is the policy's intervalSecs: a report with ts 1000 would announce the next
    // one for 1060.
    EXPECT_EQ(60u, report["tsNext"].get<uint64_t>() - report["ts"].get<uint64_t>());
    EXPECT_EQ("1.264.9118", report["version"]);
    ASSERT_EQ(0, tavricRegisterEventCallbacks(&events));
}

// Every thread the engine and the interface start is joined by tavricShutdown, so nothing of theirs
// (OpenSSL's per-thread state among it) outlives it; a thread ending late was seen as a leak of
// that state when a leak check came between.
TEST(EngineLifecycleTest, ShutdownJoinsEveryThreadItsEngineStarted)
{
    TestFiles::TempDir dir("engine-threads");
    nlohmann::json policy = EngineTest::basePolicy();
    policy["dataDirectory"] = dir.path();
    TavricEvents_t events{};
    events.onEngineStarted = [](const char*) { ++g_engineStarted; };
    events.onEngineStopped = [](const char*) { ++g_engineStopped; };
    ASSERT_EQ(0, tavricRegisterEventCallbacks(&events));
    // Taken after the callbacks are registered and before the first initialize, so threads that
    // exist by then are not held against the engine.
    const std::map<std::string, std::string> before = threadsOfProcess();

    for (int round = 0; round < 2; ++round)
    {
        g_engineStarted = 0;
        g_engineStopped = 0;
        ASSERT_EQ(0, tavricInitialize(policy.dump().c_str(), "{}", nullptr));
        ASSERT_EQ(0, tavricStart());
        ASSERT_TRUE(waitUntil([] { return g_engineStarted.load() == 1; }));
        // There is no tavricStop before this, so the shutdown has to stop the running engine
        // itself. The stopped event is checked without waiting: it must have been delivered when
        // the call returns.
        EXPECT_EQ(0, tavricShutdown());
        ASSERT_EQ(1, g_engineStopped.load());
    }

    // Collects ids and names rather than a count, so a failure says which threads are left.
    std::string left;
    for (const auto& [id, name] : threadsOfProcess())
    {
        if (before.count(id) == 0)
        {
            left += " " + id + " '" + name + "'";
        }
    }
    EXPECT_EQ(left, "");
}

TEST(EngineLifecycleTest, StatusReportOnItsScheduleWithDetailAndCommand)
{
    TestFiles::TempDir dir("engine-report");
    const std::string reportFile = dir.file("report.json");
    const std::string marker = dir.file("ran");
    nlohmann::json policy = EngineTest::basePolicy();
    policy["dataDirectory"] = dir.path();
    policy["internals"]["housekeeperIntervalMs"] = 50;
    // The single quotes keep the shell from expanding ${fn}, so the copy succeeds only if the
    // engine has put the report's path in its place before running the command.
    policy["statusReport"] = {{"enabled", true},
                              {"fileName", reportFile},
                              {"intervalSecs", 1},
                              {"includeMemoryDetail", true},
                              {"includeTaskQueueDetail", true},
                              {"runCmd", "cp '${fn}' '" + marker + "'"}};
    EngineTest::Host host;
    Engine engine{host};
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    engine.start();
    // Waits for the copy, not the report: the command runs on a finished report, so the file can
    // be parsed once the marker has content.
    ASSERT_TRUE(waitUntil([&] { return !readAll(marker).empty(); }));
    const nlohmann::json first = nlohmann::json::parse(readAll(reportFile));
    EXPECT_TRUE(first.contains("taskQueues") && first["taskQueues"].contains("main"));
    EXPECT_EQ(4096u, first["memory"]["rtpPacketPool"]["maxActiveObjects"].get<uint64_t>());
    EXPECT_EQ(4u * 1048576u, first["memory"]["blobPacketPool"]["maxPooledBytes"].get<uint64_t>());
    EXPECT_TRUE(first["memory"].contains("rtpProcessors"));
    // The next one comes a second later, not at every tick.
    std::filesystem::remove(marker);
    // 400 ms is about eight ticks of 50 ms but less than the interval of one second, so a report
    // written at every tick would bring the marker back here.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(marker); }, 5000));
    engine.stop();
    engine.performCleanup();
}

// A report's command that outlasts the reports is not queued again behind itself, and the
// engine's stop ends it, its whole process group.
TEST(EngineLifecycleTest, AStatusReportCommandSlowerThanTheReportsIsNotQueuedAgainAndEndsWithTheStop)
{
    // Loading the library installs its own logger, which would take the place of the recording one.
    ensureLibraryLoaded();
    RecordingLogger logger;
    TestFiles::TempDir dir("engine-report-command");
    // The command writes two process ids here, $$ for the shell and $! for the sleep it started in
    // the background.
    const std::string ids = dir.file("ids");
    nlohmann::json policy = EngineTest::basePolicy();
    policy["dataDirectory"] = dir.path();
    policy["internals"]["housekeeperIntervalMs"] = 50;
    // The final wait keeps the shell alive as long as its sleep, 60 seconds, while a new report
    // falls due every second.
    policy["statusReport"] = {{"enabled", true},
                              {"fileName", dir.file("report.json")},
                              {"intervalSecs", 1},
                              {"runCmd", "sleep 60 & echo $$ $! >> '" + ids + "'; wait"}};
    EngineTest::Host host;
    Engine engine{host};
    // Ends the command before the engine goes, however the test leaves.
    const ChildProcesses::EndOnExit endCommand(ids);
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    engine.start();
    const std::vector<pid_t> running = ChildProcesses::idsIn(ids, 2);
    ASSERT_EQ(running.size(), 2u);
    // Two reports more.
    ASSERT_TRUE(waitUntil([&] {
        // Each skipped line stands for a report that found the first command still running.
        return findLines(logger, "W/Engine", "status report command skipped: the last one is still running").size() >= 2;
    }));
    // The engine's own upkeep may wait behind the command; a command queued per report would not.
    const TaskExecutor::Statistics slowIo = engine.getSlowIoQueue()->getStatistics();
    EXPECT_LE(slowIo.normalPriorityQueueDepth + slowIo.lowPriorityQueueDepth, 1u);
    // Asks for a third id without waiting. A second command would have added two more ids, so
    // finding just two proves that one was started.
    EXPECT_EQ(ChildProcesses::idsIn(ids, 3, std::chrono::milliseconds(0)).size(), 2u) << "one command started";

    const auto start = std::chrono::steady_clock::now();
    engine.stop();
    engine.performCleanup();
    // The grace and the wait after SIGKILL, with room for a loaded machine; far below the
    // command's 15 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    // Both the shell and its child must be gone; ending the shell alone would leave the sleep
    // running.
    for (pid_t id : running)
    {
        EXPECT_TRUE(ChildProcesses::isGone(id)) << id;
    }
}

// An identity whose key cannot sign for its certificate is refused where the engine takes it, with
// one line and -4, rather than at every signature: an inconsistent RSA key of two primes or three,
// a key of another certificate, a certificate whose EC point is off its curve, and a timeline
// signing key of their own that is inconsistent.
TEST(EngineLifecycleTest, AnIdentityWhoseKeyCannotSignIsRefusedAtInitializeWithOneLine)
{
    // Loading the library installs its own logger, which would take the place of the recording one.
    ensureLibraryLoaded();
    TestFiles::TempDir dir("engine-identity");
    CryptoTest::Issued rsa;
    CryptoTest::issue(rsa, CryptoTest::makeRsaKey(), "/CN=rsa identity", nullptr, false);
    CryptoTest::Issued threePrimes;
    CryptoTest::issue(threePrimes, CryptoTest::makeThreePrimeRsaKey(), "/CN=three primes", nullptr, false);
    const CryptoTest::Issued& ec = EngineTest::identity();
    const std::string identityLine = "F/Engine: the identity certificate and key cannot be used: ";
    struct Case
    {
        const char* name;
        std::string certificatePem;
        std::string keyPem;
        std::string timelineKeyPem; // a key of the timelines' own for the RSA certificate, when set
        // Compared as the beginning of a log line, so an expected text may stop before the message
        // does.
        std::string line;
    };
    const Case cases[] = {
        {"RSA with dp changed", rsa.certificatePem,
         CryptoTest::pemWithChangedPrivatePart(rsa.key, OSSL_PKEY_PARAM_RSA_EXPONENT1), "",
         identityLine + "the private key is invalid"},
        {"three primes with an exponent changed", threePrimes.certificatePem,
         CryptoTest::pemWithChangedPrivatePart(threePrimes.key, OSSL_PKEY_PARAM_RSA_EXPONENT3), "",
         identityLine + "the private key is invalid"},
        {"a key of another certificate", ec.certificatePem, rsa.keyPem, "",
         identityLine + "the private key does not belong to the certificate"},
        {"an EC point off its curve", CryptoTest::certificatePemWithPointOffItsCurve(ec.certificate), ec.keyPem, "",
         identityLine + "X509_get_pubkey() failed"},
        {"a timeline key with dp changed", ec.certificatePem, ec.keyPem,
         CryptoTest::pemWithChangedPrivatePart(rsa.key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
         "F/Engine: the timeline signing certificate and key cannot be used: the private key is invalid"},
        {"a timeline key of another certificate", ec.certificatePem, ec.keyPem, threePrimes.keyPem,
         "F/Engine: the timeline signing certificate and key cannot be used: the private key does not belong"},
    };
    // Timelines are switched on only when the case brings a key for them, so the identity cases
    // fail on the identity alone. The timeline certificate is the RSA one, which makes the
    // three-prime key a mismatch and the plain RSA key a fit.
    auto policyOf = [&](const Case& c) {
        nlohmann::json policy = EngineTest::basePolicy();
        policy["dataDirectory"] = dir.path();
        policy["security"]["certificate"] = {{"certificate", c.certificatePem}, {"key", c.keyPem}};
        if (!c.timelineKeyPem.empty())
        {
            policy["timelines"]["enabled"] = true;
            policy["timelines"]["security"] = {{"certificate", rsa.certificatePem}, {"key", c.timelineKeyPem}};
        }
        return policy.dump();
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new logger for each case, so the count of 1 below cannot include a line from the case
        // before.
        RecordingLogger logger;
        EXPECT_EQ(tavricInitialize(policyOf(c).c_str(), "{}", nullptr), TAVRIC_RESULT_GENERAL_FAILURE);
        EXPECT_EQ(logger.linesStartingWith(c.line).size(), 1u);
        // A refused initialize is still followed by a shutdown, which answers OK, before the next
        // case initializes again.
        EXPECT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    }
    // The counterpart to the refusals: the same policy with matching pairs is accepted, so the
    // cases above fail because of their keys and not because of the policy's form.
    const Case good{"good, with a timeline key of its own", ec.certificatePem, ec.keyPem, rsa.keyPem, ""};
    EXPECT_EQ(tavricInitialize(policyOf(good).c_str(), "{}", nullptr), TAVRIC_RESULT_OK);
    EXPECT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
}

TEST(EngineLifecycleTest, StopOfANeverStartedEngineRaisesNothingAndCleanupRuns)
{
    EngineTest::Host host;
    Engine engine{host};
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(EngineTest::basePolicy().dump().c_str()));
    // No start came before this, so the stop has nothing to end and the host's counter must stay
    // at 0 through the cleanup too.
    engine.stop();
    engine.setMissionId(nullptr);
    engine.performCleanup();
    EXPECT_EQ(0, host.stops.load());
}

TEST(EngineLifecycleTest, OnlyTheStopOfARunningEngineReachesItsHost)
{
    EngineTest::Host host;
    Engine engine{host};
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(EngineTest::basePolicy().dump().c_str()));
    engine.start();
    engine.stop();
    // Read without waiting: the host has been told by the time stop() returns. The second stop and
    // the cleanup must then leave the counter at 1.
    EXPECT_EQ(1, host.stops.load());
    engine.stop();
    engine.performCleanup();
    EXPECT_EQ(1, host.stops.load());
}

// Debug builds check the CPU time of every task of "engineMainQ", with or without its watchdog.
TEST(EngineLifecycleTest, AStartedEngineHoldsItsQueueToTheTaskCpuBudget)
{
    EngineTest::Host host;
    Engine engine{host};
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(EngineTest::basePolicy().dump().c_str()));
    engine.start();
    // Read between start and stop, while the queue is in use. The value expected is the shortest
    // budget, not merely that some budget is set.
    EXPECT_EQ(TaskCpuBudget::budgetMsOf(*engine.getMainQueue()), TaskCpuBudget::shortestBudgetMs());
    engine.stop();
    engine.performCleanup();
}

TEST(EngineLifecycleTest, AStopSlowerThanHangDetectionDoesNotAbort)
{
    nlohmann::json policy = EngineTest::basePolicy();
    policy["internals"]["watchdog"] = {
        {"enabled", true}, {"intervalMs", 4000}, {"hangDetectionMs", 2000}, {"abortOnHang", true}};
    EngineTest::Host host;
    Engine engine{host};
    std::atomic<bool> aborted{false};
    // Set before the start, so that a hang found by the watchdog sets a flag and fails the test
    // instead of ending the test process.
    EngineTestAccess::setWatchdogAbortHandler(engine, [&] { aborted = true; });
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    engine.start();
    // Holds the main queue for 2600 ms, longer than the 2000 ms of hang detection, so the stop
    // that follows is made while the queue cannot answer.
    engine.getMainQueue()->submit("slowGroupTeardown",
                                  [] { std::this_thread::sleep_for(std::chrono::milliseconds(2600)); });
    engine.stop();
    // Leaves time for an abort raised at the end of the stop to show before the flag is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(aborted.load());
    engine.performCleanup();
}

TEST(EngineLifecycleTest, PlatformChangesAreArraysOfTexts)
{
    ensureLibraryLoaded();
    RecordingLogger logger;
    EngineTest::Host host;
    Engine engine{host};
    engine.performInitialization();
    engine.platformNotifyChanges("[]");
    engine.platformNotifyChanges("{}");
    // An array, but of a number: it passes the check for an array and fails when its element is
    // read as a text, which is logged as an exception and goes no further.
    engine.platformNotifyChanges("[1]");
    engine.platformNotifyChanges("[\"TAVRIC_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE\"]");
    EngineTestAccess::flush(engine);
    EXPECT_EQ(1u, logger.linesStartingWith("E/Engine: platformNotifyChanges was not passed an array '{}'").size());
    EXPECT_EQ(1u, logger.linesStartingWith("E/Engine: exception in platformNotifyChanges!").size());
    EXPECT_FALSE(host.appNetworkOnline.load());
    engine.platformNotifyChanges("[\"TAVRIC_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE\"]");
    // The change reaches the host from the engine's queue, so the queue is flushed before the flag
    // is read. Going online here also shows that the refused calls did not keep later changes from
    // working.
    EngineTestAccess::flush(engine);
    EXPECT_TRUE(host.appNetworkOnline.load());
    engine.performCleanup();
}
