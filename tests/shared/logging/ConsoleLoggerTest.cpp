/*
 * Drives the console logger and checks, byte for byte, what it writes and what it refuses. The
 * output is seen in three ways: through an override hook that gets each finished line in the
 * process, through captured standard output, and through a pipe whose frames are split and
 * compared. Lines for the pipe and standard output go through the logger's executor, so the tests
 * call shutdown or wait for frames before they judge the result. Some tests park that executor on
 * a pair of semaphores to make queueing, dropping and stopping repeatable. The last test covers
 * the helper that installs a global logger.
 */
#include "shared/logging/ConsoleLogger.h"

#include "shared/LoggerTestSupport.h"
#include "shared/base/Platform.h"
#include "shared/base/UtilsBasics.h"
#include "shared/logging/LogPipe.h"
#include "shared/runtime/TavricSemaphore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using namespace LogPipe;

    // A logger whose wall clock the test sets, and whose executor the test can hold up.
    class TestableConsoleLogger : public ConsoleLogger
    {
    public:
        TestableConsoleLogger() : ConsoleLogger("tavric.tests") {}

        // Call it between log calls: the two parts are stored one after the other, so a clock read
        // in between would mix old and new values.
        void setTime(time_t seconds, suseconds_t micros)
        {
            _seconds = seconds;
            _micros = micros;
        }

        using ConsoleLogger::executor;

    protected:
        timeval currentTime() override
        {
            // Zero seconds means that no time was set, so a test that never calls setTime runs on
            // the real clock, and second 0 itself cannot be simulated.
            if (_seconds == 0)
            {
                return ConsoleLogger::currentTime();
            }
            return timeval{_seconds.load(), _micros.load()};
        }

    private:
        std::atomic<time_t> _seconds{0};
        std::atomic<suseconds_t> _micros{0};
    };

    class ConsoleLoggerTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            // Each test runs in a process of its own, so the environment is the test's.
            setenv("TZ", "UTC", 1);
            // Makes the C library take up the TZ value just set; without it a zone read earlier
            // could shift the clock texts that the prefix test expects in UTC.
            tzset();
            for (const char* name : {"TAVRIC_LOG_USE_COLORS", "TAVRIC_LOG_USE_EMOJI", "TAVRIC_LOG_LEVEL"})
            {
                // Clears what the developer's shell may have set, before a test builds its logger,
                // so that tests which expect default colours, emoji or level really get the
                // defaults.
                unsetenv(name);
            }
        }
    };

    TEST_F(ConsoleLoggerTest, PrefixIsByteExactAndRoundsToTheNextSecond)
    {
        struct Case
        {
            suseconds_t micros;
            const char* clock;
        };
        // Milliseconds are rounded half up, and the carry must reach the seconds: 999600 micros
        // make 1000 ms and so 12:00:01.000, 999499 stay at 999 ms, and 500 already give 1 ms.
        const Case cases[] = {
            {999600, "2026-03-04 12:00:01.000"},
            {999499, "2026-03-04 12:00:00.999"},
            {500, "2026-03-04 12:00:00.001"},
            {0, "2026-03-04 12:00:00.000"},
        };
        const time_t noon = 1772625600; // 2026-03-04 12:00:00 UTC

        // Runs on a thread of its own so that the name set here does not stick to the main thread.
        // The expected prefix takes its pthread_self on this same thread, since the line names the
        // thread that logged it.
        std::thread([&] {
            PlatformSetThreadName("loggerTest");
            TestableConsoleLogger logger;
            logger.setTagExtension("+x");
            std::vector<std::string> lines;
            logger.setOutputOverrideHook([&](ILogger::Level, const char*, const char* line) { lines.push_back(line); });
            for (const Case& c : cases)
            {
                logger.setTime(noon, c.micros);
                logger.i("Engine", "joined %s with %d", "alpha", 7);
            }
            // Stops before the loop when the counts differ, because cases is indexed with the
            // positions of lines. Inside the lambda an ASSERT leaves only the lambda, not the
            // whole test.
            ASSERT_EQ(lines.size(), std::size(cases));
            for (size_t k = 0; k < lines.size(); ++k)
            {
                char expected[256];
                // The thread name is right-aligned to 16 characters: loggerTest has 10, so six
                // spaces precede it. The tag extension +x follows the tag directly.
                snprintf(expected, sizeof(expected), "%s [%d/%8p-      loggerTest] I/Engine+x: joined alpha with 7",
                         cases[k].clock, static_cast<int>(getpid()), reinterpret_cast<void*>(pthread_self()));
                EXPECT_EQ(lines[k], expected);
            }
        }).join();
    }

    TEST_F(ConsoleLoggerTest, LongThreadNamesArePrintedWhole)
    {
        std::thread([] {
            // This name has 26 characters, more than the 15 that Linux keeps for a thread and more
            // than the 16 of the padded column. The dash right before it in the search text shows
            // that it is neither padded nor cut.
            PlatformSetThreadName("apiNotificationQueueWorker");
            TestableConsoleLogger logger;
            std::string line;
            logger.setOutputOverrideHook([&](ILogger::Level, const char*, const char* text) { line = text; });
            logger.w("T", "x");
            EXPECT_NE(line.find("-apiNotificationQueueWorker] W/T: x"), std::string::npos) << line;
        }).join();
    }

    TEST_F(ConsoleLoggerTest, LevelsAndDisableDecideWhatIsWritten)
    {
        TestableConsoleLogger logger;
        std::vector<std::pair<ILogger::Level, std::string>> seen;
        logger.setOutputOverrideHook(
            [&](ILogger::Level level, const char* tag, const char*) { seen.emplace_back(level, tag); });
        // With no level in the environment the limit is info, which is why the first debug call
        // leaves no entry in seen.
        EXPECT_EQ(logger.getMaxLevel(), ILogger::info);
        logger.d("D", "off");
        logger.i("I", "on");
        logger.w("W", "on");
        logger.e("E", "on");
        logger.f("F", "on");
        logger.disable();
        // While disabled even a fatal line is refused; enable lets lines through again, and debug
        // appears only once the limit is raised as well.
        logger.f("F", "disabled");
        logger.enable();
        logger.setMaxLevel(ILogger::debug);
        logger.d("D", "on");

        const std::vector<std::pair<ILogger::Level, std::string>> expected = {{ILogger::info, "I"},
                                                                              {ILogger::warning, "W"},
                                                                              {ILogger::error, "E"},
                                                                              {ILogger::fatal, "F"},
                                                                              {ILogger::debug, "D"}};
        EXPECT_EQ(seen, expected);
    }

    TEST_F(ConsoleLoggerTest, EnvironmentSwitches)
    {
        struct Case
        {
            const char* colours; // null: unset
            const char* emoji;
            const char* level;
            bool expectColours;
            bool expectEmoji;
            ILogger::Level expectLevel;
        };
        // Empty and unset switches keep the defaults, colours on and emoji off. Only yes and y, in
        // either case as far as the rows go, turn a switch on, while 1 counts as off. For the
        // level, a leading blank is accepted, 9 and -1 lie out of range and fall back to info, and
        // text without a number gives fatal.
        const Case cases[] = {
            {"yes", "Y", "4", true, true, ILogger::debug},        {"no", "no", "9", false, false, ILogger::info},
            {"1", "1", "abc", false, false, ILogger::fatal},      {"", "", "", true, false, ILogger::info},
            {nullptr, "yes", " 2", true, true, ILogger::warning}, {"y", nullptr, "-1", true, false, ILogger::info},
        };
        for (const Case& c : cases)
        {
            // A null must go to unsetenv, since setenv needs a string; this also keeps unset apart
            // from empty, which are separate cases here.
            c.colours ? setenv("TAVRIC_LOG_USE_COLORS", c.colours, 1) : unsetenv("TAVRIC_LOG_USE_COLORS");
            c.emoji ? setenv("TAVRIC_LOG_USE_EMOJI", c.emoji, 1) : unsetenv("TAVRIC_LOG_USE_EMOJI");
            setenv("TAVRIC_LOG_LEVEL", c.level, 1);
            // A fresh logger for each case, built after its environment is in place, so that no
            // setting carries over from the previous row.
            ConsoleLogger logger("tavric.tests");
            const std::string label =
                std::string(c.colours ? c.colours : "unset") + "/" + (c.emoji ? c.emoji : "unset") + "/" + c.level;
            EXPECT_EQ(logger.isUsingColors(), c.expectColours) << label;
            EXPECT_EQ(logger.isUsingEmoji(), c.expectEmoji) << label;
            EXPECT_EQ(logger.getMaxLevel(), c.expectLevel) << label;
            EXPECT_FALSE(logger.isSyslogEnabled());
        }
    }

    TEST_F(ConsoleLoggerTest, ConsoleDecoration)
    {
        struct Case
        {
            bool colours;
            bool emoji;
            // The exact bytes the output must begin and end with; what lies between them is
            // checked separately.
            const char* before;
            const char* after;
        };
        // Colours take the lead when both are on: the line then opens with the colour escape, and
        // the emoji is expected in front only with colours off. The reset comes before the
        // newline, so the colour ends within its own line.
        const Case cases[] = {
            {true, false, "\x1b[33;1m", "\x1b[0m\n"},
            {true, true, "\x1b[33;1m", "\x1b[0m\n"},
            {false, true, " \xF0\x9F\x92\x9B ", "\n"},
            {false, false, "", "\n"},
        };
        for (const Case& c : cases)
        {
            ConsoleLogger logger("tavric.tests");
            logger.setUseColors(c.colours);
            logger.setUseEmoji(c.emoji);
            testing::internal::CaptureStdout();
            logger.w("Deco", "warned");
            // The line is written by the output thread, so the logger is shut down before the
            // capture ends; otherwise the text could arrive too late to be captured.
            logger.shutdown();
            const std::string out = testing::internal::GetCapturedStdout();
            const std::string label =
                std::string("colours ") + (c.colours ? "on" : "off") + ", emoji " + (c.emoji ? "on" : "off");
            // Guards the substr below: with less output than the expected ending, the subtraction
            // would wrap round and substr would throw.
            ASSERT_GE(out.size(), std::strlen(c.before) + std::strlen(c.after)) << label;
            EXPECT_EQ(out.substr(0, std::strlen(c.before)), c.before) << label;
            EXPECT_EQ(out.substr(out.size() - std::strlen(c.after)), c.after) << label;
            EXPECT_NE(out.find("] W/Deco: warned"), std::string::npos) << label;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << label;
        }
    }

    TEST_F(ConsoleLoggerTest, TheHostsOwnStandardOutputNeverSplitsALogLine)
    {
        // Stays below the 8192 lines the queue takes, so that none is dropped however slow the
        // output is and logLines can be compared with the full count.
        constexpr int kLines = 2000;
        ConsoleLogger logger("tavric.tests");
        logger.setUseColors(true);
        testing::internal::CaptureStdout();
        std::atomic<bool> logged{false};
        std::atomic<int> printed{0};
        std::thread host([&] {
            // Prints for as long as the logger writes, bounded in count.
            while (!logged && printed < 200 * kLines)
            {
                // fetch_add numbers the lines and counts them at once, so printed ends up as the
                // number of lines the host sent.
                printf("host line %d\n", printed.fetch_add(1));
            }
        });
        for (int k = 0; k < kLines; ++k)
        {
            logger.w("Split", "logged %d", k);
        }
        logger.shutdown();
        // Set only after shutdown, so that the host goes on printing while the last queued log
        // lines are written.
        logged = true;
        host.join();
        // The host's last lines may still sit in the stdio buffer; unflushed they could be absent
        // from the capture and make hostLines too small.
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();

        int hostLines = 0;
        int logLines = 0;
        size_t at = 0;
        while (at < out.size())
        {
            const size_t end = out.find('\n', at);
            // Whatever was captured must end in a newline, so a cut last line fails here.
            ASSERT_NE(end, std::string::npos);
            const std::string line = out.substr(at, end - at);
            at = end + 1;
            if (line.rfind("host line ", 0) == 0)
            {
                ++hostLines;
                continue;
            }
            // What does not start as a host line must be one whole log line: colour escape first,
            // reset last, no host text within. A host line split by a log line fails here too,
            // because its remainder starts with neither prefix.
            ASSERT_EQ(line.rfind("\x1b[33;1m", 0), 0u) << line;
            ASSERT_EQ(line.find("host"), std::string::npos) << line;
            // The reset escape is four characters long, and the check for the opening escape above
            // has already shown that the line is longer than that.
            ASSERT_EQ(line.substr(line.size() - 4), "\x1b[0m") << line;
            ++logLines;
        }
        EXPECT_EQ(hostLines, printed.load());
        EXPECT_EQ(logLines, kLines);
    }

    TEST_F(ConsoleLoggerTest, DescriptorGetsFramesAndStandardOutputNothing)
    {
        // Declared before the logger and therefore destroyed after it, so the descriptor stays
        // open for as long as the logger exists. The other pipe tests keep the same order.
        Pipe pipe;
        TestableConsoleLogger logger;
        logger.setFd(pipe.write);
        testing::internal::CaptureStdout();
        logger.i("Fd", "first");
        logger.e("Fd", "second %d", 2);
        // After this both frames are in the pipe and nothing more can reach standard output, so
        // both checks below see the final state.
        logger.shutdown();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

        const std::vector<std::string> frames = splitFrames(pipe.readFrames(2));
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(message(frames[0]), "first");
        EXPECT_EQ(message(frames[1]), "second 2");
        EXPECT_NE(frames[1].find("] E/Fd: "), std::string::npos);
        // In the descriptor format the end byte closes a line, so no newline belongs in the frame.
        EXPECT_EQ(frames[1].find('\n'), std::string::npos);
    }

    TEST_F(ConsoleLoggerTest, HookReceivesEverythingAndNothingElseIsWritten)
    {
        Pipe pipe;
        TestableConsoleLogger logger;
        // Two other destinations are switched on as well, to show that the hook replaces the
        // descriptor instead of adding to it.
        logger.setFd(pipe.write);
        logger.setSyslogEnabled(true);
        std::vector<std::pair<ILogger::Level, std::string>> seen;
        logger.setOutputOverrideHook([&](ILogger::Level level, const char* tag, const char* line) {
            // message cuts after the first colon followed by a space. The colons in the clock have
            // digits after them, so the cut falls behind the tag.
            seen.emplace_back(level, std::string(tag) + "|" + message(line));
        });
        logger.i("A", "one");
        logger.w("B", "two");
        logger.shutdown();
        const std::vector<std::pair<ILogger::Level, std::string>> expected = {{ILogger::info, "A|one"},
                                                                              {ILogger::warning, "B|two"}};
        EXPECT_EQ(seen, expected);
        EXPECT_TRUE(pipe.isEmpty());
        EXPECT_FALSE(logger.executor().isRunning()) << "hooked lines never start the output thread";
    }

    TEST_F(ConsoleLoggerTest, LongTextIsCutToTheLineLimit)
    {
        TestableConsoleLogger logger;
        std::string line;
        logger.setOutputOverrideHook([&](ILogger::Level, const char*, const char* text) { line = text; });
        const std::string text(40000, 'x');
        logger.i("Long", "%s", text.c_str());
        // The limit covers prefix and text together, and the cut takes the end of the text without
        // putting a mark in its place, hence the x as last character.
        EXPECT_EQ(line.size(), ConsoleLogger::kMaxLineLength);
        EXPECT_EQ(line.back(), 'x');
    }

    TEST_F(ConsoleLoggerTest, AFullQueueDropsLinesAndTheOutputCountsThemBeforeTheNextLine)
    {
        Pipe pipe;
        TestableConsoleLogger logger;
        logger.setFd(pipe.write);
        logger.i("Q", "start");
        // Reading this line back proves that the output thread is up and its queue is empty before
        // the holding task goes in.
        ASSERT_EQ(splitFrames(pipe.readFrames(1)).size(), 1u);

        // Hold the output thread so that the queue fills.
        TavricSemaphore holding;
        TavricSemaphore release;
        // Both semaphores are captured by reference, so the task has to finish before they go out
        // of scope; release.notify below sees to that.
        ASSERT_TRUE(logger.executor().submit("hold", [&] {
            holding.notify();
            release.wait();
        }));
        // Waits until the task is running and no longer takes a place in the queue, so that
        // exactly kMaxQueuedLines lines fit behind it.
        holding.wait();
        for (size_t k = 0; k < ConsoleLogger::kMaxQueuedLines; ++k)
        {
            logger.i("Q", "queued %zu", k);
        }
        for (int k = 0; k < 3; ++k)
        {
            // The queue is full by now, so these three calls return without waiting and are only
            // counted; the number turns up in the notice below.
            logger.i("Q", "refused %d", k);
        }
        EXPECT_TRUE(pipe.isEmpty()) << "a caller wrote to the output itself";

        std::string queued;
        // Reads while the output thread writes, because the lines are more than a pipe usually
        // holds: with 23 characters of clock each, 8192 lines already make 188416 bytes against 64
        // KiB.
        std::thread reader([&] { queued = pipe.readFrames(ConsoleLogger::kMaxQueuedLines); });
        release.notify();
        reader.join();
        const std::vector<std::string> frames = splitFrames(queued);
        ASSERT_EQ(frames.size(), ConsoleLogger::kMaxQueuedLines);
        EXPECT_EQ(message(frames.front()), "queued 0");
        // The number follows from a limit of 8192 lines and has to change along with
        // kMaxQueuedLines.
        EXPECT_EQ(message(frames.back()), "queued 8191");

        logger.i("Q", "after");
        const std::vector<std::string> tail = splitFrames(pipe.readFrames(2));
        ASSERT_EQ(tail.size(), 2u);
        // The notice is a frame of its own without the usual prefix, so it is compared whole. It
        // comes before the next accepted line, which marks the place of the gap.
        EXPECT_EQ(tail[0], "Logger failed to submit the i/o task: 3 lines dropped");
        EXPECT_EQ(message(tail[1]), "after");
        logger.shutdown();
    }

    TEST_F(ConsoleLoggerTest, FramesStayWholeOnAFullNonBlockingDescriptor)
    {
        // Frames larger than a tiny non-blocking pipe force short writes and EAGAIN, and a short queue drops lines
        // that the output then counts in notices between frames: no frame may be split, no line go uncounted.
        Pipe pipe;
        // A payload of 10000 bytes needs at least three writes into 4096 bytes of pipe, so each
        // long frame meets a full pipe on its way.
        fcntl(pipe.write, F_SETPIPE_SZ, 4096);
        // The two ends of a pipe have separate status flags, so only the writing end becomes
        // non-blocking.
        fcntl(pipe.write, F_SETFL, fcntl(pipe.write, F_GETFL) | O_NONBLOCK);
        TestableConsoleLogger logger;
        logger.setFd(pipe.write);
        logger.i("Frame", "started");
        logger.executor().setMaxQueue(4);

        constexpr int kThreads = 4;
        constexpr int kLinesPerThread = 100;
        // Contains no blanks, so that the string conversion in sscanf can read it back in one
        // piece.
        const std::string payload(10000, 'p');
        std::atomic<bool> writersDone{false};
        std::string received;
        std::thread reader([&] { received = pipe.readUntil(writersDone); });
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
        {
            writers.emplace_back([&, t] {
                for (int k = 0; k < kLinesPerThread; ++k)
                {
                    logger.i("Frame", "%d %d %s", t, k, payload.c_str());
                }
            });
        }
        for (std::thread& writer : writers)
        {
            writer.join();
        }
        // Comes after the writers have ended, since lines logged after a shutdown are ignored
        // without being counted and would spoil the sum at the end.
        logger.shutdown();
        // Set after shutdown, when no more frames can come. readUntil stops at the first 50 ms
        // pause once this is true, so setting it earlier could lose the tail.
        writersDone = true;
        reader.join();

        const std::vector<std::string> frames = splitFrames(received);
        size_t lines = 0;
        size_t dropped = 0;
        // Starts at -1 so that index 0 counts as an advance. Gaps are allowed because lines are
        // dropped; only a step back or a repeat fails.
        std::vector<int> lastOf(kThreads, -1);
        for (const std::string& frame : frames)
        {
            // Notices are sorted out first, as they too contain a colon and a space and would
            // otherwise be parsed as ordinary lines.
            if (const long long named = droppedLinesNamedBy(frame); named >= 0)
            {
                dropped += static_cast<size_t>(named);
                continue;
            }
            if (message(frame) == "started")
            {
                continue;
            }
            int thread = -1;
            int index = -1;
            // Room for the 10000 payload characters and the terminator; the width in the format
            // keeps sscanf within it. A frame that lost or mixed bytes then differs from payload.
            char text[10001] = {};
            ASSERT_EQ(sscanf(message(frame).c_str(), "%d %d %10000s", &thread, &index, text), 3)
                << frame.substr(0, 120);
            ASSERT_TRUE(thread >= 0 && thread < kThreads);
            EXPECT_GT(index, lastOf[thread]) << "lines of one thread keep their order";
            lastOf[thread] = index;
            EXPECT_EQ(text, payload);
            ++lines;
        }
        EXPECT_GT(dropped, 0u) << "the short queue never overflowed";
        // Each of the 400 calls must show up once, as a line or in a notice: 130 lines written,
        // for example, need notices that add up to 270. Drops still unannounced at shutdown have
        // to be reported too.
        EXPECT_EQ(lines + dropped, static_cast<size_t>(kThreads * kLinesPerThread));
    }

    TEST_F(ConsoleLoggerTest, ShutdownWritesWhatIsQueuedThenIgnoresCalls)
    {
        Pipe pipe;
        TestableConsoleLogger logger;
        logger.setFd(pipe.write);
        for (int k = 0; k < 100; ++k)
        {
            logger.i("S", "line %d", k);
        }
        // A hundred short frames fit into the pipe, so shutdown can write them all although nobody
        // is reading yet.
        logger.shutdown();
        EXPECT_FALSE(logger.executor().isRunning());
        EXPECT_EQ(splitFrames(pipe.readFrames(100)).size(), 100u);

        EXPECT_FALSE(logger.proceedAtLevel(ILogger::fatal));
        // Must neither write nor start the output thread again, and the second shutdown must find
        // nothing to do.
        logger.f("S", "after shutdown");
        logger.shutdown();
        EXPECT_FALSE(logger.executor().isRunning());
        EXPECT_TRUE(pipe.isEmpty());
    }

    TEST_F(ConsoleLoggerTest, ShutdownWhileThreadsLog)
    {
        Pipe pipe;
        TestableConsoleLogger logger;
        logger.setFd(pipe.write);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
        {
            threads.emplace_back([&] {
                for (int k = 0; k < 100000 && !stop; ++k)
                {
                    // The level check and the log call are separate steps, so shutdown can fall
                    // between them; i has to cope with a logger that stopped after the check said
                    // yes.
                    if (logger.proceedAtLevel(ILogger::info))
                    {
                        logger.i("Race", "line %d", k);
                    }
                }
            });
        }
        std::atomic<bool> stopped{false};
        std::string received;
        std::thread reader([&] { received = pipe.readUntil(stopped); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        logger.shutdown();
        // Checked while the threads are still logging, so a late call that restarted the output
        // thread would have the chance to show up.
        EXPECT_FALSE(logger.executor().isRunning());
        stop = true;
        for (std::thread& thread : threads)
        {
            thread.join();
        }
        stopped = true;
        reader.join();
        // Called for its own expectations, which fail on torn or nested frames. The number of
        // lines depends on timing and is not checked.
        splitFrames(received);
    }

    // The lines a stop finds queued are its last words: disable writes them, when the output takes
    // them within the stop's bound, before it stops the output thread.
    TEST_F(ConsoleLoggerTest, DisableWritesQueuedLinesAndEnableRestarts)
    {
        Pipe pipe;
        TestableConsoleLogger logger;
        logger.setFd(pipe.write);
        logger.i("E", "before");
        ASSERT_EQ(splitFrames(pipe.readFrames(1)).size(), 1u);

        TavricSemaphore holding;
        TavricSemaphore release;
        ASSERT_TRUE(logger.executor().submit("hold", [&] {
            holding.notify();
            release.wait();
        }));
        holding.wait();
        logger.i("E", "queued");
        // isEnabled turns false inside disable, so the output thread is let go only once the stop
        // has begun. Releasing it earlier could get the queued line written before disable, and
        // the test would prove nothing.
        std::thread releaser([&] {
            while (logger.isEnabled())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            release.notify();
        });
        logger.disable();
        releaser.join();
        EXPECT_FALSE(logger.executor().isRunning());
        // If this line were kept, it would come between the two expected frames and take the place
        // of the second.
        logger.i("E", "while disabled");
        logger.enable();
        logger.i("E", "after");
        const std::vector<std::string> frames = splitFrames(pipe.readFrames(2));
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(message(frames[0]), "queued");
        EXPECT_EQ(message(frames[1]), "after");
    }

    // What a line's arguments bring, from a peer above all, cannot break the line, drive a terminal
    // or make text a UTF-8 reader refuses: every other byte stands as \xNN.
    TEST_F(ConsoleLoggerTest, WhatTheArgumentsBringIsEscaped)
    {
        // Well-formed multi-byte text passes unchanged, but C2 9B is escaped although well formed,
        // because it encodes a control character. A bad sequence is escaped byte by byte. In a new
        // row, mind that a hex escape in a C++ literal swallows any hex digits that follow it.
        const struct
        {
            const char* sent;
            const char* written;
        } rows[] = {
            {"\xff\xfe\x80", "\\xFF\\xFE\\x80"},
            {"a\x1b[31mred", "a\\x1B[31mred"},
            {"bell\a tab\t del\x7f", "bell\\x07 tab\\x09 del\\x7F"},
            {"one\r\n2024-01-01 00:00:00.000 forged", "one\\x0D\\x0A2024-01-01 00:00:00.000 forged"},
            {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9d\x84\x9e", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9d\x84\x9e"},
            {"c1 \xc2\x9b", "c1 \\xC2\\x9B"},
            {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
            {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
            {"beyond \xf4\x90\x80\x80", "beyond \\xF4\\x90\\x80\\x80"},
            {"cut \xe2\x82", "cut \\xE2\\x82"},
        };
        TestableConsoleLogger logger;
        std::string line;
        logger.setOutputOverrideHook([&](ILogger::Level, const char*, const char* text) { line = text; });
        for (const auto& row : rows)
        {
            // The exclamation mark shows that the format's own text goes on unharmed after the
            // argument, even when that ends in a cut sequence.
            logger.w("Peer", "device %s!", row.sent);
            EXPECT_EQ(message(line), std::string("device ") + row.written + "!") << row.written;
        }
        // Escapes lengthen a line to the limit without cutting one in two.
        const std::string controls(20000, '\x01');
        logger.w("Peer", "%s", controls.c_str());
        // At most, not exactly, the limit: where fewer than four characters are left, the next
        // escape is left out whole. The last eight characters must therefore be two complete
        // escapes.
        EXPECT_LE(line.size(), ConsoleLogger::kMaxLineLength);
        EXPECT_EQ(line.substr(line.size() - 8), "\\x01\\x01");
    }

    TEST(TestLoggerHelper, InstallsCapturesAndRemovesTheGlobalLogger)
    {
        ASSERT_EQ(g_logger.load(), nullptr);
        {
            // The constructor puts its logger into g_logger and the end of this block takes it out
            // again, which the checks on either side of the block confirm.
            TestLogger testLogger(ILogger::info);
            ASSERT_EQ(g_logger.load(), &testLogger.logger());
            // Follows the order callers need: pointer first, then level, then the call. At info
            // the debug level is refused, so the line is never sent.
            if (g_logger != nullptr && g_logger.load()->proceedAtLevel(ILogger::debug))
            {
                g_logger.load()->d("Helper", "not at info");
            }
            g_logger.load()->w("Helper", "seen %d", 1);
            EXPECT_EQ(testLogger.count("seen 1"), 1u);
            EXPECT_FALSE(testLogger.contains("not at info"));
            ASSERT_EQ(testLogger.lines().size(), 1u);
            EXPECT_EQ(testLogger.lines()[0].level, ILogger::warning);
            EXPECT_EQ(testLogger.lines()[0].tag, "Helper");
        }
        EXPECT_EQ(g_logger.load(), nullptr);
    }
}
