/*
 * Runs the semaphore service as a process, from the first platform call to the exit code. Logging
 * is settled from the environment and then the command line, the configuration is loaded and
 * completed, and a server built from it runs until a time limit, the console or a signal ends the
 * run. Stop requests from signals and from the console's "q" meet in one atomic flag, which the
 * waiting loops poll. A second flag marks shutdown as under way, so that a guard on another thread
 * can kill the process if stopping hangs. The server holds pointers to the configuration and the
 * override, so both must outlive it.
 */
#include "tavricsem/ServiceDaemon.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "configuration/base/JsonNesting.h"
#include "shared/base/BuildFacts.h"
#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/logging/ConsoleLogger.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/util/Utils.h"
#include "shared/util/UtilsFiles.h"
#include "shared/util/UtilsNetwork.h"

// Wall-clock milliseconds, 0 until platform initialization has succeeded; handed to the server
// through its options.
uint64_t gg_processStartTs = 0;

namespace TavricSemDaemon
{
    namespace
    {
        constexpr const char* kTag = "main";
        constexpr size_t kMaxPathLength = 1024;
        constexpr size_t kEnvBufferSize = 1024;
        constexpr size_t kMaxConsoleLine = 1023;
        constexpr int kConsoleIdleMs = 10;

#ifdef NDEBUG
        constexpr const char* kBuildType = "[RELEASE]";
#else
        constexpr const char* kBuildType = "[DEBUG]";
#endif

        // Written by the signal handler: it must be lock-free to be safe there.
        std::atomic<bool> g_stopSignaled{false};
        static_assert(std::atomic<bool>::is_always_lock_free);
        // True from just before the server is stopped until it has been destroyed; the stop guard
        // polls it from its own thread.
        std::atomic<bool> g_killProcess{false};

        // On a match, `value` points into `arg` itself, so nothing is copied and it lives as long
        // as the argument does: "-id:abc" with prefix "-id:" skips 4 characters and gives "abc". A
        // bare "-id:" matches too and gives an empty string. Without a match `value` is left
        // alone, which lets the caller try prefix after prefix.
        bool takeValue(const char* arg, const char* prefix, const char** value)
        {
            const size_t length = std::strlen(prefix);
            if (std::strncmp(arg, prefix, length) != 0)
                return false;
            *value = arg + length;
            return true;
        }

        // Open, and open for writing.
        bool isWritableDescriptor(int fd)
        {
            // F_GETFL returns -1 for a descriptor that is not open. The access mode is a field
            // rather than a single bit, so it is masked out before the comparison; write-only and
            // read-write both pass.
            const int flags = fcntl(fd, F_GETFL);
            return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
        }

        void applyLogFd(const char* value)
        {
            int fd = -1;
            // Descriptor 0 is standard input: never a log destination.
            if (!Utils::parseCStrAsInt32(value, &fd) || fd < 1 || !isWritableDescriptor(fd))
            {
                TAVRIC_LOGW(kTag, "ignoring -logfd:%s - not a usable file descriptor", value);
                return;
            }
            // The pointer is loaded once, so the null test and the call use the same logger.
            // Without a logger the option has no effect.
            if (ILogger* const logger = g_logger.load())
                logger->setFd(fd);
        }

        // Limited to what a signal handler may do: signal() and a lock-free store. A repeat of the
        // same signal is ignored from here on, so pressing Ctrl-C again does not disturb the
        // shutdown; the loop that polls the flag does the real work.
        void mySigIntHandler(int signalNumber)
        {
            std::signal(signalNumber, SIG_IGN);
            g_stopSignaled.store(true);
        }

        void installSignalHandlers()
        {
            // Zeroing leaves sa_flags at 0, and the empty mask blocks no further signals while the
            // handler runs.
            struct sigaction action;
            std::memset(&action, 0, sizeof(action));
            action.sa_handler = mySigIntHandler;
            sigemptyset(&action.sa_mask);
            sigaction(SIGINT, &action, nullptr);
            sigaction(SIGTERM, &action, nullptr);
            // A closed terminal or a supervisor's hang-up stops the service as cleanly.
            sigaction(SIGHUP, &action, nullptr);
        }

