/*
 * Tests the file, path, command and single-instance helpers of Utils against the real file system
 * and real processes. The fixture's tests work in a temporary directory and use readRaw and
 * writeRaw, which take no lock, to prepare and inspect files independently of the helpers. Where
 * locks or signals matter, the tests start threads or fork, and learn the outcome from exit
 * statuses, files or captured log lines. Environment variables are unset again after use, because
 * tests may share one process.
 */
#include "shared/util/UtilsFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shared/ChildProcesses.h"
#include "shared/RecordingLogger.h"
#include "shared/base/Logger.h"
#include "shared/util/Utils.h"

namespace
{

    // Returns the bytes as they are, NULs included, and an empty string when the file cannot be
    // opened, which lets a caller poll for a file that does not exist yet.
    std::string readRaw(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    void writeRaw(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    class UtilsFilesTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            char pattern[] = "/tmp/utils-files-XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            dir = pattern;
        }
        void TearDown() override { Utils::recursiveDelete(dir.c_str()); }

        std::string path(const std::string& name) const { return dir + "/" + name; }

        std::string dir;
    };

    TEST(UtilsFilesPaths, SplittingTable)
    {
        struct Case
        {
            const char* path;
            const char* full;
            const char* base;
            const char* extension;
            const char* parent;
        };
        // Both separators split. The extension starts at the last dot, but a dot that opens the
        // name, as in .profile, starts none. The parent is the last directory name alone, so
        // /a/b/c.txt gives b. A name whose only slash comes first is not split, so /name stays
        // whole.
        const Case cases[] = {
            {"a/b/c.txt", "c.txt", "c", "txt", "b"},   {"a\\b\\c.txt", "c.txt", "c", "txt", "b"},
            {"name", "name", "name", "", ""},          {"/name", "/name", "/name", "", ""},
            {"dir/a.b.c", "a.b.c", "a.b", "c", "dir"}, {"dir/.profile", ".profile", ".profile", "", "dir"},
            {"/a/b/c.txt", "c.txt", "c", "txt", "b"},  {"a/b", "b", "b", "", "a"},
            {"c.txt", "c.txt", "c", "txt", ""},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(Utils::getFullFileName(c.path), c.full) << c.path;
            EXPECT_EQ(Utils::getFileBaseName(c.path), c.base) << c.path;
            EXPECT_EQ(Utils::getFileExtension(c.path), c.extension) << c.path;
            EXPECT_EQ(Utils::getFileParentDirName(c.path), c.parent) << c.path;
        }
        EXPECT_EQ(Utils::getSystemAppStorageDirectory(nullptr), "/etc");
        EXPECT_EQ(Utils::getSystemAppStorageDirectory("tavric"), "/etc/tavric");
    }

    TEST(UtilsFilesPaths, TempDirectoryFromEnvironment)
    {
        // Cleared first so that the runner's environment cannot decide the result; with none of
        // them set the answer is /tmp.
        const char* names[] = {"TMP", "TEMP", "TMPDIR", "USERPROFILE"};
        for (const char* name : names)
            unsetenv(name);
        EXPECT_EQ(Utils::getTempDirectory(), "/tmp");
        setenv("TMP", "/var/x//", 1);
        EXPECT_EQ(Utils::getTempDirectory(), "/var/x");
        // An empty TMP is passed over in favour of TEMP, and trailing separators of either kind
        // are cut.
        setenv("TMP", "", 1);
        setenv("TEMP", "/t2\\", 1);
        EXPECT_EQ(Utils::getTempDirectory(), "/t2");
        // Cutting the separators leaves an empty string here, and /tmp is not put in its place.
        setenv("TEMP", "//", 1);
        EXPECT_EQ(Utils::getTempDirectory(), "");
        for (const char* name : names)
            unsetenv(name);
    }

