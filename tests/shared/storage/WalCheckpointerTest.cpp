#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/storage/WalCheckpointer.h"

namespace
{
    constexpr uintmax_t kFrameBytes = 4096 + 24;

    struct WalDatabase
    {
        explicit WalDatabase(const std::string& file) : path(file)
        {
            EXPECT_EQ(SQLITE_OK,
                      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
            exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE rows(k INTEGER, v TEXT);");
        }
        ~WalDatabase() { sqlite3_close_v2(db); }

        void exec(const std::string& sql)
        {
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
        }
        // One commit each, three or four log frames.
        void commitRows(int count)
        {
            for (int i = 0; i < count; ++i)
                exec("INSERT INTO rows VALUES(" + std::to_string(i) + ", printf('%.3000c', 'v'));");
        }
        uintmax_t logBytes() const { return std::filesystem::file_size(path + "-wal"); }

        std::string path;
        sqlite3* db = nullptr;
    };
}

// Commits leave the copy to the checkpointer's queue: while that queue is held the log grows past
// SQLite's own threshold, though not past the bound; once the queue has run, later commits reuse
// the log instead of growing it.
TEST(WalCheckpointerTest, CommitsLeaveTheCopyToTheQueueUpToTheBound)
{
    TestFiles::TempDir dir("walcheckpoint");
    WalDatabase database(dir.file("db.sqlite"));
    TaskExecutor queue;
    queue.setName("sqliteCheckpointQ");
    queue.start();
    std::promise<void> release;
    queue.submit("hold", [gate = release.get_future().share()] { gate.wait(); });
    std::shared_ptr<WalCheckpointer> checkpointer = WalCheckpointer::attach(database.db, database.path, &queue);
    ASSERT_NE(nullptr, checkpointer);

    database.commitRows(1200);
    const uintmax_t held = database.logBytes();
    EXPECT_GT(held, WalCheckpointer::kCheckpointPages * kFrameBytes * 3 / 2);
    EXPECT_LT(held, (WalCheckpointer::kLogBoundPages + 10) * kFrameBytes);

    release.set_value();
    queue.submitAndWait("drain", [] {});
    database.commitRows(600);
    EXPECT_EQ(held, database.logBytes());

    checkpointer->detach(database.db);
    queue.stop();
}

// Without a queue of the caller's it runs its own, and after detach the connection is SQLite's
// again: its own checkpoints keep the log near the threshold.
TEST(WalCheckpointerTest, ItsOwnQueueCopiesTheLogAndDetachHandsTheConnectionBack)
{
    TestFiles::TempDir dir("walcheckpoint");
    WalDatabase database(dir.file("db.sqlite"));
    RecordingLogger logger;
    logger.setMaxLevel(ILogger::debug);
    std::shared_ptr<WalCheckpointer> checkpointer = WalCheckpointer::attach(database.db, database.path);
    ASSERT_NE(nullptr, checkpointer);
    database.commitRows(500); // past the threshold
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logger.linesStartingWith("D/Engine: database: checkpoint copied").empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(logger.linesStartingWith("D/Engine: database: checkpoint copied").empty());
    checkpointer->detach(database.db);
    checkpointer.reset();

    database.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    database.commitRows(600);
    EXPECT_LT(database.logBytes(), (WalCheckpointer::kCheckpointPages + 10) * kFrameBytes);
}

// The checkpoint connection may hold the log's write lock for a moment: a write of the shared
// connection waits that out, and gives up after its bound when another connection keeps the lock.
TEST(WalCheckpointerTest, ASharedWriteWaitsABoundedTimeForTheLogsWriteLock)
{
    using namespace std::chrono;
    TestFiles::TempDir dir("walcheckpoint");
    WalDatabase database(dir.file("db.sqlite"));
    std::shared_ptr<WalCheckpointer> checkpointer = WalCheckpointer::attach(database.db, database.path);
    ASSERT_NE(nullptr, checkpointer);
    sqlite3* opened = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(database.path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr));
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(opened, sqlite3_close_v2);
    auto run = [](sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); };
    const char* insert = "INSERT INTO rows VALUES(1, 'v');";

    ASSERT_EQ(SQLITE_OK, run(other.get(), "BEGIN IMMEDIATE;"));
    std::thread release([&] {
        std::this_thread::sleep_for(milliseconds(10));
        EXPECT_EQ(SQLITE_OK, run(other.get(), "COMMIT;"));
    });
    EXPECT_EQ(SQLITE_OK, run(database.db, insert));
    release.join();

    ASSERT_EQ(SQLITE_OK, run(other.get(), "BEGIN IMMEDIATE;"));
    const auto started = steady_clock::now();
    EXPECT_EQ(SQLITE_BUSY, run(database.db, insert));
    EXPECT_GE(steady_clock::now() - started, milliseconds(WalCheckpointer::kSharedWriteLockWaitMs));
    EXPECT_EQ(SQLITE_OK, run(other.get(), "COMMIT;"));

    checkpointer->detach(database.db);
}