        // The handler only sets a flag, so a stop is noticed at the next wake-up, up to about a
        // second later. A flag that is already set ends the wait at once.
        void theRunFunc()
        {
            TAVRIC_LOGI(kTag, "reached non-interactive running state");
            while (!g_stopSignaled.load())
                std::this_thread::sleep_for(std::chrono::seconds(1));
        }

        void printBanner()
        {
            const std::string rule(81, '-');
            // Each line is flushed at once because stdio holds back output in blocks when stdout
            // is a pipe or a file.
            std::printf("%s\n", rule.c_str());
            std::fflush(stdout);
            std::printf("Tavric Semaphore Service version %s %s for %s\n", BuildFacts::kVersion, kBuildType, kPlatform);
            std::fflush(stdout);
            std::printf("Build time: %s @ %s\n", BuildFacts::kDate, BuildFacts::kTime);
            std::fflush(stdout);
            std::printf("Revision: %s\n", BuildFacts::kRevision);
            std::fflush(stdout);
            std::printf("%s\n", rule.c_str());
            std::fflush(stdout);
        }

        // For information only: an interface that is not found is passed over silently, since
        // validateConfig has already refused a configuration naming one.
        void logNic(const char* name)
        {
            Utils::NetworkInterfaceInfo nic;
            if (!Utils::getNicByName(name, AF_INET, nic))
                return;
            TAVRIC_LOGI(kTag,
                        "nic: name='%s', family=%d, addresses='%s', available=%d, loopBack=%d, supportsMulticast=%d",
                        nic.name, nic.family, nic.commaSeparatedAddresses().c_str(), nic.available, nic.isLoopback,
                        nic.supportsMulticast);
        }

        // `limit` comes in holding its default and changes only for a usable value. A missing key
        // keeps it silently; 0, -5, 5.0 and "5" keep it with a warning, because the JSON library
        // counts none of the last three as an unsigned number.
        void readLimit(const nlohmann::json& object, const char* key, size_t& limit)
        {
            auto value = object.find(key);
            if (value == object.end())
                return;
            if (value->is_number_unsigned() && value->get<uint64_t>() > 0)
                limit = value->get<size_t>();
            else
                TAVRIC_LOGW(kTag, "semaphoreLimits.%s must be a whole number above 0 - keeping %zu", key, limit);
        }

        // Each key is optional: one that is absent or of the wrong type leaves the default of
        // ExtraSettings in place, as does text that is not a JSON object. So this step cannot make
        // loading fail.
        ExtraSettings readExtraSettings(const std::string& text)
        {
            ExtraSettings extras;
            const nlohmann::json j = ConfigurationObjects::parseJsonOrDiscarded(text);
            if (!j.is_object())
                return extras;
            auto check = j.find("semaphoreSenderCheck");
            if (check != j.end() && check->is_boolean())
                extras.semaphoreSenderCheck = check->get<bool>();
            auto limits = j.find("semaphoreLimits");
            if (limits != j.end() && limits->is_object())
            {
                readLimit(*limits, "maxSemaphores", extras.semaphoreLimits.maxSemaphores);
                readLimit(*limits, "maxTokens", extras.semaphoreLimits.maxTokens);
            }
            auto responder = j.find("externalHealthCheckResponder");
            if (responder != j.end() && responder->is_object())
            {
                auto cap = responder->find("maxKeptConnections");
                // Unlike the limits above, 0 is accepted here, and a value of the wrong type is
                // passed over without a warning.
                if (cap != responder->end() && cap->is_number_unsigned())
                    extras.maxKeptHealthCheckConnections = cap->get<size_t>();
            }
            return extras;
        }

        // Empty when nothing stops the file being read.
        std::string whyUnreadable(const char* path)
        {
            struct stat info = {};
            // The || stops at the first call that fails, so errno belongs to that call.
            if (stat(path, &info) != 0 || access(path, R_OK) != 0)
                return std::strerror(errno);
            // A directory can pass both checks above, yet it cannot be read as text.
            if (!S_ISREG(info.st_mode))
                return "not a regular file";
            return {};
        }

