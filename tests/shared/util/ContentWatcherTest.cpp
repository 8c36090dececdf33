/*
 * Points a ContentWatcher at files in a temporary directory and at shell commands, which are given
 * with a leading "@", and checks the callbacks and log lines that follow. Callbacks arrive on the
 * watcher's thread and are collected under a lock, while the test thread waits for a number of
 * events or lines. All tests but one start with interval 0, so that a check happens only at the
 * start and when the test asks for it with issueWakeUp. The collector and the logger are declared
 * before the watcher, because they must outlive its thread.
 */
#include "shared/util/ContentWatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "shared/ChildProcesses.h"
#include "shared/RecordingLogger.h"
#include "shared/util/UtilsFiles.h"

namespace
{

    struct Event
    {
        ContentWatcher::NotificationType_t type;
        // Empty both for a null pointer and for data of length zero.
        std::string data;
        void* context;
    };

    // Collects callbacks from the watcher's thread.
    class Events
    {
    public:
        // The returned function keeps a pointer to this object, so the object must not go away
        // while a watcher may still call it.
        ContentWatcher::Callback callback()
        {
            return [this](ContentWatcher*, ContentWatcher::NotificationType_t type, void* context,
                          const unsigned char* data, size_t length) {
                std::lock_guard<std::mutex> lock(_lock);
                // The bytes are copied here, so a test does not depend on how long the watcher
                // keeps its buffer.
                _events.push_back(
                    {type, data != nullptr ? std::string(reinterpret_cast<const char*>(data), length) : "", context});
                _changed.notify_all();
            };
        }

