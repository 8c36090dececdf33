// The logger while its output takes nothing: a blocking pipe that nobody reads, a file whose disk
// has stopped.

#include "shared/logging/ConsoleLogger.h"

#include "shared/ExecutorTestSupport.h"
#include "shared/StalledWrites.h"
#include "shared/TestFiles.h"
#include "shared/base/UtilsBasics.h"
#include "shared/logging/LogPipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using namespace LogPipe;
    using namespace std::chrono_literals;

    // Runs the call on a thread of its own. When it has not returned within the limit, the pipe is
    // read, which frees a call stuck on the output, before the thread is joined. True when the call
    // returned in time.
    bool returnsWithin(std::chrono::milliseconds limit, const Pipe& pipe, const std::function<void()>& call)
    {
        std::atomic<bool> returned{false};
        std::thread thread([&] {
            call();
            returned = true;
        });
        const bool inTime = eventually([&] { return returned.load(); }, limit);
        std::atomic<bool> stopReading{false};
        std::thread reader;
        if (!inTime)
        {
            reader = std::thread([&] { pipe.readUntil(stopReading); });
        }
        thread.join();
        stopReading = true;
        if (reader.joinable())
        {
            reader.join();
        }
        return inTime;
    }

    // The same for an output the stall holds: released when the call is late, so the thread ends.
    bool returnsWithin(std::chrono::milliseconds limit, StalledWrites& stall, const std::function<void()>& call)
    {
        std::atomic<bool> returned{false};
        std::thread thread([&] {
            call();
            returned = true;
        });
        const bool inTime = eventually([&] { return returned.load(); }, limit);
        stall.release();
        thread.join();
        return inTime;
    }

    struct Tally
    {
        size_t lines = 0;
        size_t dropped = 0;
        size_t notices = 0;
    };

    Tally tally(const std::vector<std::string>& frames)
    {
        Tally counted;
        for (const std::string& frame : frames)
        {
            if (const long long named = droppedLinesNamedBy(frame); named >= 0)
            {
                counted.dropped += static_cast<size_t>(named);
                ++counted.notices;
                continue;
            }
            ++counted.lines;
        }
        return counted;
    }

    // Puts the logger in g_logger, for the code under test that logs through it, and takes it out.
    class InstalledLogger
    {
    public:
        explicit InstalledLogger(ILogger& logger) { g_logger = &logger; }
        ~InstalledLogger() { g_logger = nullptr; }
        InstalledLogger(const InstalledLogger&) = delete;
        InstalledLogger& operator=(const InstalledLogger&) = delete;
    };

    TEST(ConsoleLoggerStalledOutput, AnOutputNobodyReadsHoldsNoCallerAndEveryLostLineIsCounted)
    {
        Pipe pipe;
        ConsoleLogger logger("tavric.tests");
        logger.setFd(pipe.write);
        constexpr int kLines = 20000;
        const std::string payload(200, 'p');
        int64_t slowestMs = 0;
        EXPECT_TRUE(returnsWithin(20s, pipe, [&] {
            for (int k = 0; k < kLines; ++k)
            {
                const int64_t began = Utils::getTickMs();
                logger.i("Stalled", "%d %s", k, payload.c_str());
                slowestMs = std::max(slowestMs, Utils::getTickMs() - began);
            }
        })) << "a caller waited for the output";
        // A caller that waited for the output would have waited at least as long as a line may.
        EXPECT_LT(slowestMs, ConsoleOutput::kLineWaitMs);

        std::atomic<bool> done{false};
        std::string received;
        std::thread reader([&] { received = pipe.readUntil(done); });
        logger.i("Stalled", "after");
        logger.shutdown();
        done = true;
        reader.join();

        const Tally counted = tally(splitFrames(received));
        EXPECT_GT(counted.dropped, 0u);
        EXPECT_EQ(counted.lines + counted.dropped, static_cast<size_t>(kLines + 1));
    }

    TEST(ConsoleLoggerStalledOutput, AFrameCutShortIsClosedBeforeAnythingElse)
    {
        Pipe pipe;
        ASSERT_EQ(fcntl(pipe.write, F_SETPIPE_SZ, 8192), 8192);
        ConsoleLogger logger("tavric.tests");
        logger.setFd(pipe.write);
        const std::string big(12000, 'b');
        logger.i("Torn", "%s", big.c_str());
        // The pipe takes two pages of the frame; the output then gives up on the rest.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * ConsoleOutput::kLineWaitMs));

        // Emptied before the next line, which finds room at once.
        const std::atomic<bool> nowOnly{true};
        std::string received = pipe.readUntil(nowOnly);
        logger.i("Torn", "after");
        logger.shutdown();
        received += pipe.readUntil(nowOnly);

        const std::vector<std::string> frames = splitFrames(received);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_NE(frames[0].find("] I/Torn: bbb"), std::string::npos);
        EXPECT_LT(frames[0].size(), big.size());
        EXPECT_EQ(frames[1], "Logger failed to submit the i/o task: 1 lines dropped");
        EXPECT_EQ(message(frames[2]), "after");
    }

    TEST(ConsoleLoggerStalledOutput, AHangIsReportedAndAbortsAndShutdownEndsWhileNobodyReads)
    {
        Pipe pipe;
        ConsoleLogger logger("tavric.tests");
        logger.setFd(pipe.write);
        InstalledLogger installed(logger);

        // Far more than the pipe and the queue hold; left to itself if it gets stuck on the output.
        std::atomic<bool> filled{false};
        std::thread filler([&] {
            const std::string payload(200, 'f');
            for (size_t k = 0; k < 3 * ConsoleLogger::kMaxQueuedLines; ++k)
            {
                logger.i("Fill", "%zu %s", k, payload.c_str());
            }
            filled = true;
        });
        EXPECT_TRUE(eventually([&] { return filled.load(); }, 20s)) << "a caller waited for the output";

        TaskExecutor executor;
        executor.setName("wdQ");
        executor.start();
        TaskExecutor::WatchdogTimings timings;
        timings.minHangDetectionMs = 100;
        timings.reportPauseMs = 50;
        timings.pollMs = 10;
        executor.setWatchdogTimings(timings);
        std::atomic<int> aborts{0};
        executor.setWatchdogAbortHandler([&] { ++aborts; });
        ConfigurationObjects::WatchdogSettings settings;
        settings.intervalMs = 250;
        settings.hangDetectionMs = 100;
        settings.abortOnHang = true;
        Gate gate;
        gate.closeOn(executor, 0, "stuckItem");
        executor.startWatchdog(&settings);
        // About 400 ms after the start; the limit is for a loaded machine.
        EXPECT_TRUE(eventually([&] { return aborts.load() > 0; }, 10s)) << "the watchdog waited for the logger";

        EXPECT_TRUE(returnsWithin(std::chrono::milliseconds(ConsoleLogger::kShutdownWriteMs) + 5s, pipe, [&] {
            logger.shutdown();
        })) << "shutdown waited for the output";

        std::atomic<bool> done{false};
        std::thread reader([&] { pipe.readUntil(done); });
        gate.open();
        executor.stop();
        filler.join();
        done = true;
        reader.join();
    }

    // A write to a file on a disk that stopped taking data waits in the kernel, where no poll sees
    // it coming: a stop still returns within its bound and leaves that write to the logger's thread.
    TEST(ConsoleLoggerStalledOutput, AStopReturnsWithinItsBoundWhileAWriteToAFileHangs)
    {
        const struct
        {
            const char* name;
            void (ConsoleLogger::*stop)();
        } stops[] = {{"disable", &ConsoleLogger::disable}, {"shutdown", &ConsoleLogger::shutdown}};
        for (const auto& row : stops)
        {
            TestFiles::TempDir dir("stalled-log");
            const int fd = open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            {
                ConsoleLogger logger("tavric.tests");
                logger.setFd(fd);
                std::unique_ptr<StalledWrites> stall;
                // The first line starts the logger's thread, which takes the stall of the thread that logged it.
                std::thread([&] {
                    stall = std::make_unique<StalledWrites>(fd);
                    logger.i("Stalled", "first");
                }).join();
                ASSERT_TRUE(stall->installed()) << "the kernel refused the seccomp filter";
                ASSERT_TRUE(stall->waitForHeldWrite(10000)) << row.name;
                logger.i("Stalled", "queued");

                const int64_t began = Utils::getTickMs();
                EXPECT_TRUE(returnsWithin(std::chrono::milliseconds(ConsoleLogger::kShutdownWriteMs) + 5s, *stall,
                                          [&] { (logger.*row.stop)(); }))
                    << row.name << " waited for the write";
                EXPECT_GE(Utils::getTickMs() - began, ConsoleLogger::kShutdownWriteMs - 50)
                    << row.name << " gave the output its time";
            }
            // The logger's end joined its thread, which wrote to the descriptor last.
            close(fd);
        }
    }
}
