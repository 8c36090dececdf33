#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "RecordingEngineApi.h"
#include "shared/LogLines.h"
#include "shared/TestFiles.h"
#include "tavricsem/TavricSemServer.h"

namespace
{
    // The status report's disk, which the test holds as a frozen file system would. Shared with
    // the writer's thread, which may outlive the server.
    struct HeldReportDisk
    {
        std::mutex lock;
        std::condition_variable changed;
        int writes = 0;
        bool released = false;

        static ServiceStatusReport::FileWriter writerOf(const std::shared_ptr<HeldReportDisk>& disk)
        {
            return [disk](const std::string& fileName, const std::string& text) {
                {
                    std::unique_lock<std::mutex> guard(disk->lock);
                    ++disk->writes;
                    disk->changed.notify_all();
                    disk->changed.wait(guard, [&] { return disk->released; });
                }
                return ServiceStatusReport::writeReportFile(fileName, text);
            };
        }

        bool waitForWrites(int count)
        {
            std::unique_lock<std::mutex> guard(lock);
            return changed.wait_for(guard, std::chrono::seconds(20), [&] { return writes >= count; });
        }

        void release()
        {
            std::lock_guard<std::mutex> guard(lock);
            released = true;
            changed.notify_all();
        }
    };

    class TavricSemServerReportWriterTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            configuration.id = "svc";
            configuration.configurationCheckSignalName.clear();
            configuration.statusReport.enabled = true;
            configuration.statusReport.intervalSecs = 1;
            configuration.statusReport.fileName = directory.file("report.json");
        }
        void TearDown() override
        {
            disk->release();
            server.reset();
        }

        RecordingLogger logger;
        RecordingEngineApi api;
        TestFiles::TempDir directory{"reportwriter"};
        ConfigurationObjects::TavricSemServerConfiguration configuration;
        std::shared_ptr<HeldReportDisk> disk = std::make_shared<HeldReportDisk>();
        std::unique_ptr<TavricSemServer> server;
    };

    // A disk that takes nothing holds the service's stop for the writer's bound, not until it
    // answers (a console "stop", and the daemon's exit, which its guard would otherwise end with
    // a kill); the write it finishes later leaves nothing behind that holds the next run's reports.
    TEST_F(TavricSemServerReportWriterTest, AReportWriteTheDiskHoldsHoldsTheStopOnlyForTheWritersBound)
    {
        TavricSemServerOptions options;
        options.statusReportWriter = HeldReportDisk::writerOf(disk);
        server = std::make_unique<TavricSemServer>(&configuration, api, options);
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(disk->waitForWrites(1));

        std::future<void> stopped = std::async(std::launch::async, [this] { server->stop(); });
        const bool stoppedInTime = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(stoppedInTime) << "the stop waits for the disk";
        disk->release();
        stopped.get();
        if (!stoppedInTime)
            return;
        EXPECT_FALSE(findLines(logger, "W/DiskWriter", "writes left to the writer's thread").empty());

        // The write left to the disk ends after the stop; the next run reports as usual.
        ASSERT_TRUE(server->start());
        EXPECT_TRUE(disk->waitForWrites(2)) << "reports resume after a restart";
    }
}