        // Returns a copy of everything collected so far, which can be fewer events than asked for
        // after a timeout, or more; callers check the size. A timeout of 0 takes a snapshot at
        // once, and asking for one event more than expected, as in waitFor(2, 300), shows that
        // none came in that time.
        std::vector<Event> waitFor(size_t count, int timeoutMs = 3000)
        {
            std::unique_lock<std::mutex> lock(_lock);
            _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _events.size() >= count; });
            return _events;
        }

    private:
        std::mutex _lock;
        std::condition_variable _changed;
        std::vector<Event> _events;
    };

    // Compares whole lines, so a message with another path or reason is not counted.
    size_t countLines(RecordingLogger& logger, const std::string& line)
    {
        const auto lines = logger.lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // Looks about every 10 ms for up to 300 rounds, roughly 3 s. The count is taken again at the
    // end, so a line written during the last sleep still counts.
    bool waitForLines(RecordingLogger& logger, const std::string& line, size_t count)
    {
        for (int i = 0; i < 300 && countLines(logger, line) < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return countLines(logger, line) >= count;
    }

    // rfind with position 0 can match only at the start of the line, so a "W/" further inside a
    // message is not taken for a warning.
    size_t countWarnings(RecordingLogger& logger)
    {
        const auto lines = logger.lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                                 [](const std::string& line) { return line.rfind("W/", 0) == 0; }));
    }

    // Sets the access time as well, to the same value. The assertion leaves only this helper on
    // failure, and the test goes on with the failure recorded.
    void setModifiedTime(const std::string& path, time_t seconds, long nanos)
    {
        const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // Root reads a file of mode 000 all the same. Capabilities belong to a thread, and a thread
    // inherits those of the thread that starts it: `run` goes on a thread that has given up the
    // two that let it read anything, so whatever it starts cannot either.
    void onThreadWithoutReadOverride(const std::function<void()>& run)
    {
        std::thread thread([&run] {
            // A pid of 0 in the header means the calling thread, so the thread running the test
            // keeps its capabilities.
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
            if (syscall(SYS_capget, &header, data) == 0)
            {
                // The first element holds capabilities 0 to 31. The two are numbers 1 and 2, so
                // the mask clears the bits of value 6 and leaves the rest as they were.
                data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
                syscall(SYS_capset, &header, data);
            }
            run();
        });
        // `run` usually refers to locals of the caller, so the thread must be done before this
        // returns.
        thread.join();
    }

    // Gives each test a fresh directory and the path of a file in it that does not exist yet; the
    // test decides when it appears.
    class ContentWatcherTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // An array and not a pointer to a literal, because mkdtemp writes the chosen name over
            // the X characters.
            char pattern[] = "/tmp/watcher-XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            dir = pattern;
            file = dir + "/groups.json";
        }
        void TearDown() override { Utils::recursiveDelete(dir.c_str()); }

        std::string dir;
        std::string file;
    };

    TEST_F(ContentWatcherTest, FileIsReportedWhenItAppearsAndOncePerChangedSecond)
    {
        RecordingLogger logger;
        Events events;
        int context = 0;
        ContentWatcher watcher;
        watcher.start(file.c_str(), 0, &context, events.callback());
        // The exact line, with the system's text for the error, is the sign that the first check
        // has taken place.
        const std::string missing = "W/ContentWatcher: stat() failed for '" + file + "': No such file or directory";
        ASSERT_TRUE(waitForLines(logger, missing, 1));
        EXPECT_TRUE(events.waitFor(1, 0).empty());

        std::ofstream(file) << "{}";
        // A fixed time makes the next steps independent of the clock: 1000000.5 lies in the same
        // second, 1000001 in the next.
        setModifiedTime(file, 1000000, 0);
        watcher.issueWakeUp();
        auto seen = events.waitFor(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].type, ContentWatcher::ntFirstSeen);
        EXPECT_EQ(seen[0].context, &context);
        EXPECT_EQ(seen[0].data, "");
        EXPECT_EQ(countLines(logger, "D/ContentWatcher: '" + file + "' changed for the first time"), 1u);

        // A change within the same second is not seen.
        setModifiedTime(file, 1000000, 500000000);
        watcher.issueWakeUp();
        // Gives the check time to run while the file still shows 1000000.5. Without the pause the
        // check might see only the later time, and the case of the same second would go untested.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        setModifiedTime(file, 1000001, 0);
        watcher.issueWakeUp();
        seen = events.waitFor(2);
        // Leaves room for a surplus event, which the snapshot after it would then contain.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = events.waitFor(2, 0);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].type, ContentWatcher::ntChanged);
        watcher.cancel();
        EXPECT_EQ(countLines(logger, "D/ContentWatcher: completed for '" + file), 1u);
    }

    // Two watchers run side by side: a command whose output stays the same, reported after each
    // run, and a file that never appears, which must not call back at all.
    TEST_F(ContentWatcherTest, IntervalRepeatsChecksAndCommandRunsAlwaysReport)
    {
        RecordingLogger logger;
        Events events;
        ContentWatcher command;
        ContentWatcher missing;
        const auto start = std::chrono::steady_clock::now();
        command.start("@printf x", 1, nullptr, events.callback());
        missing.start(file.c_str(), 1, nullptr,
                      [](ContentWatcher*, ContentWatcher::NotificationType_t, void*, const unsigned char*, size_t) {
                          FAIL() << "no file to report";
                      });
        const auto seen = events.waitFor(3, 4000);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        command.cancel();
        missing.cancel();
        ASSERT_GE(seen.size(), 3u);
        // Three runs span two intervals of one second, nominally 2000 ms; 100 ms are allowed for
        // timing.
        EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
        for (const Event& event : seen)
        {
            EXPECT_EQ(event.type, ContentWatcher::ntChanged);
            EXPECT_EQ(event.data, "x");
        }
        EXPECT_EQ(countLines(logger, "W/ContentWatcher: stat() failed for '" + file + "': No such file or directory"),
                  1u)
            << "told once, not at every check";
    }

    // A file that cannot be looked at is told with the reason, once while the reason stays, and
    // again when it changes or after the file was seen.
    TEST_F(ContentWatcherTest, AFailingStatIsToldOncePerReason)
    {
        // Walks through the reasons in order: no parent directory, then a regular file in the
        // parent's place, then a file that is seen and removed again.
        RecordingLogger logger;
        Events events;
        const std::string parent = dir + "/sub";
        const std::string watched = parent + "/groups.json";
        const std::string line = "W/ContentWatcher: stat() failed for '" + watched + "': ";
        const std::string missing = line + "No such file or directory";
        ContentWatcher watcher;
        watcher.start(watched.c_str(), 0, nullptr, events.callback());
        ASSERT_TRUE(waitForLines(logger, missing, 1));
        for (int i = 0; i < 3; ++i)
            watcher.issueWakeUp();
        // Time for the repeated checks to run, so that a second warning for the same reason would
        // be in the log.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(countLines(logger, missing), 1u);

        // With a regular file as a path component, stat fails with ENOTDIR instead of ENOENT. The
        // changed reason must be told.
        std::ofstream(parent) << "not a directory";
        watcher.issueWakeUp();
        EXPECT_TRUE(waitForLines(logger, line + "Not a directory", 1));

        ASSERT_EQ(unlink(parent.c_str()), 0);
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
        std::ofstream(watched) << "{}";
        watcher.issueWakeUp();
        ASSERT_EQ(events.waitFor(1).size(), 1u);
        ASSERT_EQ(unlink(watched.c_str()), 0);
        watcher.issueWakeUp();
        // The reason is the same as at the start, but the file was seen in between, so it is told
        // a second time.
        EXPECT_TRUE(waitForLines(logger, missing, 2));
        // One for the absent file, one for the parent that is no directory, one after the removal.
        EXPECT_EQ(countWarnings(logger), 3u);
    }

    // What is no regular file it may read is never reported, nor opened so that the check could
    // block: it is warned about once with the reason. A file usable again is reported even with
    // the modification time it had when it was last seen.
    TEST_F(ContentWatcherTest, OnlyAReadableRegularFileIsReported)
    {
        struct Row
        {
            const char* name;
            // Turns the readable file into something the watcher must refuse; the reason is what
            // the log line then ends with.
            std::function<void(const std::string&)> spoil;
            const char* reason;
        };
        const Row rows[] = {
            {"FIFO without a writer",
             [](const std::string& path) {
                 // Opening a FIFO for reading blocks until a writer comes. A watcher that did so
                 // would hang, and the warning awaited below would not appear.
                 std::filesystem::remove(path);
                 ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
             },
             "is not a regular file"},
            {"directory",
             [](const std::string& path) {
                 std::filesystem::remove(path);
                 ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
             },
             "is a directory"},
            {"file it may not read", [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0), 0); },
             "Permission denied"},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            // remove_all, because an earlier row or a failed one can leave a FIFO or a directory
            // at this path.
            std::filesystem::remove_all(file);
            std::ofstream(file) << "{}";
            setModifiedTime(file, 1000000, 0);
            RecordingLogger logger;
            Events events;
            ContentWatcher watcher;
            // The watcher's thread is started from the thread without the two capabilities and
            // inherits that state. Otherwise the row with mode 0 would not fail when the tests run
            // as root.
            onThreadWithoutReadOverride([&] { watcher.start(file.c_str(), 0, nullptr, events.callback()); });
            ASSERT_EQ(events.waitFor(1).size(), 1u);

            row.spoil(file);
            watcher.issueWakeUp();
            const std::string line = "W/ContentWatcher: cannot read '" + file + "': " + row.reason;
            ASSERT_TRUE(waitForLines(logger, line, 1));
            for (int i = 0; i < 3; ++i)
                watcher.issueWakeUp();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(countLines(logger, line), 1u) << "told once while the reason stays";
            EXPECT_EQ(events.waitFor(2, 0).size(), 1u);

            std::filesystem::remove_all(file);
            std::ofstream(file) << "{\"groups\":[]}";
            // The same time as before the spoiling, so the second report cannot come from a newer
            // modification time.
            setModifiedTime(file, 1000000, 0);
            watcher.issueWakeUp();
            const auto seen = events.waitFor(2);
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[1].type, ContentWatcher::ntChanged);
            watcher.cancel();
            // Counts warnings of any text, so neither the spoiling nor the recovery may add a
            // differently worded one.
            EXPECT_EQ(countWarnings(logger), 1u);
        }
    }

    TEST_F(ContentWatcherTest, AReportAskedForComesAtTheNextCheckEvenWithoutAChange)
    {
        std::ofstream(file) << "{}";
        Events events;
        ContentWatcher watcher;
        watcher.start(file.c_str(), 0, nullptr, events.callback());
        ASSERT_EQ(events.waitFor(1).size(), 1u);
        watcher.issueWakeUp();
        EXPECT_EQ(events.waitFor(2, 300).size(), 1u) << "nothing changed";
        // With interval 0 the request alone starts no check; the wake-up after it does.
        watcher.reportAtNextCheck();
        watcher.issueWakeUp();
        const auto seen = events.waitFor(2);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].type, ContentWatcher::ntChanged);
    }

    TEST_F(ContentWatcherTest, IntervalZeroChecksAtStartAndOnWakeUpOnly)
    {
        Events events;
        ContentWatcher watcher;
        watcher.start("@printf y", 0, nullptr, events.callback());
        ASSERT_EQ(events.waitFor(1).size(), 1u);
        // Waits longer than one second, so even the shortest interval used here, 1, would have
        // produced a second run.
        EXPECT_EQ(events.waitFor(2, 1200).size(), 1u);
        watcher.issueWakeUp();
        EXPECT_EQ(events.waitFor(2).size(), 2u);
    }

    TEST_F(ContentWatcherTest, RestartedWatcherSeesTheFileForTheFirstTimeAgain)
    {
        std::ofstream(file) << "{}";
        Events events;
        ContentWatcher watcher;
        watcher.start(file.c_str(), 0, nullptr, events.callback());
        ASSERT_EQ(events.waitFor(1).size(), 1u);
        watcher.cancel();
        // A wake-up while the watcher is stopped must not keep the next start from working.
        watcher.issueWakeUp();
        watcher.start(file.c_str(), 0, nullptr, events.callback());
        const auto seen = events.waitFor(2);
        ASSERT_EQ(seen.size(), 2u);
        // The file has not changed since the first report. First seen instead of silence shows
        // that a restart forgets what the earlier run knew.
        EXPECT_EQ(seen[1].type, ContentWatcher::ntFirstSeen);
    }

    // The callback learns how the command ended and gets what it printed within the bound.
    TEST_F(ContentWatcherTest, TheCallbackTellsHowTheCommandEnded)
    {
        Events events;
        CommandRunner::Result result;
        ContentWatcher watcher;
        // 10000 ms and 4 bytes: the fifth byte of "12345" exceeds the bound, so "1234" is kept and
        // the sleep is cut short.
        watcher.setCommandLimits(10000, 4);
        watcher.start("@printf 12345; sleep 30", 0, nullptr,
                      [&](ContentWatcher* self, ContentWatcher::NotificationType_t type, void* context,
                          const unsigned char* data, size_t length) {
                          // Read inside the callback and stored before the event is added. The
                          // lock in Events then makes the stored result visible to the test thread
                          // once waitFor has returned the event.
                          result = self->lastCommandResult();
                          events.callback()(self, type, context, data, length);
                      });
        const auto seen = events.waitFor(1, 10000);
        watcher.cancel();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].data, "1234");
        EXPECT_EQ(result.outcome, CommandRunner::Outcome::outputTooLarge);
    }

    // A cancel ends the command in progress, its whole group, and reports nothing of it.
    TEST_F(ContentWatcherTest, ACancelEndsTheCommandInProgress)
    {
        const std::string ids = dir + "/ids";
        Events events;
        ContentWatcher watcher;
        // Declared after the watcher and so destroyed before it: leftover processes are dealt with
        // first if an assertion leaves the test early.
        const ChildProcesses::EndOnExit endCommand(ids);
        watcher.start(("@trap '' TERM; sleep 60 & echo $$ $! > " + ids + "; wait").c_str(), 0, nullptr,
                      events.callback());
        // Both ids are in the file only once the shell has set its trap and started the sleep, so
        // the cancel meets a command in full progress.
        const std::vector<pid_t> running = ChildProcesses::idsIn(ids, 2);
        ASSERT_EQ(running.size(), 2u);
        const auto start = std::chrono::steady_clock::now();
        watcher.cancel();
        // The grace and the wait after SIGKILL, with room for a loaded machine; far below the
        // command's 15 s limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
        for (pid_t id : running)
            EXPECT_TRUE(ChildProcesses::isGone(id)) << id;
        // Events asked for after the cancel: even a late callback within 100 ms would be a
        // failure.
        EXPECT_TRUE(events.waitFor(1, 100).empty());
    }

}