        // Host name, a dot and a fresh UUID, or the UUID alone when the host name is unavailable
        // or empty. Each call gives a new id, so a service without a configured one changes its id
        // at every start.
        std::string generateId()
        {
            std::string id;
            char host[256] = {};
            // One byte is held back so that the zeroed buffer stays terminated even if a long host
            // name is cut.
            if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0')
                id = std::string(host) + ".";
            return id + Utils::makeUuidString();
        }
    } // namespace

    // The engine is given the number as it is, while the logger takes it only from fatal to debug,
    // so the cast cannot produce a value outside that range. Both callers pass 0 for text that is
    // not a number.
    void applyLogLevel(int level, IServiceEngineApi& engine)
    {
        engine.setLogLevel(level);
        ILogger* const logger = g_logger.load();
        if (logger != nullptr && level >= ILogger::fatal && level <= ILogger::debug)
            logger->setMaxLevel(static_cast<ILogger::Level>(level));
    }

    void applyLogEnvironment(IServiceEngineApi& engine)
    {
        char buffer[kEnvBufferSize] = {};
        // A variable set to empty text counts as not set and leaves the level alone.
        if (Utils::copyEnvVar("TAVRIC_LOG_LEVEL", buffer, sizeof(buffer)) && buffer[0] != '\0')
            applyLogLevel(Utils::parseCStrAsInt32OrDefault(buffer, 0), engine);
        // The buffer is used again, so the level's text is wiped before the second variable is
        // read.
        std::memset(buffer, 0, sizeof(buffer));
        ILogger* const logger = g_logger.load();
        // Only the first letter counts: "Y" and "yes" turn syslog on, while "1" and "true" turn it
        // off. When copyEnvVar returns false the setting stays as it was.
        if (Utils::copyEnvVar("TAVRIC_LOG_SYSLOG", buffer, sizeof(buffer)) && logger != nullptr)
            logger->setSyslogEnabled(buffer[0] == 'Y' || buffer[0] == 'y');
    }

    // Works from left to right. Log options take effect immediately and the rest are stored, the
    // last of a repeated option winning. Parsing ends at "--version" or at the first unknown
    // argument, whichever comes first, and log options before that point have already been
    // applied.
    CommandLineOutcome parseCommandLine(int argc, const char* const* argv, CommandLine& out, IServiceEngineApi& engine)
    {
        for (int index = 1; index < argc; ++index)
        {
            const char* arg = argv[index];
            const char* value = nullptr;
            if (std::strcmp(arg, "--version") == 0)
                return CommandLineOutcome::version;
            if (takeValue(arg, "-cfg:", &value))
            {
                // Paths are cut at kMaxPathLength bytes. A bare "-cfg:" still counts as given, so
                // the default file is not tried and loadConfig refuses the empty path.
                out.cfgFile.assign(value, strnlen(value, kMaxPathLength));
                out.cfgGiven = true;
            }
            else if (takeValue(arg, "-cs:", &value))
                out.certStore = std::make_unique<std::string>(value);
            else if (takeValue(arg, "-csp:", &value))
            {
                out.certStorePwd = std::make_unique<std::string>(value);
                TAVRIC_LOGW(kTag, "-csp: shows the certificate store password in the process list - prefer "
                                  "certStorePasswordHex with a $@{VARIABLE} placeholder");
            }
            else if (takeValue(arg, "-id:", &value))
                out.id = std::make_unique<std::string>(value);
            else if (std::strcmp(arg, "-interactive") == 0)
                out.interactive = true;
            else if (takeValue(arg, "-mrs:", &value))
                out.maxRunSecs = Utils::parseCStrAsInt32OrDefault(value, 0);
            else if (takeValue(arg, "-loglevel:", &value) || takeValue(arg, "-ll:", &value))
                applyLogLevel(Utils::parseCStrAsInt32OrDefault(value, 0), engine);
            else if (takeValue(arg, "-logfd:", &value))
                applyLogFd(value);
            else if (std::strcmp(arg, "-nosyslog") == 0)
            {
                if (ILogger* const logger = g_logger.load())
                    logger->setSyslogEnabled(false);
            }
            else if (takeValue(arg, "-nh:", &value))
                out.nhFile = std::make_unique<std::string>(value);
            else
                return CommandLineOutcome::usage;
        }
        return CommandLineOutcome::run;
    }