    TEST_F(UtilsFilesTest, MakePathAndEnsureDirectory)
    {
        const std::string nested = dir + "\\a\\b\\c";
        EXPECT_TRUE(Utils::makePath(nested.c_str(), 0755));
        EXPECT_TRUE(Utils::makePath(nested.c_str(), 0755));
        struct stat st
        {};
        EXPECT_EQ(stat(path("a/b/c").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_FALSE(Utils::makePath("", 0755));

        setenv("UTILS_TEST_DATA", dir.c_str(), 1);
        std::string configured = "$UTILS_TEST_DATA";
        // The string is both input and output: the variable is expanded, the suffix appended, the
        // directory created and the full path written back.
        Utils::ensureDirectoryIsAvailable(configured, "/x");
        EXPECT_EQ(configured, dir + "/x");
        EXPECT_EQ(stat(configured.c_str(), &st), 0);
        unsetenv("UTILS_TEST_DATA");

        setenv("TMP", dir.c_str(), 1);
        std::string empty;
        Utils::ensureDirectoryIsAvailable(empty, "/fallback");
        EXPECT_EQ(empty, dir + "/fallback");

        writeRaw(path("file"), "x");
        RecordingLogger logger;
        std::string notADirectory = path("file");
        // A configured path that is a plain file is logged, and the call goes on with the
        // temporary directory as the base, giving dir/y. TMP must therefore stay set until after
        // this call.
        Utils::ensureDirectoryIsAvailable(notADirectory, "/y");
        unsetenv("TMP");
        EXPECT_EQ(notADirectory, dir + "/y");
        ASSERT_EQ(logger.lines().size(), 1u);
        EXPECT_EQ(logger.lines()[0], "F/Utils: directory '" + path("file") + "' is not a directory");

        // The file is created, not just named, and only its owner can read or write it. Failure
        // gives an empty string.
        const std::string temp = Utils::makeTempFile(dir.c_str(), "pre", nullptr);
        ASSERT_FALSE(temp.empty());
        EXPECT_EQ(Utils::getFullFileName(temp).substr(0, 3), "pre");
        EXPECT_EQ(stat(temp.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(Utils::makeTempFile("/nonexistent-dir", "pre", nullptr), "");
    }

    TEST_F(UtilsFilesTest, ReadStopsAtNulAndFailsOnMissingFile)
    {
        writeRaw(path("nul"), std::string("ab\0cd", 5));
        EXPECT_EQ(Utils::readTextFile(path("nul").c_str()), "ab");
        // A missing file reads the same as an empty one, so the result alone cannot tell them
        // apart.
        EXPECT_EQ(Utils::readTextFile(path("missing").c_str()), "");
        EXPECT_TRUE(Utils::writeTextFile(path("w").c_str(), "long text here"));
        // Written over longer text to show that no tail of it is left behind.
        EXPECT_TRUE(Utils::writeTextFile(path("w").c_str(), "short"));
        EXPECT_EQ(readRaw(path("w")), "short");
        EXPECT_FALSE(Utils::writeTextFile(path("no/such/dir").c_str(), "x"));
    }

    TEST_F(UtilsFilesTest, LockedReaderNeverSeesEmptyOrPartialFile)
    {
        const std::string file = path("shared.json");
        // The two contents differ in length and letter, so an empty, cut or mixed read matches
        // neither.
        const std::string small(1000, 'a');
        const std::string large(200000, 'b');
        ASSERT_TRUE(Utils::writeTextFile(file.c_str(), small.c_str()));
        const std::string stop = path("stop");

        const pid_t reader = fork();
        ASSERT_GE(reader, 0);
        if (reader == 0)
        {
            int bad = 0;
            // Runs until the parent creates the stop file. The iteration limit ends the child even
            // if a failed assertion makes the parent leave without creating it.
            for (int i = 0; i < 100000 && access(stop.c_str(), F_OK) != 0; ++i)
            {
                const std::string text = Utils::readTextFile(file.c_str());
                if (text != small && text != large)
                    ++bad;
            }
            // _exit ends the forked copy without running the exit handlers it inherited; the
            // status carries the verdict to the parent.
            _exit(bad == 0 ? 0 : 1);
        }
        const int64_t deadline = Utils::getTickMs() + 1500;
        for (int i = 0; i < 400 && Utils::getTickMs() < deadline; ++i)
            ASSERT_TRUE(Utils::writeTextFile(file.c_str(), (i % 2 == 0 ? large : small).c_str()));
        writeRaw(stop, "");
        int status = 0;
        ASSERT_EQ(waitpid(reader, &status, 0), reader);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the reader saw an empty or partial file";
    }

    TEST_F(UtilsFilesTest, WriterWaitsForLockAndKeepsContentMeanwhile)
    {
        const std::string file = path("held");
        writeRaw(file, "original");
        // flock locks belong to the open file description, so this separate open blocks the writer
        // even though both are in one process.
        const int holder = open(file.c_str(), O_RDONLY);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);

        bool written = false;
        std::thread writer([&] { written = Utils::writeTextFile(file.c_str(), "replaced"); });
        usleep(200 * 1000);
        // The old text must still be there: a writer that truncated on opening, before it had the
        // lock, would leave an empty file here.
        EXPECT_EQ(readRaw(file), "original");
        flock(holder, LOCK_UN);
        close(holder);
        writer.join();
        EXPECT_TRUE(written);
        EXPECT_EQ(readRaw(file), "replaced");
    }

    TEST_F(UtilsFilesTest, FileOpenLocksAndListings)
    {
        FILE* f = Utils::fileOpen(path("a.wav").c_str(), "w", Utils::flmExclusive);
        ASSERT_NE(f, nullptr);
        const int other = open(path("a.wav").c_str(), O_RDONLY);
        // LOCK_NB makes a conflicting lock fail at once instead of blocking the test.
        EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);
        Utils::fileClose(f);
        EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
        close(other);
        EXPECT_EQ(Utils::fileOpen(path("missing").c_str(), "r", Utils::flmShared), nullptr);
        EXPECT_FALSE(Utils::fileLock(nullptr, Utils::flmShared));

        EXPECT_TRUE(Utils::isDirectoryEmpty(dir.c_str()) == false);
        writeRaw(path("b.WAV"), "");
        writeRaw(path("c.json"), "");
        mkdir(path("d.wav").c_str(), 0755);
        // Extensions are given without a dot in a list ended by nullptr. The match is
        // case-sensitive and directories are left out, so b.WAV and d.wav do not appear.
        const char* wav[] = {"wav", nullptr};
        EXPECT_EQ(Utils::getDirectoryFiles(dir.c_str(), wav), std::vector<std::string>{"a.wav"});
        std::vector<std::string> all = Utils::getDirectoryFiles(dir.c_str(), nullptr);
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, (std::vector<std::string>{"a.wav", "b.WAV", "c.json"}));
        std::vector<std::string> subdirs = Utils::getDirectorySubdirectories((dir + "/").c_str());
        std::sort(subdirs.begin(), subdirs.end());
        // This listing keeps . and .., while isDirectoryEmpty ignores them.
        EXPECT_EQ(subdirs, (std::vector<std::string>{".", "..", "d.wav"}));
        EXPECT_TRUE(Utils::isDirectoryEmpty(path("d.wav").c_str()));
        EXPECT_TRUE(Utils::getDirectoryFiles(path("missing").c_str(), nullptr).empty());
    }

    TEST_F(UtilsFilesTest, RecursiveDeleteCountsEntriesAndStaysInsideTheTree)
    {
        const std::string tree = path("tree");
        mkdir(tree.c_str(), 0755);
        writeRaw(tree + "/one", "1");
        writeRaw(tree + "/two", "2");
        mkdir((tree + "/empty").c_str(), 0755);
        // Two files, the empty subdirectory and tree itself make 4.
        EXPECT_EQ(Utils::recursiveDelete(tree.c_str()), 4);
        EXPECT_NE(access(tree.c_str(), F_OK), 0);

        const std::string outside = path("outside");
        mkdir(outside.c_str(), 0755);
        writeRaw(outside + "/keep", "k");
        mkdir(tree.c_str(), 0755);
        ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
        writeRaw(tree + "/file", "f");
        // The link, the file and tree make 3: the link itself is removed and its target is not
        // entered.
        EXPECT_EQ(Utils::recursiveDelete(tree.c_str()), 3);
        EXPECT_NE(access(tree.c_str(), F_OK), 0);
        EXPECT_EQ(readRaw(outside + "/keep"), "k");

        // A path that does not exist still counts as 1.
        EXPECT_EQ(Utils::recursiveDelete(path("missing").c_str()), 1);
    }

    TEST(UtilsFilesCommand, OutputComesBackWhole)
    {
        RecordingLogger logger;
        EXPECT_EQ(Utils::getOutputOfSystemCmd(&logger, "T", "echo one; echo two", 5000), "one\ntwo\n");
        // 200 KiB is more than a Linux pipe holds by default, so the output has to be read while
        // the command runs; otherwise the command would block until the limit.
        const std::string big =
            Utils::getOutputOfSystemCmd(&logger, "T", "head -c 204800 /dev/zero | tr '\\0' x", 10000);
        EXPECT_EQ(big, std::string(204800, 'x'));
        EXPECT_EQ(Utils::getOutputOfSystemCmd(nullptr, "T", "true", 5000), "");
        EXPECT_TRUE(logger.lines().empty());
    }

    TEST(UtilsFilesCommand, ChildHoldsNoDescriptorAboveTwo)
    {
        // Opened without O_CLOEXEC, so the command would inherit it unless it is closed on the
        // way. It must be above 2, or it would pass for a standard stream.
        const int leaked = open("/dev/null", O_RDONLY);
        ASSERT_GT(leaked, 2);
        const std::string fds = Utils::getOutputOfSystemCmd(nullptr, "T", "ls /proc/$$/fd", 5000);
        close(leaked);
        EXPECT_EQ(fds, "0\n1\n2\n");
    }

    TEST(UtilsFilesCommand, TimeOutEndsTheWholeCommandGroup)
    {
        char pattern[] = "/tmp/utils-cmd-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string pidFile = std::string(pattern) + "/pids";
        // Records the process ids of the shell and of the background sleep, then waits, so that
        // two processes are running when the 1000 ms limit is reached.
        const std::string command = "sleep 30 & echo $$ $! > " + pidFile + "; wait";

        RecordingLogger logger;
        const int64_t start = Utils::getTickMs();
        EXPECT_EQ(Utils::getOutputOfSystemCmd(&logger, "T", command.c_str(), 1000), "");
        EXPECT_LT(Utils::getTickMs() - start, 2000);
        ASSERT_EQ(logger.lines().size(), 1u);
        EXPECT_EQ(logger.lines()[0], "E/T: command '" + command + "' timed out");

        pid_t shell = 0;
        pid_t sleeper = 0;
        std::istringstream(readRaw(pidFile)) >> shell >> sleeper;
        ASSERT_GT(shell, 0);
        ASSERT_GT(sleeper, 0);
        EXPECT_TRUE(ChildProcesses::isGone(shell));
        EXPECT_TRUE(ChildProcesses::isGone(sleeper));
        Utils::recursiveDelete(pattern);
    }

    // Closing standard output early does not end the command: the limit still holds.
    TEST(UtilsFilesCommand, TimeOutHoldsAfterTheCommandClosesItsOutput)
    {
        RecordingLogger logger;
        // After exec the shell no longer writes to the pipe, so the reader can meet end of file at
        // once while the command still has 5 seconds to run.
        const char* command = "echo early; exec >/dev/null 2>&1; sleep 5";
        const int64_t start = Utils::getTickMs();
        // Output received before the time-out is dropped, so "early" does not come back.
        EXPECT_EQ(Utils::getOutputOfSystemCmd(&logger, "T", command, 1000), "");
        EXPECT_LT(Utils::getTickMs() - start, 2500);
        ASSERT_EQ(logger.lines().size(), 1u);
        EXPECT_EQ(logger.lines()[0], std::string("E/T: command '") + command + "' timed out");
    }

    // The commands' groups die with the process whether or not it leads its own group (a daemon
    // started from a shell does); a process that does not lead one spares its parent's group.
    TEST(UtilsFilesCommand, KillAllChildrenEndsTheCommandsAndSparesTheParentGroup)
    {
        for (const bool leadsItsGroup : {false, true})
        {
            SCOPED_TRACE(leadsItsGroup ? "leads its own group" : "in the test runner's group");
            char pattern[] = "/tmp/utils-kill-XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            const std::string pidFile = std::string(pattern) + "/pid";
            const ChildProcesses::EndOnExit endCommand(pidFile);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0)
            {
                // Makes the child the leader of a new group. Otherwise it stays in the runner's
                // group, and killing that whole group would take the runner along.
                if (leadsItsGroup)
                    setpgid(0, 0);
                // exec keeps the shell's process id for sleep, so the id in the file names the
                // process that must be gone later.
                const std::string command = "echo $$ > " + pidFile + "; exec sleep 30";
                std::thread([command] { Utils::getOutputOfSystemCmd(nullptr, "T", command.c_str(), 30000); })
                    .detach();
                // Waits up to 5 seconds for the id to appear, so that the command is already
                // running when the kill comes.
                for (int i = 0; i < 500 && readRaw(pidFile).empty(); ++i)
                    usleep(10 * 1000);
                Utils::killAllChildren();
                // Reached only if killAllChildren returns. The parent expects death by SIGKILL, so
                // this exit status fails the test.
                _exit(3);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            pid_t command = 0;
            std::istringstream(readRaw(pidFile)) >> command;
            ASSERT_GT(command, 0);
            EXPECT_TRUE(ChildProcesses::isGone(command));
            Utils::recursiveDelete(pattern);
        }
    }

    TEST(UtilsFilesMachine, Facts)
    {
        EXPECT_GE(Utils::numberOfCpus(), 1);
        EXPECT_NE(Utils::getMaxOpenFds(), 0);
        int major = -1, minor = -1, patch = -1;
        EXPECT_TRUE(Utils::getOsVersion(&major, &minor, &patch));
        EXPECT_GE(major, 3);
        EXPECT_FALSE(Utils::isDebuggerPresent());
        EXPECT_EQ(Utils::isRunningWithAdministrativePrivileges(), getuid() == 0);
        EXPECT_EQ(Utils::makeProcessInstanceKey("a", "b", "c"), Utils::sha256Hex("a|b|c"));
    }

    TEST_F(UtilsFilesTest, InstanceGuardExcludesOtherProcessesUntilReleased)
    {
        Utils::ProcessInstanceGuard guard;
        ASSERT_EQ(guard.acquire("tavric sem", "x", "y", dir), 0) << guard.lastError();
        EXPECT_TRUE(guard.isHeld());
        // The space becomes an underscore in the file name, while the key is made from the name as
        // given.
        EXPECT_EQ(guard.lockPath(),
                  dir + "/tavric_sem-" + Utils::makeProcessInstanceKey("tavric sem", "x", "y") + ".lock");

        const std::string record = readRaw(guard.lockPath());
        EXPECT_EQ(record.rfind("{\"pid\":" + std::to_string(getpid()) + ",\"ts\":", 0), 0u) << record;
        EXPECT_NE(record.find(",\"app\":\"tavric sem\",\"instanceKey\":\""), std::string::npos) << record;
        struct stat st
        {};
        ASSERT_EQ(stat(guard.lockPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        auto tryInChild = [&] {
            const pid_t child = fork();
            if (child == 0)
            {
                Utils::ProcessInstanceGuard other;
                // Hands acquire's result to the parent as the exit status: 0 for acquired, 1 while
                // another process holds the lock. _exit runs no destructors, so the child's copy
                // of guard is not destroyed.
                _exit(other.acquire("tavric sem", "x", "y", dir));
            }
            int status = 0;
            waitpid(child, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };
        EXPECT_EQ(tryInChild(), 1);
        guard.release();
        EXPECT_FALSE(guard.isHeld());
        EXPECT_EQ(tryInChild(), 0);
    }

    TEST_F(UtilsFilesTest, InstanceGuardRefusesALinkAndUsesAPrivateDefaultDirectory)
    {
        const std::string victim = path("victim");
        writeRaw(victim, "precious");
        const std::string key = "k";
        ASSERT_EQ(symlink(victim.c_str(), path("app-k.lock").c_str()), 0);
        Utils::ProcessInstanceGuard guard;
        // 2 means the lock file could not be opened. The link is not followed, so its target keeps
        // its text.
        EXPECT_EQ(guard.acquireByKey("app", key, dir), 2);
        EXPECT_EQ(guard.lastError(), "unable to open lock file: " + path("app-k.lock"));
        EXPECT_EQ(readRaw(victim), "precious");

        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        // With no directory given, the lock goes into a subdirectory named after the app under
        // XDG_RUNTIME_DIR, created for its owner alone. The link made above lies outside that
        // subdirectory and does not interfere.
        EXPECT_EQ(guard.acquireByKey("app", key, ""), 0) << guard.lastError();
        unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(guard.lockPath(), dir + "/app/app-k.lock");
        struct stat st
        {};
        ASSERT_EQ(stat(path("app").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }

}
