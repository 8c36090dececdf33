/*
 * Drives a ServiceStatusReport against a fake source and checks the JSON file it writes, the lines
 * it logs and the commands it hands on. A test sets the fake's clocks and counters, calls
 * produceStatusReportIfNeeded() itself and reads the file back, so nothing waits for real time.
 * Writes run inside that call unless the test holds them back, and commands are recorded, to be
 * run by the test where it needs that. Settings reach the report through setSettings(), so a test
 * that changes its copy has to pass it in again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/LogLines.h"
#include "shared/util/Utils.h"
#include "shared/util/UtilsFiles.h"
#include "tavricsem/ServiceStatusReport.h"

namespace
{
    namespace fs = std::filesystem;

    // The report keeps using this object, so a field changed between two reports shows up in the
    // next one.
    class FakeSource : public IServiceStatusSource
    {
    public:
        uint64_t getNowMs() override { return nowMs; }
        uint64_t getWallclockMs() override { return wallMs; }
        TaskExecutor::Statistics getQueueStatistics() override { return queue; }
        uint64_t getHealthCheckCount() override { return healthChecks; }
        double getSystemCpuLoad() override { return cpuLoad; }
        std::vector<StatusReportGroup> getGroups() override { return groups; }
        // Runs the write on the spot, or stores it when holdWrites is set. Both ways return true,
        // so a held write counts as accepted and the report stays pending until the test calls it.
        bool runWrite(std::function<void()> write) override
        {
            if (holdWrites)
                heldWrites.push_back(std::move(write));
            else
                write();
            return true;
        }
        // Records the command without running it, so for the report it is still running until a
        // test passes it to runCommand().
        bool launchCommand(const std::string& command) override
        {
            commands.push_back(command);
            return true;
        }

        // Equal to the start time given to the report below, so an unchanged clock means an uptime
        // of 0.
        uint64_t nowMs = 1000;
        uint64_t wallMs = 1700000123456;
        TaskExecutor::Statistics queue;
        uint64_t healthChecks = 0;
        double cpuLoad = 12.5;
        std::vector<StatusReportGroup> groups{{"G1", "first", 2}, {"G2", "second", 6}};
        std::vector<std::string> commands;
        // Writes wait here, as behind a stalled disk, until the test runs them.
        bool holdWrites = false;
        // Entries stay here after they have run: the size counts the writes handed over so far,
        // not those still waiting.
        std::vector<std::function<void()>> heldWrites;
    };

    class ServiceStatusReportTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // mkdtemp replaces the XXXXXX in place, so this has to be a writable array, not a
            // pointer to a literal.
            char pattern[] = "/tmp/statusreport-XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            directory = pattern;
            settings.fileName = directory + "/report.json";
            settings.enabled = true;
            report.setSettings(settings);
        }
        void TearDown() override { fs::remove_all(directory); }

        // Produces a report at the given clock and returns the file's JSON.
        nlohmann::json reportAt(uint64_t nowMs)
        {
            source.nowMs = nowMs;
            report.produceStatusReportIfNeeded();
            // When no report is due, this parses the file the previous one left, so callers pass a
            // clock at which a report falls due.
            return nlohmann::json::parse(Utils::readTextFile(settings.fileName.c_str()));
        }

        RecordingLogger logger;
        std::string directory;
        // Has to stay declared before `report`, which is built on it and must be destroyed first.
        FakeSource source;
        ServiceStatusReport::Settings settings;
        // Started at 1000 ms of the monotonic clock.
        ServiceStatusReport report{source, {"svc-1", "host-a", "dev", 1000}};
    };

    // Pins key order and number format as well as values. The report comes 123 s after the start
    // (124000 - 1000 ms). With no earlier report to measure from, the rates are 0.0; the health
    // check count is 0 although the source says 5, while the queue's count shows its full 42.
    TEST_F(ServiceStatusReportTest, ServiceStatusReportFirstReportByteForByte)
    {
        source.queue.opsExecuted = 42;
        source.queue.normalPriorityQueueMaxDepth = 3;
        source.healthChecks = 5;
        reportAt(124000);
        EXPECT_EQ(Utils::readTextFile(settings.fileName.c_str()),
                  R"({"deviceId":"dev","groups":{"count":2},"healthChecks":{"count":0,"rate":0.0,"rateEma":0.0},)"
                  R"("hostName":"host-a","id":"svc-1","queue":{"avgExecNanos":0,"lowPriorityQueueDepth":0,)"
                  R"("lowPriorityQueueFailures":0,"lowPriorityQueueMaxDepth":0,"maxExecNanos":0,"minExecNanos":0,)"
                  R"("normalPriorityQueueDepth":0,"normalPriorityQueueFailures":0,"normalPriorityQueueMaxDepth":3,)"
                  R"("ops":{"count":42,"rate":0.0,"rateEma":0.0},"spuriousWakeups":0,"wakeUps":0},)"
                  R"("systemCpuLoad":12.5,"ts":1700000123,"uptime":123,"version":"1.264.9118"})");
        EXPECT_EQ(fs::status(settings.fileName).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }

    // Steps of the wall clock (+6.4, +2.4 and +20.4 s) during a run of 148.2 s move "ts" with them,
    // never the process's age.
    TEST_F(ServiceStatusReportTest, ServiceStatusReportUptimeFollowsTheMonotonicClock)
    {
        const uint64_t startWallMs = source.wallMs;
        EXPECT_EQ(reportAt(1000)["uptime"], 0);
        // The wall clock moves by 148200 + 29200 = 177400 ms and the monotonic clock by 148200 ms;
        // an uptime taken from the wall clock would be 177 instead of 148.
        source.wallMs = startWallMs + 148200 + 6400 + 2400 + 20400;
        const nlohmann::json report = reportAt(1000 + 148200);
        EXPECT_EQ(report["uptime"], 148);
        EXPECT_EQ(report["ts"], source.wallMs / 1000);
    }

    TEST_F(ServiceStatusReportTest, ServiceStatusReportRatesAndSmoothing)
    {
        reportAt(1000);
        source.queue.opsExecuted = 6000;
        // With the old file gone, its absence proves that nothing was written at 60999, one
        // millisecond before the 60 s interval is up.
        fs::remove(settings.fileName);
        source.nowMs = 60999;
        report.produceStatusReportIfNeeded();
        EXPECT_FALSE(fs::exists(settings.fileName)) << "not due before the interval";
        nlohmann::json second = reportAt(61000);
        EXPECT_EQ(second["queue"]["ops"]["rate"], 100.0);
        // The expected values fit a weight of 2 / (window + 1), with the window as it was before
        // this report. Here it is 0, so the weight is 2 and the rate of 100 counts double: 2 * 100
        // - 1 * 0 = 200.
        EXPECT_EQ(second["queue"]["ops"]["rateEma"], 200.0);
        source.queue.opsExecuted = 12000;
        nlohmann::json third = reportAt(121000);
        EXPECT_EQ(third["queue"]["ops"]["rate"], 100.0);
        // The window is now 60, so the weight is 2/61: 200 + (100 - 200) * 2/61 = 196.7213,
        // rounded up to 196.722.
        EXPECT_EQ(third["queue"]["ops"]["rateEma"], 196.722);
        EXPECT_EQ(report.getRateEmaWindowSecs(), 120u);
    }

    TEST_F(ServiceStatusReportTest, ServiceStatusReportRoundsRatesUp)
    {
        settings.intervalSecs = 3;
        report.setSettings(settings);
        reportAt(1000);
        source.healthChecks = 1;
        nlohmann::json second = reportAt(4000);
        // One check in 3 s is 0.3333; rounding to the nearest would give 0.333.
        EXPECT_EQ(second["healthChecks"]["rate"], 0.334);
        EXPECT_EQ(second["healthChecks"]["count"], 1);
    }

    TEST_F(ServiceStatusReportTest, ServiceStatusReportSmoothingWindowRollsOver)
    {
        settings.intervalSecs = 15000;
        report.setSettings(settings);
        reportAt(1000);
        // The window grows by the interval, 15000 s a report. 30000 still stands, but 45000 falls
        // back to 10000; from there it reaches 25000, and the next sum, 40000, falls back again.
        const std::vector<uint64_t> expected = {15000, 30000, 10000, 25000, 10000};
        for (size_t i = 0; i < expected.size(); ++i)
        {
            reportAt(1000 + (i + 1) * 15000000ull);
            EXPECT_EQ(report.getRateEmaWindowSecs(), expected[i]) << i;
        }
    }

    // A console stop and start resets the schedule and restarts the queue's count from 0.
    TEST_F(ServiceStatusReportTest, ServiceStatusReportRestartWithinASecond)
    {
        reportAt(1000);
        source.queue.opsExecuted = 6000;
        reportAt(61000);
        report.resetSchedule();
        source.queue.opsExecuted = 10;
        // The comma operator finishes the report before the file is read. The raw text is needed
        // because nlohmann::json writes infinity and NaN as null, which is how a division by too
        // short a time would show.
        const std::string text = (reportAt(61500), Utils::readTextFile(settings.fileName.c_str()));
        EXPECT_EQ(text.find("null"), std::string::npos) << text;
        // Only 500 ms have passed since the last report, so the rate of 100.0 from before the
        // restart is carried over instead of being computed from 10 operations.
        EXPECT_EQ(nlohmann::json::parse(text)["queue"]["ops"]["rate"], 100.0);

        source.queue.opsExecuted = 3000;
        nlohmann::json after = reportAt(121500);
        EXPECT_EQ(after["queue"]["ops"]["rate"], 50.0) << "3000 since the restart over 60 s";
    }

    // A report falls due while the last one is still being written: it is skipped with one line,
    // and its command waits for a write of its own.
    TEST_F(ServiceStatusReportTest, ServiceStatusReportSkippedWhileTheLastWriteIsPending)
    {
        // With a 1 s interval, 1000 hands over the write that is held, 2000 and 3000 fall due and
        // are skipped, and 2500 is not due. That makes one held write and two warnings.
        settings.intervalSecs = 1;
        settings.runCmd = "true ${fn}";
        report.setSettings(settings);
        source.holdWrites = true;
        for (uint64_t now : {1000, 2000, 2500, 3000})
        {
            source.nowMs = now;
            report.produceStatusReportIfNeeded();
        }
        ASSERT_EQ(source.heldWrites.size(), 1u);
        EXPECT_TRUE(report.isWritePending());
        const std::string skipped = "W/KPXServer: status report to '" + settings.fileName +
                                    "' skipped - the previous one is still being written";
        EXPECT_EQ(findLines(logger, "W/"), (std::vector<std::string>{skipped, skipped})) << "one line per report";
        EXPECT_FALSE(fs::exists(settings.fileName));
        EXPECT_TRUE(source.commands.empty());

        // Running the held write by hand plays the disk recovering: it creates the file, clears
        // the pending flag and then hands on the command.
        source.heldWrites.front()();
        EXPECT_FALSE(report.isWritePending());
        EXPECT_TRUE(fs::exists(settings.fileName));
        EXPECT_EQ(source.commands.size(), 1u) << "the command follows its write";
        source.nowMs = 4000;
        report.produceStatusReportIfNeeded();
        EXPECT_EQ(source.heldWrites.size(), 2u) << "the next report goes to the writer again";
    }

    // A stop leaves the write its disk still holds: once the disk takes it, it writes the file and
    // reaches nothing more (no command, no flag of the report's), and the next run reports again.
    TEST_F(ServiceStatusReportTest, ServiceStatusReportAWriteLeftAtAStopReachesNothingAndTheNextRunReports)
    {
        settings.intervalSecs = 1;
        settings.runCmd = "true ${fn}";
        report.setSettings(settings);
        source.holdWrites = true;
        source.nowMs = 1000;
        report.produceStatusReportIfNeeded();
        ASSERT_EQ(source.heldWrites.size(), 1u);

        report.leaveWrites();
        source.heldWrites.front()();
        EXPECT_TRUE(fs::exists(settings.fileName));
        EXPECT_TRUE(source.commands.empty()) << "a left write hands on no command";
        EXPECT_TRUE(report.isWritePending()) << "nor touches the report once it has left";

        // The left write no longer clears the pending flag, so the reset has to; otherwise the
        // next run would skip its reports as if a write were under way.
        report.resetSchedule();
        EXPECT_FALSE(report.isWritePending());
        source.nowMs = 2000;
        report.produceStatusReportIfNeeded();
        ASSERT_EQ(source.heldWrites.size(), 2u) << "the next run's report goes to the writer";
        source.heldWrites.back()();
        EXPECT_EQ(source.commands.size(), 1u) << "with its command, which nothing of the last run holds back";
    }

    // A command still running when the next report is written is not queued behind itself.
    TEST_F(ServiceStatusReportTest, ServiceStatusReportCommandWaitsForTheLastOneToEnd)
    {
        settings.intervalSecs = 1;
        settings.runCmd = "true ${fn}";
        report.setSettings(settings);
        reportAt(1000);
        ASSERT_EQ(source.commands.size(), 1u);
        reportAt(2000);
        EXPECT_EQ(source.commands.size(), 1u);
        EXPECT_EQ(findLines(logger, "W/KPXServer", "status report command skipped - the previous one is still running")
                      .size(),
                  1u);

        // Really runs the recorded command. Its end is what lets the report at 3000 hand on
        // another one.
        CommandRunner runner;
        report.runCommand(runner, source.commands[0]);
        reportAt(3000);
        EXPECT_EQ(source.commands.size(), 2u) << "the next report's command follows once the last one ended";
    }

    TEST_F(ServiceStatusReportTest, ServiceStatusReportDisabledWritesNothing)
    {
        settings.enabled = false;
        report.setSettings(settings);
        source.nowMs = 5000;
        report.produceStatusReportIfNeeded();
        EXPECT_FALSE(fs::exists(settings.fileName));
    }

    TEST_F(ServiceStatusReportTest, ServiceStatusReportGroupDetail)
    {
        settings.includeGroupDetail = true;
        report.setSettings(settings);
        EXPECT_EQ(
            reportAt(1000)["groups"].dump(),
            R"({"count":2,"detail":[{"id":"G1","name":"first","state":2},{"id":"G2","name":"second","state":6}]})");
    }

    TEST_F(ServiceStatusReportTest, ServiceStatusReportUnwritablePathLogsAndRunsNoCommand)
    {
        settings.fileName = directory + "/missing/report.json";
        settings.runCmd = "true ${fn}";
        report.setSettings(settings);
        // The failed report at 1000 still uses up its turn: at 2000 the default interval of 60 s
        // is not over, so there is a single error line.
        for (uint64_t now : {1000, 2000})
        {
            source.nowMs = now;
            report.produceStatusReportIfNeeded();
        }
        EXPECT_EQ(findLines(logger, "E/"),
                  std::vector<std::string>{"E/KPXServer: failed to write status report to '" + settings.fileName + "'"})
            << "the next report is due an interval later";
        EXPECT_TRUE(source.commands.empty());
    }

    // The report replaces a link planted at its path instead of writing through it.
    TEST_F(ServiceStatusReportTest, ServiceStatusReportDoesNotFollowLinks)
    {
        const std::string victim = directory + "/victim";
        Utils::writeTextFile(victim.c_str(), "keep");
        fs::create_symlink(victim, settings.fileName);
        reportAt(1000);
        EXPECT_EQ(Utils::readTextFile(victim.c_str()), "keep");
        EXPECT_FALSE(fs::is_symlink(settings.fileName));
        // Expected are the victim and the report. A temporary file used for the replacement would
        // make it three.
        size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(directory))
            entries += entry.exists() ? 1 : 0;
        EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
    }

    // The file name goes into the command as one quoted word, however hostile its bytes.
    TEST_F(ServiceStatusReportTest, ServiceStatusReportQuotesFileNameInCommand)
    {
        // Holds a quote, a command substitution in both spellings, spaces and a pipe, each of
        // which a shell would act on if the name were pasted in unquoted.
        fs::create_directory(directory + "/it's $(id) `x` | y");
        settings.fileName = directory + "/it's $(id) `x` | y/r.json";
        settings.runCmd = "printf '%s\\n' ${fn} ${fn}";
        report.setSettings(settings);
        source.nowMs = 1000;
        report.produceStatusReportIfNeeded();
        ASSERT_EQ(source.commands.size(), 1u);
        // Lets a real shell split the command: printf prints one line per argument, so two exact
        // copies of the name prove that both ${fn} were replaced and stayed single words.
        EXPECT_EQ(Utils::getOutputOfSystemCmd(nullptr, "test", source.commands[0].c_str(), 5000),
                  settings.fileName + "\n" + settings.fileName + "\n");
    }

    TEST_F(ServiceStatusReportTest, ServiceStatusReportDeviceId)
    {
        const std::string machineId = directory + "/machine-id";
        // The newline at the end is not part of the hashed text given below, so it has to be
        // stripped first.
        Utils::writeTextFile(machineId.c_str(), "0123456789abcdef\n");
        const std::string id = Utils::deviceIdFromMachineIdFile(machineId.c_str());
        // SHA-256 of "tavricsemd.deviceId.v1:0123456789abcdef", in lower case as the report documents it.
        EXPECT_EQ(id, "39ae308d96c43b33daa5192aeb33d4ad58ba325876a19f08b71f460d71e854ab");
        EXPECT_EQ(Utils::deviceIdFromMachineIdFile((directory + "/none").c_str()), "");
    }
} // namespace
