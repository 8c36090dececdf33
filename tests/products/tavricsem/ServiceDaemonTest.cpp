/*
 * Exercises the daemon from its command line to its exit status, with RecordingEngineApi in the
 * engine's place to note calls and, when told, to fail or never report its stop. The tests follow
 * the program's path: options are parsed, a configuration is loaded and adjusted, the server runs,
 * and it is stopped under a guard or from the console. Many checks look for lines caught by
 * RecordingLogger, so the wording of those lines is under test too. The stop signal is shared by
 * the whole process, which is why the console tests clear it first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RecordingEngineApi.h"
#include "shared/LogLines.h"
#include "shared/TestFiles.h"
#include "tavricsem/ServiceDaemon.h"

namespace
{
    using namespace TavricSemDaemon;

    // Puts the program name first, since parsing expects it ahead of the options. Only pointers
    // are copied, so strings behind a c_str() must outlive the call.
    std::vector<const char*> argv(std::initializer_list<const char*> options)
    {
        std::vector<const char*> out{"tavricsemd"};
        out.insert(out.end(), options);
        return out;
    }

    // The caller owns line and this helper does not reset it, so repeated calls with one
    // CommandLine build on what earlier ones left.
    CommandLineOutcome parse(std::initializer_list<const char*> options, RecordingEngineApi& api, CommandLine& line)
    {
        const auto args = argv(options);
        return parseCommandLine(static_cast<int>(args.size()), args.data(), line, api);
    }

    TEST(ServiceDaemonCommandLine, OutcomesFollowTheOptionsInOrder)
    {
        struct Row
        {
            // An initializer_list only refers to its array. The braces of rows[] initialise this
            // member directly, which keeps the array alive as long as rows; in a std::vector<Row>
            // the lists would dangle.
            std::initializer_list<const char*> options;
            CommandLineOutcome outcome;
        };
        // Parsing runs from left to right and ends at the first option that decides. In the second
        // row --version comes before -bogus and gives version; in the third the order is reversed
        // and gives usage.
        const Row rows[] = {
            {{"--version"}, CommandLineOutcome::version},
            {{"-id:x", "-ll:3", "-cfg:a.json", "--version", "-bogus"}, CommandLineOutcome::version},
            {{"-bogus", "--version"}, CommandLineOutcome::usage},
            {{"-fips"}, CommandLineOutcome::usage},
            {{"-version"}, CommandLineOutcome::usage},
            {{"-cfg:a.json", "-interactive", "-mrs:5", "-nosyslog", "-nh:nh.json", "-cs:s", "-id:"},
             CommandLineOutcome::run},
        };
        for (const Row& row : rows)
        {
            RecordingLogger logger;
            RecordingEngineApi api;
            CommandLine line;
            EXPECT_EQ(parse(row.options, api, line), row.outcome) << *row.options.begin();
        }

        RecordingLogger logger;
        RecordingEngineApi api;
        CommandLine line;
        // The second -mrs: is not a number, yet it still counts and replaces 5 with 0. An empty
        // -id: sets line.id to an empty string, which differs from leaving the option out, as
        // certStore shows.
        parse({"-cfg:a.json", "-interactive", "-mrs:5", "-nh:nh.json", "-id:", "-mrs:x"}, api, line);
        EXPECT_EQ(line.cfgFile, "a.json");
        EXPECT_TRUE(line.interactive);
        EXPECT_EQ(line.maxRunSecs, 0);
        ASSERT_TRUE(line.id);
        EXPECT_EQ(*line.id, "");
        ASSERT_TRUE(line.nhFile);
        EXPECT_FALSE(line.certStore);
    }

    TEST(ServiceDaemonCommandLine, LogOptionsTakeEffectAsRead)
    {
        RecordingLogger logger;
        RecordingEngineApi api;
        CommandLine line;
        logger.setMaxLevel(ILogger::debug);

        parse({"-ll:x"}, api, line);
        EXPECT_EQ(logger.getMaxLevel(), ILogger::fatal);
        // The engine is handed each number as given, 5 and -1 included, while the logger stands at
        // info after all three.
        parse({"-loglevel:3", "-ll:5", "-ll:-1"}, api, line);
        EXPECT_EQ(logger.getMaxLevel(), ILogger::info);
        EXPECT_EQ(api.takeCallNames(),
                  (std::vector<std::string>{"setLogLevel:0", "setLogLevel:3", "setLogLevel:5", "setLogLevel:-1"}));

        logger.setMaxLevel(ILogger::debug);
        int ends[2];
        int gone[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(pipe(gone), 0);
        // Once closed, gone[1] is a plausible number for a descriptor that is not open. Open
        // nothing between here and the loop: the system hands out the lowest free number and could
        // make it valid again.
        close(gone[0]);
        close(gone[1]);
        const std::string notOpen = "-logfd:" + std::to_string(gone[1]);
        const std::string readOnly = "-logfd:" + std::to_string(ends[0]);
        // One case for each ground of refusal: not a number, negative, 0, closed, and open for
        // reading only. Each must leave the logger's descriptor at -1.
        for (const char* bad : {"-logfd:abc", "-logfd:-3", "-logfd:0", notOpen.c_str(), readOnly.c_str()})
        {
            parse({bad}, api, line);
            EXPECT_EQ(logger.getFd(), -1) << bad;
        }
        EXPECT_EQ(findLines(logger, "W/main", "ignoring -logfd:").size(), 5u);
        const std::string writable = "-logfd:" + std::to_string(ends[1]);
        parse({writable.c_str()}, api, line);
        EXPECT_EQ(logger.getFd(), ends[1]);
        close(ends[0]);
        close(ends[1]);

        parse({"-csp:00aa"}, api, line);
        EXPECT_EQ(findLines(logger, "W/main", "-csp:").size(), 1u);
    }

    // Gives each test a fresh logger, directory and configuration. Loads within one test share the
    // configuration, so a later load writes over what an earlier one set.
    class ServiceDaemonConfigTest : public ::testing::Test
    {
    protected:
        // The counter gives conf1.json, conf2.json and so on, so one test can hold several files.
        // The unnamed stream dies at the end of its statement, which flushes and closes the file
        // before a loader opens it.
        std::string write(const std::string& text)
        {
            const std::string path = directory.file("conf" + std::to_string(++files) + ".json");
            std::ofstream(path) << text;
            return path;
        }

        RecordingLogger logger;
        TestFiles::TempDir directory{"semdaemon"};
        ConfigurationObjects::TavricSemServerConfiguration configuration;
        int files = 0;
    };

    TEST_F(ServiceDaemonConfigTest, UnloadableConfigurationsFail)
    {
        EXPECT_FALSE(loadConfig(nullptr, &configuration, nullptr, nullptr, nullptr));
        EXPECT_EQ(findLines(logger, "F/main", "no configuration file - aborting").size(), 1u);
        for (const char* text :
             {"{\"id\":\"x\"}", "not json", "{\"enginePolicy\":null}", "// c\n{\"enginePolicy\":{}}"})
        {
            // The log grows through the whole test. Searching from the mark counts this pass
            // alone; without it the second text would find two matching lines where one is
            // expected.
            const size_t mark = logger.lines().size();
            EXPECT_FALSE(loadConfig(write(text).c_str(), &configuration, nullptr, nullptr, nullptr)) << text;
            EXPECT_EQ(findLines(logger, "E/main", "exception while loading configuration from", mark).size(), 1u);
        }
        EXPECT_FALSE(loadConfig(write(R"({"enginePolicy":{"networking":{"defaultNic":"nosuchnic9"}}})").c_str(),
                                &configuration, nullptr, nullptr, nullptr));
        EXPECT_EQ(findLines(logger, "F/main", "interface 'nosuchnic9' not found found").size(), 1u);
    }

    TEST_F(ServiceDaemonConfigTest, AFileThatCannotBeReadIsToldFromAnEmptyOne)
    {
        const struct
        {
            std::string path;
            std::string reason;
        } cases[] = {
            {directory.file("mistyped.json"), "cannot read the file: No such file or directory"},
            {directory.path(), "cannot read the file: not a regular file"},
            {write(""), "empty configuration"},
        };
        for (const auto& c : cases)
        {
            const size_t mark = logger.lines().size();
            EXPECT_FALSE(loadConfig(c.path.c_str(), &configuration, nullptr, nullptr, nullptr));
            EXPECT_EQ(findLines(logger, "E/main", "configuration '" + c.path + "': " + c.reason, mark).size(), 1u)
                << c.path;
        }
    }

    TEST_F(ServiceDaemonConfigTest, ConfigurationReadableByOthersIsWarnedAbout)
    {
        const struct
        {
            mode_t mode;
            bool warned;
        } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}};
        for (const auto& c : cases)
        {
            const std::string path = write(R"({"id":"svc","enginePolicy":{"networking":{"defaultNic":"lo"}}})");
            // Set explicitly, because the mode of a newly created file depends on the umask.
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            const size_t mark = logger.lines().size();
            // Being readable by others earns a warning, not a refusal: the load must succeed for
            // all five modes.
            ASSERT_TRUE(loadConfig(path.c_str(), &configuration, nullptr, nullptr, nullptr));
            char mode[8];
            std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(c.mode));
            const auto lines =
                findLines(logger, "W/main", "'" + path + "' is readable by group or others (mode " + mode + ")", mark);
            EXPECT_EQ(lines.size(), c.warned ? 1u : 0u) << mode;
        }
    }

    TEST_F(ServiceDaemonConfigTest, MissingIdIsGeneratedFromHostAndLowerCaseUuid)
    {
        const std::string path = write(R"({"enginePolicy":{}})");
        // gethostname may leave a truncated name unterminated; the zeroed last byte, kept out of
        // the size passed, ends it.
        char host[256] = {};
        gethostname(host, sizeof(host) - 1);
        // host "." "{" 8-4-4-4-12 lower-case hex, version 4 "}"
        const auto isGenerated = [&](const std::string& id) {
            const std::string prefix = std::string(host) + ".{";
            // The prefix already holds the opening brace, so 37 characters remain: 36 for the UUID
            // and one for the closing brace. Testing the size first keeps the compare and the
            // substr below within the string.
            if (id.size() != prefix.size() + 37 || id.compare(0, prefix.size(), prefix) != 0 || id.back() != '}')
                return false;
            const std::string uuid = id.substr(prefix.size(), 36);
            for (size_t i = 0; i < uuid.size(); ++i)
            {
                // Groups of 8-4-4-4-12 put a dash at 8 and then every five characters, at 13, 18
                // and 23. Index 14 therefore starts the third group, whose first digit is the
                // version.
                const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
                const char c = uuid[i];
                if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                    return false;
            }
            return uuid[14] == '4';
        };
        // An empty id asks for a generated one just as a null one does. The cast gives both
        // entries one type, without which the list's type could not be deduced.
        for (const char* id : {static_cast<const char*>(nullptr), ""})
        {
            ASSERT_TRUE(loadConfig(path.c_str(), &configuration, id, nullptr, nullptr));
            EXPECT_TRUE(isGenerated(configuration.id)) << configuration.id;
            EXPECT_EQ(findLines(logger, "W/main", "generated '" + configuration.id + "'").size(), 1u);
        }
    }

    TEST_F(ServiceDaemonConfigTest, PlaceholdersOverridesAndForcedPolicy)
    {
        setenv("TAVRICSEM_TEST_DIR", "reports", 1);
        setenv("TAVRICSEM_TEST_PWD", "A1B2", 1);
        // $@{NAME} takes an environment variable and ${id} the configuration's own id. The id used
        // is the adjusted one, with its space made an underscore, so the report goes to
        // /tmp/reports/svc_one.json.
        const std::string path = write(R"({"id":"svc one","enginePolicy":{"audio":{"enabled":true},
        "networking":{"defaultNic":"lo"},"timelines":{"enabled":true},"database":{"type":2}},
        "statusReport":{"fileName":"/tmp/$@{TAVRICSEM_TEST_DIR}/${id}.json"},
        "certStoreFileName":"file.cs","certStorePasswordHex":"$@{TAVRICSEM_TEST_PWD}",
        "semaphoreSenderCheck":false,"semaphoreLimits":{"maxSemaphores":7,"maxTokens":0},
        "externalHealthCheckResponder":{"listenPort":1,"maxKeptConnections":3}})");
        ExtraSettings extras;
        ASSERT_TRUE(loadConfig(path.c_str(), &configuration, nullptr, nullptr, nullptr, &extras));
        EXPECT_EQ(configuration.id, "svc_one");
        EXPECT_EQ(configuration.statusReport.fileName, "/tmp/reports/svc_one.json");
        EXPECT_EQ(configuration.certStoreFileName, "file.cs");
        EXPECT_EQ(configuration.certStorePasswordHex, "A1B2");
        // The file enables audio and timelines and asks for database type 2; the loader overrides
        // all three.
        EXPECT_FALSE(configuration.enginePolicy.audio.enabled);
        EXPECT_FALSE(configuration.enginePolicy.audio.hardwareEnabled);
        EXPECT_FALSE(configuration.enginePolicy.timelines.enabled);
        EXPECT_EQ(configuration.enginePolicy.database.type, 0);
        EXPECT_FALSE(extras.semaphoreSenderCheck);
        EXPECT_EQ(extras.semaphoreLimits.maxSemaphores, 7u);
        // 0 would refuse every token: it is refused itself, and the default stays.
        EXPECT_EQ(extras.semaphoreLimits.maxTokens, SemaphoreProtocol::Limits::kDefaultMaxTokens);
        EXPECT_EQ(extras.maxKeptHealthCheckConnections, 3u);

        // The same file again, now with arguments: each of them wins over the file's value.
        ASSERT_TRUE(loadConfig(path.c_str(), &configuration, "cli", "other.cs", "FFFF"));
        EXPECT_EQ(configuration.id, "cli");
        EXPECT_EQ(configuration.certStoreFileName, "other.cs");
        EXPECT_EQ(configuration.certStorePasswordHex, "FFFF");
    }

    TEST_F(ServiceDaemonConfigTest, OverrideRelayNeedsAHost)
    {
        EXPECT_FALSE(loadOverrideNh(directory.file("missing.json").c_str()));
        EXPECT_FALSE(loadOverrideNh(write(R"({"certificate":"x"})").c_str()));
        const auto relay = loadOverrideNh(write(R"({"host":{"address":"relay.example","port":443}})").c_str());
        ASSERT_TRUE(relay);
        EXPECT_EQ(relay->host.address, "relay.example");
        // A port beyond 16 bits is refused where the file is read, and the line names it.
        EXPECT_FALSE(loadOverrideNh(write(R"({"host":{"address":"relay.example","port":70000}})").c_str()));
        EXPECT_EQ(findLines(logger, "E/main", "host.port 70000 is not a port (1..65535)").size(), 1u);
    }

    TEST_F(ServiceDaemonConfigTest, ProgramExitStatus)
    {
        const std::string valid = write(R"({"enginePolicy":{},"configurationCheckSignalName":""})");
        const std::string cfg = "-cfg:" + valid;
        struct Row
        {
            std::vector<const char*> options;
            int initializeResult;
            int status;
        };
        // The last two rows differ only in what initialize returns: -4 turns the exit status into
        // 1. Nothing in the test signals a stop, so -mrs:1 is there to let the good run end by
        // itself.
        const Row rows[] = {
            {{"--version"}, 0, 0},
            {{"-fips"}, 0, 1},
            {{"-cfg:/nonexistent/tavricsemd.json"}, 0, 1},
            {{cfg.c_str(), "-nh:/nonexistent/nh.json"}, 0, 1},
            {{cfg.c_str(), "-mrs:1"}, -4, 1},
            {{cfg.c_str(), "-mrs:1"}, 0, 0},
        };
        for (const Row& row : rows)
        {
            RecordingEngineApi api;
            api.initializeResult = row.initializeResult;
            std::vector<const char*> args{"tavricsemd"};
            args.insert(args.end(), row.options.begin(), row.options.end());
            EXPECT_EQ(runTavricSemDaemon(static_cast<int>(args.size()), args.data(), api), row.status) << args[1];
            // Picks out the last row, since --version also exits with 0 but has a single option.
            // The number of calls under these names is checked, not their order.
            if (row.options.size() == 2 && row.status == 0)
            {
                EXPECT_EQ(api.takeCallNames({"initialize", "start", "stop", "shutdown"}).size(), 4u);
            }
        }
    }

    TEST(ServiceDaemonProgram, WithoutCfgTheDefaultFileItTriedIsNamed)
    {
        const char* defaultFile = "/etc/tavricsemd/tavricsemd_conf.json";
        // Where the file exists the program would try to load it, and the lines expected below
        // would not appear.
        if (access(defaultFile, F_OK) == 0)
            GTEST_SKIP() << defaultFile << " exists on this machine";
        RecordingLogger logger;
        RecordingEngineApi api;
        const char* args[] = {"tavricsemd", "-nosyslog"};
        EXPECT_EQ(runTavricSemDaemon(2, args, api), 1);
        EXPECT_EQ(findLines(logger, "F/main",
                            std::string("no -cfg: given and the default configuration '") + defaultFile +
                                "' cannot be read: No such file or directory")
                      .size(),
                  1u);
        EXPECT_EQ(findLines(logger, "F/main", "no configuration file - aborting").size(), 1u);
    }

    TEST(ServiceDaemonStopGuard, FiresOnlyWhenTheStopHangs)
    {
        std::atomic<bool> stopping{true};
        int fired = 0;
        const auto begin = std::chrono::steady_clock::now();
        // stopping stays true, so the guard waits out its 300 ms on this thread and acts once. The
        // time check rules out a guard that fires at once.
        runStopGuard(stopping, 300, [&] { ++fired; });
        EXPECT_EQ(fired, 1);
        EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));

        std::thread finisher([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stopping.store(false);
        });
        // Now the stop completes after 100 ms of the 5000 allowed. The guard must return without
        // acting, so fired is still 1 from the first run.
        runStopGuard(stopping, 5000, [&] { ++fired; });
        finisher.join();
        EXPECT_EQ(fired, 1);
    }

    TEST(ServiceDaemonStopGuard, EndsAServerStopThatHangsInTheEngine)
    {
        RecordingLogger logger;
        RecordingEngineApi api;
        // Keeps the engine's stopped event from coming, so server.stop() hangs until the guard
        // raises it.
        api.raiseStoppedOnStop = false;
        ConfigurationObjects::TavricSemServerConfiguration configuration;
        configuration.configurationCheckSignalName.clear();
        TavricSemServer server(&configuration, api);
        ASSERT_TRUE(server.start());

        std::atomic<bool> stopping{true};
        bool fired = false;
        // Stands in for killing the process: the engine's stopped event never came.
        std::thread guard([&] {
            runStopGuard(stopping, 300, [&] {
                fired = true;
                api.events.onEngineStopped("");
            });
        });
        server.stop();
        stopping.store(false);
        // fired is a plain bool written on the guard's thread; the join orders that write before
        // the read below.
        guard.join();
        EXPECT_TRUE(fired);
    }

    TEST(ServiceDaemonConsole, CommandsMustMatchExactlyAndQuitEndsIt)
    {
        RecordingLogger logger;
        logger.setMaxLevel(ILogger::debug);
        clearStopSignal();
        // The q with a trailing space and the empty line must both be ignored, or lm would never
        // run and the level would stay at debug. The plain q ends the console, so lu goes unread
        // and syslog stays off.
        std::istringstream input("q \n\nlm\nq\nlu\n");
        runInteractive(input, nullptr);
        EXPECT_TRUE(isStopSignaled());
        EXPECT_EQ(logger.getMaxLevel(), ILogger::error);
        EXPECT_FALSE(logger.isSyslogEnabled());
    }

    // At the end of its input the console stops: one prompt, not one every idle pass.
    TEST(ServiceDaemonConsole, StopsReadingWhenInputEnds)
    {
        // The console test above leaves the signal raised, and with it still set this console
        // could end for the wrong reason.
        clearStopSignal();
        std::istringstream input("ignored\n");
        // Ends a console that would idle on for ever.
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            signalStop();
        });
        testing::internal::CaptureStdout();
        const ConsoleOutcome outcome = runInteractive(input, nullptr);
        const std::string printed = testing::internal::GetCapturedStdout();
        // Join before clearing: the stopper raises the signal after 500 ms, and a raise that
        // followed the clear would carry over into later tests.
        stopper.join();
        EXPECT_EQ(outcome, ConsoleOutcome::inputEnded);
        // One prompt for the line that was read, one for the attempt that met the end of input.
        EXPECT_EQ(printed, "tavricsemd> tavricsemd> ");
        clearStopSignal();
    }
} // namespace
