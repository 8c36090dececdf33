#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class ILogger;
struct stat;

// Files, directories, processes and the machine. Failures come back through the result; only
// ensureDirectoryIsAvailable and getOutputOfSystemCmd log.
namespace Utils
{

    // Advisory whole-file flock locks; any other value takes no lock.
    enum FileLockMode_t : int
    {
        flmNone = 0,
        flmShared = 1,
        flmExclusive = 2
    };

    // Paths: "/" and "\\" both separate.
    std::string getFullFileName(const std::string& path);
    std::string getFileBaseName(const std::string& path);
    std::string getFileExtension(const std::string& path);
    std::string getFileParentDirName(const std::string& path);
    std::string getSystemAppStorageDirectory(const char* name);
    // TMP, TEMP, TMPDIR, USERPROFILE or "/tmp", without trailing separators ("" means the root).
    std::string getTempDirectory();
    std::string makeTempFile(const char* directory, const char* prefix, const char* third);
    bool makePath(const char* path, int mode);
    // Rewrites `directory` to the one actually used: "$NAME" takes the variable plus subPath, and
    // an empty or unusable directory falls back to the temporary directory plus subPath.
    void ensureDirectoryIsAvailable(std::string& directory, const char* subPath);

    // Whole-file reading and writing, each under an exclusive lock that it waits for.
    std::string readTextFile(const char* path);
    // The file is emptied only once the lock is held, so locked readers never see it half-written.
    bool writeTextFile(const char* path, const char* text);
    // The whole of a regular file of at most maxBytes. It is opened without blocking, so a FIFO or
    // device that outside input names never hangs the caller; anything else gives false.
    bool readRegularFile(const char* path, size_t maxBytes, std::string& out);
    // The same, with `path` taken relative to the open `directory` (AT_FDCWD for none) and
    // `openFlags` added to the open (O_NOFOLLOW, say).
    bool readRegularFileAt(int directory, const char* path, int openFlags, size_t maxBytes, std::string& out);
    // Why a file of this mode cannot be read as a regular file, in words ("is a directory", "is not
    // a regular file"); empty for a regular file.
    std::string whyNotRegularFile(unsigned int mode);
    // Opens `path` for reading without blocking on what it names (a FIFO without a writer, a
    // device) and keeps it only when the opened file is regular; `opened` is its fstat. -1 with
    // `why` in words otherwise.
    int openRegularFile(const char* path, struct stat& opened, std::string& why);
    // The whole of a regular file of at most maxBytes, opened as openRegularFile does, under a
    // shared flock taken within lockWaitMs; false with `why` in words ("is locked by another
    // process", "is 5000 bytes, more than the 4096 it may have", the error's text) when it cannot
    // be read. A larger file is refused before it is read.
    bool readRegularFileLocked(const char* path, uint64_t lockWaitMs, size_t maxBytes, std::string& out,
                               std::string& why);
    FILE* fileOpen(const char* path, const char* mode, FileLockMode_t lock);
    void fileClose(FILE* file);
    bool fileLock(FILE* file, FileLockMode_t lock);
    void fileUnlock(FILE* file);
    void deleteFile(const char* path);
    void deleteDir(const char* path);

    // Entry names as the system lists them, "." and ".." included; links count as their targets.
    std::vector<std::string> getDirectorySubdirectories(const char* path);
    // extensions: null-terminated list of texts without the dot, or null for every regular file.
    std::vector<std::string> getDirectoryFiles(const char* path, const char** extensions);
    bool isDirectoryEmpty(const char* path);
    // Removes a tree without following links out of it; the number of entries removed, itself included.
    int recursiveDelete(const char* path);

    // Runs `/bin/sh -c command` through a CommandRunner of its own and returns its standard
    // output, whatever its exit status. On time-out, a pipe failure or more than 16 MiB of output
    // the group is ended, the failure logged and the result is "".
    std::string getOutputOfSystemCmd(ILogger* logger, const char* tag, const char* command, uint64_t timeoutMs);
    // SIGKILL for the running commands' groups, then for the caller's process group when it leads
    // one, otherwise for the process itself, so a parent shell or test runner survives.
    void killAllChildren();
    bool isRunningWithAdministrativePrivileges();
    bool isRunningInXcodeDebugger();
    bool isDebuggerPresent();
    int numberOfCpus();
    int getMaxOpenFds();
    // From the kernel release, e.g. "6.1.0-18-amd64" gives 6, 1, 0.
    bool getOsVersion(int* major, int* minor, int* patch);

    std::string makeProcessInstanceKey(const std::string& a, const std::string& b, const std::string& c);

    // A single-instance lock file. The default directory is private to the user
    // ($XDG_RUNTIME_DIR/<app> or /run/<app>, mode 0700); the lock file is 0600 and never a link.
    class ProcessInstanceGuard
    {
    public:
        ProcessInstanceGuard() = default;
        ~ProcessInstanceGuard();
        ProcessInstanceGuard(const ProcessInstanceGuard&) = delete;
        ProcessInstanceGuard& operator=(const ProcessInstanceGuard&) = delete;

        // 0 held, 1 another process holds it, 2 error (see lastError).
        int acquire(const std::string& appName, const std::string& a, const std::string& b,
                    const std::string& lockDirectory);
        int acquireByKey(const std::string& appName, const std::string& instanceKey, const std::string& lockDirectory);
        void release();

        bool isHeld() const { return _held; }
        std::string lockPath() const { return _lockPath; }
        std::string instanceKey() const { return _instanceKey; }
        std::string lastError() const { return _lastError; }

    private:
        bool _held = false;
        std::string _lockPath;
        std::string _instanceKey;
        std::string _lastError;
        int64_t _fd = -1;
    };

}
