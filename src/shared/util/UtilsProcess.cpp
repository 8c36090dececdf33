/*
 * Reports facts about the process and its host, and keeps two instances with the same key from
 * running together. The instance guard hashes its parts into a key, builds a lock file path from
 * it and takes an exclusive flock on that file. The lock lives as long as the open descriptor, so
 * a successful acquire keeps it until release or the destructor. Acquiring again gives up the
 * earlier lock first.
 */
#include "shared/util/UtilsFiles.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "shared/util/Utils.h"

namespace Utils
{

    namespace
    {

        // Dots and slashes become '_' too, so the text can't step out of its directory: "my
        // app/1.2" gives "my_app_1_2". Different texts can give the same result, such as "a b" and
        // "a_b".
        std::string safeFileNamePart(const std::string& text)
        {
            std::string safe = text;
            for (char& c : safe)
            {
                const bool keep =
                    (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
                if (!keep)
                    c = '_';
            }
            return safe;
        }

        // A directory only this user can reach, so nobody can plant a link in place of the lock file.
        bool makePrivateDirectory(const std::string& directory)
        {
            if (!makePath(directory.c_str(), 0700))
                return false;
            struct stat st
            {};
            // An existing directory may have another owner or a wider mode, so both are checked:
            // 0750 & 0077 leaves 050 and is refused. lstat sees a symbolic link as itself, which
            // fails S_ISDIR.
            return lstat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                   (st.st_mode & 0077) == 0;
        }

    }

    bool isRunningWithAdministrativePrivileges() { return getuid() == 0; }

    bool isRunningInXcodeDebugger() { return !copyEnvVar("TERM", nullptr, 0); }

    bool isDebuggerPresent() { return false; }

    int numberOfCpus()
    {
        const long count = sysconf(_SC_NPROCESSORS_ONLN);
        return count > 0 ? static_cast<int>(count) : -1;
    }

    // The soft limit; -1 means unlimited and 1 that it could not be read, so test for -1 before
    // comparing.
    int getMaxOpenFds()
    {
        struct rlimit limit
        {};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 1;
        if (limit.rlim_cur == RLIM_INFINITY)
            return -1;
        return static_cast<int>(static_cast<uint32_t>(limit.rlim_cur));
    }

    // Reads the kernel release: "6.8.0-45-generic" gives 6, 8, 0. Two numbers are enough, and
    // patch then stays 0. On failure all three are 0, and null outputs are skipped.
    bool getOsVersion(int* major, int* minor, int* patch)
    {
        int parts[3] = {0, 0, 0};
        struct utsname names
        {};
        const bool ok = uname(&names) == 0 && sscanf(names.release, "%d.%d.%d", &parts[0], &parts[1], &parts[2]) >= 2;
        if (!ok)
            parts[0] = parts[1] = parts[2] = 0;
        if (major != nullptr)
            *major = parts[0];
        if (minor != nullptr)
            *minor = parts[1];
        if (patch != nullptr)
            *patch = parts[2];
        return ok;
    }

    std::string makeProcessInstanceKey(const std::string& a, const std::string& b, const std::string& c)
    {
        return sha256Hex(a + "|" + b + "|" + c);
    }

    ProcessInstanceGuard::~ProcessInstanceGuard() { release(); }

    int ProcessInstanceGuard::acquire(const std::string& appName, const std::string& a, const std::string& b,
                                      const std::string& lockDirectory)
    {
        return acquireByKey(appName, makeProcessInstanceKey(appName, a, b), lockDirectory);
    }

    // Returns 0 with the lock held, 1 when flock is refused, 2 with _lastError set when the
    // directory or file can't be used.
    int ProcessInstanceGuard::acquireByKey(const std::string& appName, const std::string& instanceKey,
                                           const std::string& lockDirectory)
    {
        // flock belongs to the open file, so a second open of the same path would be refused by
        // our own lock.
        release();
        _instanceKey = instanceKey;
        _lastError.clear();

        std::string directory = lockDirectory;
        bool directoryOk;
        if (directory.empty())
        {
            char runtime[1024] = {};
            copyEnvVar("XDG_RUNTIME_DIR", runtime, sizeof(runtime));
            directory = std::string(runtime[0] != '\0' ? runtime : "/run") + "/" + safeFileNamePart(appName);
            directoryOk = makePrivateDirectory(directory);
        }
        else
        {
            directoryOk = makePath(directory.c_str(), 0700);
        }
        if (!directoryOk)
        {
            _lastError = "unable to create lock directory: " + directory;
            return 2;
        }

        _lockPath = directory + "/" + safeFileNamePart(appName) + "-" + safeFileNamePart(instanceKey) + ".lock";
        // O_CLOEXEC keeps an exec'd child from inheriting the descriptor and with it the lock. A
        // file left by an earlier run is simply reused.
        const int fd = open(_lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat st
        {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        {
            if (fd >= 0)
                close(fd);
            _lastError = "unable to open lock file: " + _lockPath;
            return 2;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            close(fd);
            return 1;
        }

        nlohmann::ordered_json record;
        record["pid"] = getProcessId();
        record["ts"] = getWallclockMs();
        record["app"] = appName;
        record["instanceKey"] = instanceKey;
        // Without the replace handler, invalid UTF-8 in a name would make dump throw and leave fd
        // open.
        const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        // Truncating only after the lock is won keeps a refused instance from wiping the holder's
        // record.
        if (ftruncate(fd, 0) == 0)
        {
            // The record only informs a reader; the lock is what counts.
            ssize_t ignored = pwrite(fd, line.data(), line.size(), 0);
            (void)ignored;
        }
        _fd = fd;
        _held = true;
        return 0;
    }

    void ProcessInstanceGuard::release()
    {
        if (!_held)
            return;
        // Unlocking explicitly frees the lock even if a forked child still shares the open file.
        // The file itself stays on disk.
        flock(static_cast<int>(_fd), LOCK_UN);
        close(static_cast<int>(_fd));
        _fd = -1;
        _held = false;
    }

}