    // The configuration holds the certificate store's password.
    void warnIfReadableByOthers(const char* path)
    {
        // A failing stat is left for the loading step to report. The mask drops the file type from
        // the mode: 0100640 is shown as 0640, and warns because the group may read. The warning
        // does not stop the load.
        struct stat info = {};
        if (stat(path, &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0)
            TAVRIC_LOGW(kTag, "configuration '%s' is readable by group or others (mode %04o) - it may hold secrets",
                        path, static_cast<unsigned>(info.st_mode & 07777));
    }

    // Values from the command line replace those of the file; a null pointer means the option was
    // not given. The configuration is left cleared when the path is empty or the file is refused,
    // but stays filled when validateConfig says no. `extras` is written only after the file has
    // been accepted.
    bool loadConfig(const char* path, ConfigurationObjects::TavricSemServerConfiguration* configuration, const char* id,
                    const char* certStore, const char* certStorePasswordHex, ExtraSettings* extras)
    {
        configuration->clear();
        if (path == nullptr || path[0] == '\0')
        {
            TAVRIC_LOGF(kTag, "no configuration file - aborting");
            return false;
        }

        warnIfReadableByOthers(path);
        // Read once and parsed twice, so the configuration and the extra settings come from the
        // same contents.
        const std::string text = Utils::readTextFile(path);
        std::string error;
        if (!ConfigurationObjects::readServiceConfiguration(text.c_str(), *configuration, error))
        {
            // An empty result may be a file that is missing rather than empty.
            if (text.empty())
            {
                // For a file that is readable but really empty there is no reason to give, and the
                // parser's own error stands.
                if (const std::string why = whyUnreadable(path); !why.empty())
                    error = "cannot read the file: " + why;
            }
            TAVRIC_LOGE(kTag, "exception while loading configuration from '%s'", path);
            TAVRIC_LOGE(kTag, "configuration '%s': %s", path, error.c_str());
            configuration->clear();
            return false;
        }
        if (extras != nullptr)
            *extras = readExtraSettings(text);

        // The id must be final before it is used below: the override first, then a generated one
        // if it is still empty (also after a bare "-id:"), then makeValidTavricId for whichever
        // was chosen.
        if (id != nullptr)
            configuration->id = id;
        if (configuration->id.empty())
        {
            configuration->id = generateId();
            TAVRIC_LOGW(kTag, "configuration did not specify an id - generated '%s'", configuration->id.c_str());
        }
        configuration->id = Utils::makeValidTavricId(configuration->id.c_str());

        auto& reportFile = configuration->statusReport.fileName;
        // The id goes in first and environment placeholders are expanded in the result. With id
        // "A1", "status-${id}.json" becomes "status-A1.json".
        reportFile =
            Utils::replaceEnvPlaceHolders(Utils::replaceString(reportFile, "${id}", configuration->id).c_str());

        // Both overrides come before the expansion below, so a password given with -csp: may hold
        // a placeholder too.
        if (certStore != nullptr)
            configuration->certStoreFileName = certStore;
        if (certStorePasswordHex != nullptr)
            configuration->certStorePasswordHex = certStorePasswordHex;
        // The password can come from the environment instead of sitting in the file.
        configuration->certStorePasswordHex =
            Utils::replaceEnvPlaceHolders(configuration->certStorePasswordHex.c_str());

        return validateConfig(configuration);
    }

    // Checks the interface and also changes the configuration. An empty defaultNic skips the
    // lookup and stands for all interfaces.
    bool validateConfig(ConfigurationObjects::TavricSemServerConfiguration* configuration)
    {
        auto& policy = configuration->enginePolicy;
        if (!policy.networking.defaultNic.empty())
        {
            Utils::NetworkInterfaceInfo nic;
            if (!Utils::getNicByName(policy.networking.defaultNic.c_str(), AF_INET, nic))
            {
                TAVRIC_LOGF(kTag, "interface '%s' not found found - the following nics are present:",
                            policy.networking.defaultNic.c_str());
                showNics();
                return false;
            }
        }
        // Set whatever the file says: the service runs without audio and timelines and with the
        // fixed-memory database.
        policy.audio.enabled = false;
        policy.audio.hardwareEnabled = false;
        policy.timelines.enabled = false;
        policy.database.type = ConfigurationObjects::EnginePolicyDatabase::dbtFixedMemory;
        return true;
    }

    void showNics()
    {
        for (const Utils::NetworkInterfaceInfo& nic : Utils::getNics())
        {
            // Logged at the same level as the message that introduces the list, so a log level
            // shows both or neither.
            TAVRIC_LOGF(kTag,
                        "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
                        "supportsMulticast=%d",
                        nic.name, nic.friendlyName, nic.description, nic.family, nic.commaSeparatedAddresses().c_str(),
                        nic.available, nic.isLoopback, nic.supportsMulticast);
        }
    }

    // Null stands for every failure, be it text that does not deserialize, a port out of range or
    // an exception; the caller then gives up starting. A null path is read as an empty one.
    std::unique_ptr<ConfigurationObjects::Nexhub> loadOverrideNh(const char* path)
    {
        try
        {
            const std::string text = Utils::readTextFile(path != nullptr ? path : "");
            auto nexhub = std::make_unique<ConfigurationObjects::Nexhub>();
            nexhub->clear();
            if (!nexhub->deserialize(text.c_str()))
                return nullptr;
            // A port outside 16 bits would reach another port once cut.
            if (nexhub->host.port > 0 && !Utils::networkPort(nexhub->host.port))
            {
                // Cut to 16 bits, 65616 would turn into port 80.
                TAVRIC_LOGE(kTag, "NH override file '%s': host.port %d is not a port (1..65535)", path,
                            nexhub->host.port);
                return nullptr;
            }
            return nexhub;
        }
        catch (...)
        {
            return nullptr;
        }
    }

    // Waits for `stopping` to be cleared and calls `onHung` once if it is still set after
    // `timeoutMs`. A flag already false on entry means shutdown finished before this task got to
    // run. A timeout of 0 skips the waiting and calls `onHung` straight away.
    void runStopGuard(const std::atomic<bool>& stopping, uint64_t timeoutMs, const std::function<void()>& onHung)
    {
        const int64_t started = Utils::getTickMs();
        if (!stopping.load())
            return;
        while (static_cast<uint64_t>(Utils::getTickMs() - started) < timeoutMs)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(kStopGuardPollMs));
            if (!stopping.load())
                return;
        }
        // Looked at once more because the flag may have been cleared between the last poll and the
        // end of the time.
        if (stopping.load())
            onHung();
    }

    void signalStop() { g_stopSignaled.store(true); }

    bool isStopSignaled() { return g_stopSignaled.load(); }

    void clearStopSignal() { g_stopSignaled.store(false); }

    // The stop flag is checked between commands only, as getline blocks: a stop set elsewhere is
    // seen after the next line. When input ends or fails, the server is left as it is and the
    // caller decides how to go on. Unknown commands just bring the prompt back.
    ConsoleOutcome runInteractive(std::istream& input, TavricSemServer* server)
    {
        std::string line;
        while (!g_stopSignaled.load())
        {
            std::fputs("tavricsemd> ", stdout);
            std::fflush(stdout);
            if (!std::getline(input, line))
                return ConsoleOutcome::inputEnded;
            if (line.size() > kMaxConsoleLine)
                line.resize(kMaxConsoleLine);
            // The short pause keeps a stream of blank lines from spinning the loop.
            if (line.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(kConsoleIdleMs));
            else if (line == "q")
                signalStop();
            else if (line == "?")
            {
                std::puts("?.....................help");
                std::puts("q.....................quit");
                std::puts("cfg...................show configuration");
                std::puts("lm....................log mute");
                std::puts("lu....................log unmute");
                std::puts("start.................start tavricsemd");
                std::puts("stop..................stop tavricsemd");
                std::puts("s.....................show stats");
                std::puts("g.....................show groups");
            }
            else if (ILogger* const logger = g_logger.load(); line == "lm" && logger != nullptr)
            {
                // Errors and graver messages still get through, though no longer to syslog.
                logger->setMaxLevel(ILogger::error);
                logger->setSyslogEnabled(false);
            }
            else if (ILogger* const logger = g_logger.load(); line == "lu" && logger != nullptr)
            {
                // Does not bring back the earlier settings: the level becomes debug and syslog
                // goes on, even after -nosyslog or a lower -loglevel.
                logger->setMaxLevel(ILogger::debug);
                logger->setSyslogEnabled(true);
            }
            else if (line == "start")
                server->start();
            else if (line == "stop")
                server->stop();
            else if (line == "s")
                server->showStats();
            else if (line == "g")
                server->showGroups();
            else if (line == "cfg")
                server->showConfiguration();
        }
        return ConsoleOutcome::stopSignaled;
    }

    // Returns 0 for "--version" and for a run whose server started, otherwise 1. Once PlatformInit
    // has succeeded, each return is preceded by PlatformDeinit, and a new early exit needs the
    // same.
    int runTavricSemDaemon(int argc, const char* const* argv, IServiceEngineApi& engine)
    {
        if (!PlatformInit())
        {
            std::puts("ERROR: Platform initialization failed!");
            return 1;
        }
        gg_processStartTs = Utils::getWallclockMs();
        // In the log lines; the process keeps its own name.
        PlatformSetThreadName("main");
        // Both flags outlive a call, so a stop left over from an earlier run in the same process
        // would end this one at once.
        clearStopSignal();
        g_killProcess.store(false);

        applyLogEnvironment(engine);
        CommandLine options;
        switch (parseCommandLine(argc, argv, options, engine))
        {
        case CommandLineOutcome::version:
            std::printf("%s\n", BuildFacts::kVersion);
            std::fflush(stdout);
            PlatformDeinit();
            return 0;
        case CommandLineOutcome::usage:
            std::puts(kUsage);
            PlatformDeinit();
            return 1;
        case CommandLineOutcome::run: break;
        }

        printBanner();
        TAVRIC_LOGI(kTag, "ZQV SEMSIG [%s]/%s/[%s] [%s @ %s]", BuildFacts::kVersion, kBuildType, kPlatform,
                    BuildFacts::kDate, BuildFacts::kTime);
        if (!Utils::isRunningWithAdministrativePrivileges())
            TAVRIC_LOGW(kTag, "not running with administrative privileges - your mileage may vary!");

        if (!options.cfgGiven)
        {
            options.cfgFile = Utils::getSystemAppStorageDirectory("tavricsemd") + "/" + kDefaultConfigurationFile;
            if (access(options.cfgFile.c_str(), R_OK) != 0)
            {
                // Saved first, because the calls made while logging may change errno.
                const int error = errno;
                TAVRIC_LOGF(kTag, "no -cfg: given and the default configuration '%s' cannot be read: %s",
                            options.cfgFile.c_str(), std::strerror(error));
                // The empty path makes loadConfig fail, so this case leaves through the same exit
                // as a bad configuration.
                options.cfgFile.clear();
            }
        }

        ConfigurationObjects::TavricSemServerConfiguration configuration;
        ExtraSettings extras;
        TAVRIC_LOGI(kTag, "loading configuration from '%s'", options.cfgFile.c_str());
        if (!loadConfig(options.cfgFile.c_str(), &configuration, options.id ? options.id->c_str() : nullptr,
                        options.certStore ? options.certStore->c_str() : nullptr,
                        options.certStorePwd ? options.certStorePwd->c_str() : nullptr, &extras))
        {
            TAVRIC_LOGF(kTag, "failed to load configuration '%s'", options.cfgFile.c_str());
            PlatformDeinit();
            return 1;
        }

        // Declared out here because the server options carry a raw pointer to it; it stays null
        // without -nh:.
        std::unique_ptr<ConfigurationObjects::Nexhub> nexhubOverride;
        if (options.nhFile)
        {
            nexhubOverride = loadOverrideNh(options.nhFile->c_str());
            if (!nexhubOverride)
            {
                TAVRIC_LOGF(kTag, "failed to load NH override file '%s'", options.nhFile->c_str());
                PlatformDeinit();
                return 1;
            }
        }

        const std::string& defaultNic = configuration.enginePolicy.networking.defaultNic;
        if (!defaultNic.empty())
            logNic(defaultNic.c_str());
        else
            TAVRIC_LOGI(kTag, "nic: ALL");

        TavricSemServerOptions serverOptions;
        serverOptions.semaphoreSenderCheck = extras.semaphoreSenderCheck;
        serverOptions.semaphoreLimits = extras.semaphoreLimits;
        serverOptions.maxKeptHealthCheckConnections = extras.maxKeptHealthCheckConnections;
        serverOptions.nexhubOverride = nexhubOverride.get();
        serverOptions.processStartWallMs = gg_processStartTs;
        auto server = std::make_unique<TavricSemServer>(&configuration, engine, serverOptions);
        const bool started = server->start();

        if (started)
        {
            // A run limit takes precedence over -interactive. With -mrs:30 the thread sleeps for
            // 30 seconds and goes on to the shutdown below; 0, or text that is not a number,
            // selects one of the other modes.
            if (options.maxRunSecs > 0)
            {
                TAVRIC_LOGI(kTag, "running in non-interactive mode");
                std::this_thread::sleep_for(std::chrono::seconds(options.maxRunSecs));
            }
            else if (options.interactive)
            {
                // After "q" the stop flag is set and control goes straight to the shutdown; only
                // ended input needs the second wait.
                if (runInteractive(std::cin, server.get()) == ConsoleOutcome::inputEnded)
                {
                    // No console command can come any more: the stop signals take the place of "q".
                    TAVRIC_LOGI(kTag, "standard input has ended - the console stops; SIGINT, SIGTERM or SIGHUP "
                                      "stops the service");
                    installSignalHandlers();
                    theRunFunc();
                }
            }
            else
            {
                TAVRIC_LOGI(kTag, "running in non-interactive mode");
                installSignalHandlers();
                theRunFunc();
            }
        }

        TAVRIC_LOGD(kTag, "stopping...");
        // Must be set before the guard is submitted: a guard that finds it false returns at once
        // and leaves the shutdown unwatched.
        g_killProcess.store(true);
        TaskExecutor stopMonitor;
        stopMonitor.setName("stopMonitor");
        stopMonitor.start(TaskExecutor::dtpNormal);
        // On a thread of its own, because the main thread may be the one stuck in server->stop().
        stopMonitor.submit("main", [] {
            runStopGuard(g_killProcess, kStopGuardTimeoutMs, [] {
                std::printf("\n\nERROR: killing process due to hung shutdown\n\n!");
                // Flushed by hand, since an abort is not sure to write out buffered text.
                std::fflush(stdout);
                Utils::killAllChildren();
                PlatformAbort();
            });
        });
        // Also reached when start() failed or the console has already stopped the server, so
        // stop() has to cope with one that is not running.
        server->stop();
        // Destroyed here rather than at the end of the function, so that the destructor too runs
        // under the guard and before PlatformDeinit.
        server.reset();
        // Lets the guard return at its next poll, so it comes before the monitor is stopped.
        g_killProcess.store(false);
        TAVRIC_LOGD(kTag, "stopped");
        stopMonitor.stop();
        PlatformDeinit();
        return started ? 0 : 1;
    }
} // namespace TavricSemDaemon
