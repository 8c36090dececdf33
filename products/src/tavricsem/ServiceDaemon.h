#pragma once

// The daemon around the server: command line, configuration file, relay override, the three
// ways of running and the guarded shutdown. main() only calls runTavricSemDaemon.

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "configuration/group/Nexhub.h"
#include "configuration/service/TavricSemServerConfiguration.h"
#include "tavricsem/ServiceEngineApi.h"
#include "tavricsem/TavricSemServer.h"

namespace TavricSemDaemon
{
    constexpr const char* kPlatform = "linux_x64";
    constexpr const char* kUsage =
        "usage: tavricsemd [-id:<id>] [-cfg:<config_file>] [-nh:<nh_override_file>] [-cs:<cert_store>] "
        "[-csp:<cert_store_pwd_hex>] [-fips] [-interactive] [-loglevel:<level>] [-mrs:<max_run_secs>] [-nosyslog]";
    constexpr const char* kDefaultConfigurationFile = "tavricsemd_conf.json";
    constexpr uint64_t kStopGuardTimeoutMs = 10000;
    constexpr uint64_t kStopGuardPollMs = 100;

    // What the command line gave; a null text option was not given.
    struct CommandLine
    {
        std::string cfgFile;
        bool cfgGiven = false;
        std::unique_ptr<std::string> id;
        std::unique_ptr<std::string> certStore;
        std::unique_ptr<std::string> certStorePwd;
        std::unique_ptr<std::string> nhFile;
        bool interactive = false;
        int maxRunSecs = 0;
    };

    enum class CommandLineOutcome
    {
        run,
        version, // print the version, exit 0
        usage    // print the usage line, exit 1
    };

    // Reads the options in order; log options take effect as they are read.
    CommandLineOutcome parseCommandLine(int argc, const char* const* argv, CommandLine& out, IServiceEngineApi& engine);

    // The environment's log switches, applied before the options.
    void applyLogEnvironment(IServiceEngineApi& engine);

    // 0 to 4 become the process logger's maximum level; other values change nothing there.
    void applyLogLevel(int level, IServiceEngineApi& engine);

    // Settings the service reads from its file beyond the configuration object.
    struct ExtraSettings
    {
        bool semaphoreSenderCheck = true;
        SemaphoreProtocol::Limits semaphoreLimits;
        size_t maxKeptHealthCheckConnections = ExternalHealthCheckResponder::kDefaultMaxKeptConnections;
    };

    bool loadConfig(const char* path, ConfigurationObjects::TavricSemServerConfiguration* configuration, const char* id,
                    const char* certStore, const char* certStorePasswordHex, ExtraSettings* extras = nullptr);
    bool validateConfig(ConfigurationObjects::TavricSemServerConfiguration* configuration);
    // Null when the file cannot be read or holds no usable relay entry.
    std::unique_ptr<ConfigurationObjects::Nexhub> loadOverrideNh(const char* path);
    void showNics();

    // The shutdown guard: polls every kStopGuardPollMs until `stopping` clears; when that takes
    // timeoutMs, runs onHung (the daemon's kills the process group and aborts).
    void runStopGuard(const std::atomic<bool>& stopping, uint64_t timeoutMs, const std::function<void()>& onHung);

    enum class ConsoleOutcome
    {
        stopSignaled, // "q", or a signal
        inputEnded    // nothing more can be read; the service runs on
    };

    // The console; returns when a stop is signalled or its input ends.
    ConsoleOutcome runInteractive(std::istream& input, TavricSemServer* server);

    // Sets the stop request, as a signal or the console's "q" does.
    void signalStop();
    bool isStopSignaled();
    // At the start of a run.
    void clearStopSignal();

    // The whole program; returns the exit status.
    int runTavricSemDaemon(int argc, const char* const* argv, IServiceEngineApi& engine);
} // namespace TavricSemDaemon

// Wall-clock milliseconds at process start; the status report's uptime counts from here.
extern uint64_t gg_processStartTs;
