// The built tavricsemd as an operator runs it: its own process, a real engine, a private
// network namespace, and the ways it is told to stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "TavricTestPaths.h"
#include "shared/ChildProcesses.h"
#include "shared/CryptoTestSupport.h"
#include "shared/TestFiles.h"

namespace
{
    // A log line starts "YYYY-MM-DD HH:MM:SS.mmm [".
    bool holdsALogLine(const std::string& text)
    {
        // Each 'd' stands for one digit and the other characters for themselves.
        const std::string shape = "dddd-dd-dd dd:dd:dd.ddd [";
        // Adding to `start` instead of subtracting from the text's size keeps the bound right for
        // a text shorter than the shape, where an unsigned difference would wrap around.
        for (size_t start = 0; start + shape.size() <= text.size(); ++start)
        {
            size_t i = 0;
            while (i < shape.size() && (shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[start + i])) != 0
                                                        : shape[i] == text[start + i]))
                ++i;
            if (i == shape.size())
                return true;
        }
        return false;
    }

    // The descriptor a daemon started with a descriptor file has it open on.
    constexpr int kLogDescriptor = 7;

    // Owns one tavricsemd process and the write end of its input pipe. A test that returns early
    // from a failed ASSERT leaves no process behind, because the destructor kills and reaps what
    // waitForExit() has not.
    class Daemon
    {
    public:
        // Starts tavricsemd with `options`, its output into `logFile`, its input a pipe we hold;
        // with a `descriptorFile`, that file open for writing on kLogDescriptor.
        Daemon(const std::vector<std::string>& options, const std::string& logFile,
               const std::string& descriptorFile = "")
        {
            int input[2];
            if (pipe(input) != 0)
                return;
            // Emptied before the fork: a wait for a line must not find the previous run's.
            const int emptied = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (emptied >= 0)
                close(emptied);
            _pid = fork();
            if (_pid == 0)
            {
                dup2(input[0], STDIN_FILENO);
                const int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(out, STDOUT_FILENO);
                // Both streams share one open file and so one write position; opened separately,
                // they would overwrite each other's text.
                dup2(out, STDERR_FILENO);
                // The copy dup2 makes is not close-on-exec, so the daemon still finds it open on
                // this number after execv.
                if (!descriptorFile.empty())
                    dup2(open(descriptorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), kLogDescriptor);
                // While the child held its own copy of the write end, closeInput() in the test
                // could not bring its input to an end.
                close(input[1]);
                // A new network namespace has just a loopback interface, and that one is down, so
                // it is brought up here with multicast before the engine uses it. unshare needs
                // the privilege to create one; without it the child ends with 99.
                if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up multicast on") != 0)
                {
                    // Standard output is already the log file, so the reason appears in the text
                    // that failing assertions print.
                    dprintf(STDOUT_FILENO, "cannot make a private network namespace\n");
                    _exit(99);
                }
                std::vector<char*> argv{const_cast<char*>(TAVRICSEMD_PATH)};
                for (const std::string& option : options)
                    argv.push_back(const_cast<char*>(option.c_str()));
                argv.push_back(nullptr);
                execv(TAVRICSEMD_PATH, argv.data());
                // Reached only when execv fails. 98 and 99 tell a failed start apart from the
                // statuses 0 and 1 the tests expect of the daemon.
                _exit(98);
            }
            close(input[0]);
            _input = input[1];
        }

        ~Daemon()
        {
            if (_input >= 0)
                close(_input);
            // Once reaped, the process id may belong to another process, so it must not be
            // signalled again. SIGKILL cannot be ignored, which keeps the blocking waitpid short.
            if (_pid > 0 && !_reaped)
            {
                kill(_pid, SIGKILL);
                waitpid(_pid, nullptr, 0);
            }
        }

        void type(const std::string& text) { ASSERT_EQ(write(_input, text.data(), text.size()), ssize_t(text.size())); }
        void closeInput()
        {
            close(_input);
            // Keeps the destructor from closing the same number again, which may by then be
            // another file.
            _input = -1;
        }
        void signal(int number) { kill(_pid, number); }
        pid_t pid() const { return _pid; }

        // The exit status, or -1 when it has not ended within `limit` (or died of a signal).
        int waitForExit(std::chrono::milliseconds limit)
        {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < deadline)
            {
                int status = 0;
                // With WNOHANG, waitpid returns 0 while the process still runs, so the loop can
                // watch the deadline.
                if (waitpid(_pid, &status, WNOHANG) == _pid)
                {
                    _reaped = true;
                    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // The process is not reaped here, so a test may go on to signal it and the destructor
            // will still kill it.
            return -1;
        }

    private:
        pid_t _pid = -1;
        int _input = -1;
        bool _reaped = false;
    };

    // A file that does not exist gives an empty text, so a caller can poll for one still to be
    // created. Reading up to the end instead of asking for the size also suits /proc files, which
    // report a size of 0.
    std::string readText(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Moves on by one character after a match, so overlapping ones count too: "aa" occurs twice in
    // "aaa".
    size_t occurrences(const std::string& text, const std::string& of)
    {
        size_t count = 0;
        for (size_t at = text.find(of); at != std::string::npos; at = text.find(of, at + 1))
            ++count;
        return count;
    }

    // Reads the whole file again every 50 ms until `text` occurs at least `times` times, for up to
    // 30 s. It does not watch the process, so a daemon that dies early costs the full wait.
    bool waitForText(const std::string& path, const std::string& text, size_t times = 1)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (occurrences(readText(path), text) >= times)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Each test gets its own directory with certificate, empty groups file and configuration.
    // Tests start a Daemon with cfg() and follow it through its log file.
    class TavricSemDaemonProcess : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE(dir.valid());
            CryptoTest::Issued identity;
            CryptoTest::issue(identity, CryptoTest::makeEcKey(), "/CN=tavricsemd test", nullptr, false);
            std::ofstream(dir.file("groups.json")) << R"({"groups":[]})";
            // The engine is tied to "lo", the one interface the daemon's private network namespace
            // has. The service's own status report is off, so a test that needs it turns it on.
            configuration = {
                {"id", "process-test"},
                {"groupsConfigurationFileName", dir.file("groups.json")},
                {"configurationCheckSignalName", signalName()},
                {"statusReport", {{"enabled", false}}},
                {"enginePolicy",
                 {{"dataDirectory", dir.path()},
                  {"database", {{"type", 1}}},
                  {"networking", {{"defaultNic", "lo"}}},
                  {"security",
                   {{"certificate", {{"certificate", identity.certificatePem}, {"key", identity.keyPem}}}}}}}};
            writeConfiguration();
        }

        // The stream is a temporary, so the file is flushed and closed when the statement ends. A
        // test that changes `configuration` must call this before it starts a Daemon.
        void writeConfiguration() { std::ofstream(dir.file("tavricsemd.json"), std::ios::trunc) << configuration.dump(2); }

        std::string cfg() const { return "-cfg:" + dir.file("tavricsemd.json"); }
        // The network namespace does not separate named semaphores, so the test process's id keeps
        // concurrent runs apart. Daemons of one test share the name, which the tests with a second
        // service rely on.
        static std::string signalName() { return "tavricsem-process-test." + std::to_string(getpid()); }
        std::string log() const { return dir.file("out.log"); }
        // A second daemon needs its own file, since starting a Daemon empties the log it is given.
        std::string secondLog() const { return dir.file("second.log"); }

        TestFiles::TempDir dir{"tavricsemd-process"};
        nlohmann::json configuration;
    };

    TEST_F(TavricSemDaemonProcess, VersionUsageAndBadConfigurationExitCodes)
    {
        struct Row
        {
            std::vector<std::string> options;
            int status;
            std::string line;
        };
        // These runs end by themselves, with no signal sent: 0 for the version, 1 for a usage
        // error or a configuration that cannot be loaded.
        const Row rows[] = {
            {{"--version"}, 0, "1.264.9118"},
            {{"-nonsense"}, 1, "usage"},
            {{"-cfg:" + dir.file("missing.json")}, 1, "failed to load configuration"},
        };
        for (const Row& row : rows)
        {
            Daemon daemon(row.options, log());
            EXPECT_EQ(daemon.waitForExit(std::chrono::seconds(20)), row.status) << row.options[0];
            EXPECT_NE(readText(log()).find(row.line), std::string::npos) << readText(log());
        }
    }

    // The stop signals stop the service cleanly, its semaphore removed: SIGHUP as SIGTERM does,
    // and both once an interactive service's input has ended (its console then stops prompting).
    TEST_F(TavricSemDaemonProcess, StopSignalsStopTheRunningServiceCleanly)
    {
        const struct
        {
            bool interactive;
            int signal;
        } rows[] = {{false, SIGTERM}, {false, SIGHUP}, {true, SIGTERM}};
        for (const auto& row : rows)
        {
            std::vector<std::string> options{cfg(), "-nosyslog"};
            if (row.interactive)
                options.push_back("-interactive");
            Daemon daemon(options, log());
            ASSERT_TRUE(waitForText(log(), "rsStarted")) << readText(log());
            if (row.interactive)
            {
                daemon.closeInput();
                ASSERT_TRUE(waitForText(log(), "standard input has ended")) << readText(log());
                // Gives a console that went on prompting after the end of its input time to show
                // it; the prompt count below would then exceed 1.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            else
                ASSERT_TRUE(waitForText(log(), "reached non-interactive running state")) << readText(log());
            // On Linux, glibc keeps a named semaphore as /dev/shm/sem.<name>. Seeing it while the
            // service runs gives meaning to its absence after the stop.
            ASSERT_TRUE(std::filesystem::exists("/dev/shm/sem." + signalName()));
            daemon.signal(row.signal);
            EXPECT_EQ(daemon.waitForExit(std::chrono::seconds(15)), 0) << row.signal << readText(log());
            const std::string text = readText(log());
            EXPECT_EQ(text.find("hung shutdown"), std::string::npos);
            EXPECT_NE(text.find("rsStopped"), std::string::npos) << text;
            EXPECT_FALSE(std::filesystem::exists("/dev/shm/sem." + signalName())) << row.signal;
            if (row.interactive)
            {
                EXPECT_EQ(occurrences(text, "tavricsemd> "), 1u);
            }
        }
    }

    TEST_F(TavricSemDaemonProcess, ConsoleQuitStopsTheInteractiveService)
    {
        Daemon daemon({cfg(), "-nosyslog", "-interactive"}, log());
        ASSERT_TRUE(waitForText(log(), "rsStarted")) << readText(log());
        // No signal is sent and the input stays open, so the exit can only come from the command.
        daemon.type("q\n");
        EXPECT_EQ(daemon.waitForExit(std::chrono::seconds(15)), 0) << readText(log());
        EXPECT_NE(readText(log()).find("rsStopped"), std::string::npos) << readText(log());
    }

    // Every log line goes framed to the descriptor -logfd: names, from the first one on: the engine's
    // start does not take the output back. Standard output gets the banner only.
    TEST_F(TavricSemDaemonProcess, LogLinesGoOnlyToTheDescriptorTheOptionNames)
    {
        const std::string framedFile = dir.file("descriptor.log");
        Daemon daemon({cfg(), "-nosyslog", "-logfd:" + std::to_string(kLogDescriptor)}, log(), framedFile);
        // Polls the descriptor's file, because the log line it waits for does not appear in the
        // standard output file.
        ASSERT_TRUE(waitForText(framedFile, "reached non-interactive running state")) << readText(log());
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.waitForExit(std::chrono::seconds(15)), 0) << readText(log());

        const std::string framed = readText(framedFile);
        ASSERT_FALSE(framed.empty());
        // Read after the exit, so the last frame is complete: the file starts with \x02, ends with
        // \x03 and holds as many of one as of the other. A line written outside a frame at either
        // end would break this.
        EXPECT_EQ(framed.front(), '\x02');
        EXPECT_EQ(framed.back(), '\x03');
        EXPECT_EQ(std::count(framed.begin(), framed.end(), '\x02'), std::count(framed.begin(), framed.end(), '\x03'));
        for (const char* line : {"ZQV SEMSIG", "loading configuration", "rsStarted"})
            EXPECT_NE(framed.find(line), std::string::npos) << line;
        const std::string out = readText(log());
        EXPECT_NE(out.find("Tavric Semaphore Service version"), std::string::npos) << out;
        EXPECT_FALSE(holdsALogLine(out)) << out;
    }

    // The service keeps its program's name, by which ps, pgrep, pidof and killall find it, and a
    // second service on the same semaphore names it by it.
    TEST_F(TavricSemDaemonProcess, TheServiceKeepsItsNameAndASecondOneNamesIt)
    {
        Daemon first({cfg(), "-nosyslog"}, log());
        ASSERT_TRUE(waitForText(log(), "reached non-interactive running state")) << readText(log());
        // The kernel ends the name with a newline and cuts it to 15 characters, which these 10 fit
        // into.
        EXPECT_EQ(readText("/proc/" + std::to_string(first.pid()) + "/comm"), "tavricsemd\n");

        Daemon second({cfg(), "-nosyslog"}, secondLog());
        EXPECT_EQ(second.waitForExit(std::chrono::seconds(20)), 1) << readText(secondLog());
        // execv keeps the process id, so the id fork returned is the one the service reports.
        EXPECT_NE(readText(secondLog()).find("is held by process " + std::to_string(first.pid()) + " (tavricsemd)"),
                  std::string::npos)
            << readText(secondLog());

        first.signal(SIGTERM);
        EXPECT_EQ(first.waitForExit(std::chrono::seconds(15)), 0) << readText(log());
    }

    // A FIFO nobody writes to as the groups file: the service says why it reads nothing, and a
    // stop signal stops it cleanly, well before the shutdown guard.
    TEST_F(TavricSemDaemonProcess, AGroupsFifoNeitherBlocksTheServiceNorItsStop)
    {
        const std::string groups = dir.file("groups.json");
        // mkfifo fails if the path exists, so the regular file SetUp() wrote has to go first.
        ASSERT_TRUE(std::filesystem::remove(groups));
        ASSERT_EQ(mkfifo(groups.c_str(), 0600), 0);
        Daemon daemon({cfg(), "-nosyslog"}, log());
        ASSERT_TRUE(waitForText(log(), "reached non-interactive running state")) << readText(log());
        // A plain open of a FIFO for reading blocks until a writer comes, and none does here. This
        // line shows that the service looked at the file's type instead of waiting.
        EXPECT_TRUE(waitForText(log(), "cannot read '" + groups + "': is not a regular file")) << readText(log());
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.waitForExit(std::chrono::seconds(15)), 0) << readText(log());
        const std::string text = readText(log());
        EXPECT_EQ(text.find("hung shutdown"), std::string::npos);
        EXPECT_EQ(text.find("could not read groups configuration"), std::string::npos) << text;
    }

    // The console's start after a stop, while a second service holds the id, says why the first
    // cannot start again, as the second would have been told.
    TEST_F(TavricSemDaemonProcess, ConsoleStartRefusedByASecondServiceSaysWhy)
    {
        Daemon first({cfg(), "-nosyslog", "-interactive"}, log());
        ASSERT_TRUE(waitForText(log(), "rsStarted")) << readText(log());
        first.type("stop\n");
        // The console prompts again once the stop has returned.
        ASSERT_TRUE(waitForText(log(), "tavricsemd> ", 2)) << readText(log());

        // Starts only after the first service's stop has returned; before that, the semaphore
        // would still be held and this one would be refused.
        Daemon second({cfg(), "-nosyslog"}, secondLog());
        ASSERT_TRUE(waitForText(secondLog(), "reached non-interactive running state")) << readText(secondLog());
        first.type("start\n");
        EXPECT_TRUE(waitForText(log(), "the configuration check semaphore '" + signalName() +
                                           "' of the id 'process-test' is held by process " +
                                           std::to_string(second.pid()) + " ("))
            << readText(log());

        // Quitting has to work from the stopped state too, after the refused start.
        first.type("q\n");
        EXPECT_EQ(first.waitForExit(std::chrono::seconds(15)), 0) << readText(log());
        second.signal(SIGTERM);
        EXPECT_EQ(second.waitForExit(std::chrono::seconds(15)), 0) << readText(secondLog());
    }
    // A stop ends the commands the service and its engine run (their whole process groups, also
    // when they ignore SIGTERM) and exits cleanly, well before the shutdown guard.
    TEST_F(TavricSemDaemonProcess, AStopEndsTheCommandsItStartedAndExitsCleanly)
    {
        struct Row
        {
            const char* what;
            std::function<void(nlohmann::json&, const std::string& command)> configure;
        };
        const auto serviceReport = [this](nlohmann::json& c, const std::string& command) {
            c["statusReport"] = {
                {"enabled", true}, {"fileName", dir.file("report.json")}, {"intervalSecs", 1}, {"runCmd", command}};
        };
        const auto engineReport = [this](nlohmann::json& c, const std::string& command) {
            c["enginePolicy"]["statusReport"] = {
                {"enabled", true}, {"fileName", dir.file("engine.json")}, {"intervalSecs", 1}, {"runCmd", command}};
        };
        const auto groupsCommand = [](nlohmann::json& c, const std::string& command) {
            // Leaves the command as the sole source of the groups.
            c.erase("groupsConfigurationFileName");
            c["groupsConfigurationFileCommand"] = command;
        };
        const Row rows[] = {{"groups command", groupsCommand},
                            {"service report command", serviceReport},
                            {"engine report command", engineReport}};
        // A copy of what SetUp() made. Each of the six runs (three commands, SIGTERM ignored or
        // not) starts from it, so that no command of an earlier row stays configured.
        const nlohmann::json base = configuration;
        for (const Row& row : rows)
        {
            for (const bool ignoresTerm : {false, true})
            {
                SCOPED_TRACE(std::string(row.what) + (ignoresTerm ? ", SIGTERM ignored" : ""));
                const std::string ids = dir.file("ids");
                // Ids left from the previous run would otherwise be taken for those of this run's
                // command.
                std::filesystem::remove(ids);
                configuration = base;
                // The shell writes its own id ($$) and that of the background sleep ($!), then
                // waits so that both stay alive. An ignored SIGTERM is inherited by the sleep, so
                // in that case neither process ends on it.
                row.configure(configuration, std::string(ignoresTerm ? "trap '' TERM; " : "") + "sleep 1000 & echo $$ $! > " +
                                                 ids + "; wait");
                writeConfiguration();

                // Declared first, so it ends the commands after the daemon is gone, however it went.
                const ChildProcesses::EndOnExit endCommands(ids);
                Daemon daemon({cfg(), "-nosyslog"}, log());
                ASSERT_TRUE(waitForText(log(), "reached non-interactive running state")) << readText(log());
                const std::vector<pid_t> running = ChildProcesses::idsIn(ids, 2);
                ASSERT_EQ(running.size(), 2u) << readText(log());
                daemon.signal(SIGTERM);
                EXPECT_EQ(daemon.waitForExit(std::chrono::seconds(20)), 0) << readText(log());
                EXPECT_EQ(readText(log()).find("hung shutdown"), std::string::npos);
                // The log quotes the command, so its tail is matched together with the reason.
                // This proves that the service ended it, not that it finished by itself.
                EXPECT_NE(readText(log()).find("/ids; wait' was ended by a stop"), std::string::npos) << readText(log());
                // Checks the sleep as well as the shell: ending the shell alone would leave the
                // sleep running.
                for (pid_t id : running)
                    EXPECT_TRUE(ChildProcesses::isGone(id)) << id;
            }
        }
    }
} // namespace
