// The built tavricsemd as an operator runs it: its own process, a real engine, a private
// network namespace, and the ways it is told to stop.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/CryptoTestSupport.h"
#include "shared/TestFiles.h"

namespace
{
    class Daemon
    {
    public:
        // Starts tavricsemd with `options`, its output into `logFile`, its input a pipe we hold.
        Daemon(const std::vector<std::string>& options, const std::string& logFile)
        {
            int input[2];
            if (pipe(input) != 0)
                return;
            _pid = fork();
            if (_pid == 0)
            {
                dup2(input[0], STDIN_FILENO);
                const int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
                close(input[1]);
                if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up multicast on") != 0)
                {
                    dprintf(STDOUT_FILENO, "cannot make a private network namespace\n");
                    _exit(99);
                }
                std::vector<char*> argv{const_cast<char*>(TAVRICSEMD_PATH)};
                for (const std::string& option : options)
                    argv.push_back(const_cast<char*>(option.c_str()));
                argv.push_back(nullptr);
                execv(TAVRICSEMD_PATH, argv.data());
                _exit(98);
            }
            close(input[0]);
            _input = input[1];
        }

        ~Daemon()
        {
            if (_input >= 0)
                close(_input);
            if (_pid > 0 && !_reaped)
            {
                kill(_pid, SIGKILL);
                waitpid(_pid, nullptr, 0);
            }
        }

        void type(const std::string& text) { ASSERT_EQ(write(_input, text.data(), text.size()), ssize_t(text.size())); }
        void signal(int number) { kill(_pid, number); }

        // The exit status, or -1 when it has not ended within `limit` (or died of a signal).
        int waitForExit(std::chrono::milliseconds limit)
        {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < deadline)
            {
                int status = 0;
                if (waitpid(_pid, &status, WNOHANG) == _pid)
                {
                    _reaped = true;
                    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return -1;
        }

    private:
        pid_t _pid = -1;
        int _input = -1;
        bool _reaped = false;
    };

    std::string readText(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool waitForText(const std::string& path, const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (readText(path).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    class TavricSemDaemonProcess : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE(dir.valid());
            CryptoTest::Issued identity;
            CryptoTest::issue(identity, CryptoTest::makeEcKey(), "/CN=tavricsemd test", nullptr, false);
            std::ofstream(dir.file("groups.json")) << R"({"groups":[]})";
            const nlohmann::json configuration = {
                {"id", "process-test"},
                {"groupsConfigurationFileName", dir.file("groups.json")},
                {"configurationCheckSignalName", ""},
                {"statusReport", {{"enabled", false}}},
                {"enginePolicy",
                 {{"dataDirectory", dir.path()},
                  {"database", {{"type", 1}}},
                  {"networking", {{"defaultNic", "lo"}}},
                  {"security",
                   {{"certificate", {{"certificate", identity.certificatePem}, {"key", identity.keyPem}}}}}}}};
            std::ofstream(dir.file("tavricsemd.json")) << configuration.dump(2);
        }

        std::string cfg() const { return "-cfg:" + dir.file("tavricsemd.json"); }
        std::string log() const { return dir.file("out.log"); }

        TestFiles::TempDir dir{"tavricsemd-process"};
    };

    TEST_F(TavricSemDaemonProcess, VersionUsageAndBadConfigurationExitCodes)
    {
        struct Row
        {
            std::vector<std::string> options;
            int status;
            std::string line;
        };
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

    TEST_F(TavricSemDaemonProcess, TermSignalStopsTheRunningServiceCleanly)
    {
        Daemon daemon({cfg(), "-nosyslog"}, log());
        ASSERT_TRUE(waitForText(log(), "running in non-interactive mode")) << readText(log());
        ASSERT_TRUE(waitForText(log(), "rsStarted")) << readText(log());
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.waitForExit(std::chrono::seconds(15)), 0) << readText(log());
        EXPECT_EQ(readText(log()).find("hung shutdown"), std::string::npos);
        EXPECT_NE(readText(log()).find("rsStopped"), std::string::npos) << readText(log());
    }

    TEST_F(TavricSemDaemonProcess, ConsoleQuitStopsTheInteractiveService)
    {
        Daemon daemon({cfg(), "-nosyslog", "-interactive"}, log());
        ASSERT_TRUE(waitForText(log(), "rsStarted")) << readText(log());
        daemon.type("q\n");
        EXPECT_EQ(daemon.waitForExit(std::chrono::seconds(15)), 0) << readText(log());
        EXPECT_NE(readText(log()).find("rsStopped"), std::string::npos) << readText(log());
    }
} // namespace
