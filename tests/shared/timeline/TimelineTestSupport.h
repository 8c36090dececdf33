#pragma once

// A timeline store for tests: a private root, an in-memory index, a storage queue and a disk
// writer of its own and a notifier that keeps what it is told.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/CryptoTestSupport.h"
#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "shared/runtime/DiskWriter.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/storage/EngineDatabase.h"
#include "shared/storage/SqlUtils.h"
#include "shared/timeline/IGroupTimelineEventNotifier.h"
#include "shared/timeline/TimelineManager.h"

namespace TimelineTest
{
    struct Notice
    {
        std::string kind;
        std::string groupId;
        std::string json;
        bool extraWasNull;
    };

    class RecordingNotifier : public IGroupTimelineEventNotifier
    {
    public:
        void onGroupTimelineEventStarted(const char* g, const char* j, const char* x) override
        {
            add("started", g, j, x);
        }
        void onGroupTimelineEventUpdated(const char* g, const char* j, const char* x) override
        {
            add("updated", g, j, x);
        }
        void onGroupTimelineEventEnded(const char* g, const char* j, const char* x) override { add("ended", g, j, x); }
        void onGroupTimelineGroomed(const char* g, const char* j, const char* x) override { add("groomed", g, j, x); }

        std::vector<Notice> all()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _notices;
        }

    private:
        void add(const char* kind, const char* g, const char* j, const char* x)
        {
            std::lock_guard<std::mutex> guard(_lock);
            _notices.push_back({kind, g, j, x == nullptr});
        }
        std::mutex _lock;
        std::vector<Notice> _notices;
    };

    inline const CryptoTest::Issued& certificate()
    {
        static CryptoTest::Issued issued = [] {
            CryptoTest::Issued made;
            CryptoTest::issue(made, CryptoTest::makeEcKey(), "/CN=timeline test", nullptr, false);
            return made;
        }();
        return issued;
    }

    class Store
    {
    public:
        // The index in memory, or in a file of the private root with its write-ahead log.
        explicit Store(bool signing = false, bool onDisk = false, DiskWriter::Limits limits = DiskWriter::Limits())
            : writer(limits)
        {
            database.setLocation(onDisk ? root.file("engine.sqlite") : ":memory:");
            database.open(false, nullptr);
            queue.setName("slowIo");
            queue.start();
            policy.storageRoot = root.file("timelines");
            policy.disableSigningAndVerification = !signing;
            policy.security.certificate = certificate().certificatePem;
            policy.security.key = certificate().keyPem;
        }
        ~Store()
        {
            // A stop gives a slow disk a bounded wait only; the files below the root go next.
            drain();
            manager.reset();
            queue.stop();
        }

        // Configures and starts a manager with the policy as it stands.
        TimelineManager& start(bool maintenance = false)
        {
            manager = std::make_unique<TimelineManager>();
            manager->setStorageQueue(&queue);
            manager->setDiskWriter(&writer);
            manager->setNodeId("{0f0f0f0f-0000-4000-8000-000000000001}");
            manager->setGroupTimelineEventNotifier(&notifier);
            EXPECT_TRUE(manager->configure(&policy, database.getHandle(), maintenance));
            manager->start();
            return *manager;
        }

        // What the writer and the storage queue were handed is done, rows after their files.
        void drain()
        {
            do
            {
                for (int i = 0; i < 10000 && !writer.isIdle(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                queue.submitAndWait("drain", [] {});
            } while (!writer.isIdle());
        }

        uint64_t rows(const std::string& where = "1")
        {
            uint64_t count = 0;
            std::lock_guard<std::timed_mutex> guard(SqlUtils::transactionLock());
            SqlUtils::getSingleVar(db(), ("SELECT COUNT(*) FROM timeline_events WHERE " + where).c_str(), "c", &count);
            return count;
        }

        std::string metadataOf(const std::string& eventId)
        {
            std::string value;
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(db(), "SELECT metadata FROM timeline_events WHERE event_id = ?1", -1, &statement,
                               nullptr);
            sqlite3_bind_text(statement, 1, eventId.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW)
                value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            sqlite3_finalize(statement);
            return value;
        }

        sqlite3* db() { return database.getHandle(); }

        RecordingLogger logger;
        TestFiles::TempDir root{"timeline"};
        EngineDatabase database;
        TaskExecutor queue;
        // Hands rows to the queue, so it goes first.
        DiskWriter writer;
        RecordingNotifier notifier;
        ConfigurationObjects::EnginePolicyTimelines policy;
        std::unique_ptr<TimelineManager> manager;
    };

    // What this thread has run, whatever else the machine does.
    inline int64_t threadCpuMicros()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }

    inline std::string fileText(const std::string& path)
    {
        const std::vector<uint8_t> bytes = TestFiles::readFile(path);
        return std::string(bytes.begin(), bytes.end());
    }
}
