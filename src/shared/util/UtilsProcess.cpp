#include "shared/util/UtilsFiles.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "shared/base/Logger.h"
#include "shared/util/Utils.h"

extern char** environ;

namespace Utils
{

    namespace
    {

        constexpr int kPollSliceMs = 1000;
        constexpr uint64_t kExitPollMs = 10;
        constexpr size_t kReadChunk = 8191;
        constexpr int kTermGraceMs = 500;

        // Process groups of the commands now running, so killAllChildren can reach them when this
        // process does not lead its own group.
        std::mutex g_commandGroupsLock;
        std::set<pid_t> g_commandGroups;

        class CommandGroupRegistration
        {
        public:
            explicit CommandGroupRegistration(pid_t group) : _group(group)
            {
                std::lock_guard<std::mutex> lock(g_commandGroupsLock);
                g_commandGroups.insert(_group);
            }
            ~CommandGroupRegistration()
            {
                std::lock_guard<std::mutex> lock(g_commandGroupsLock);
                g_commandGroups.erase(_group);
            }
            CommandGroupRegistration(const CommandGroupRegistration&) = delete;
            CommandGroupRegistration& operator=(const CommandGroupRegistration&) = delete;

        private:
            pid_t _group;
        };

        pid_t spawnShell(const char* command, int stdoutFd, int* error)
        {
            posix_spawn_file_actions_t actions;
            posix_spawnattr_t attributes;
            posix_spawn_file_actions_init(&actions);
            posix_spawnattr_init(&attributes);
            posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
            // The command must not inherit the service's sockets and files.
            posix_spawn_file_actions_addclosefrom_np(&actions, 3);
            posix_spawnattr_setpgroup(&attributes, 0);
            sigset_t defaults;
            sigemptyset(&defaults);
            sigaddset(&defaults, SIGPIPE);
            posix_spawnattr_setsigdefault(&attributes, &defaults);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

            char shell[] = "/bin/sh";
            char dashC[] = "-c";
            char* argv[] = {shell, dashC, const_cast<char*>(command), nullptr};
            pid_t pid = -1;
            *error = posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
            posix_spawnattr_destroy(&attributes);
            posix_spawn_file_actions_destroy(&actions);
            return *error == 0 ? pid : -1;
        }

        bool hasExited(pid_t pid)
        {
            siginfo_t info{};
            // WNOWAIT leaves the zombie, so the group id cannot be reused before the final kill.
            return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
        }

        void reap(pid_t pid)
        {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
            {}
        }

        void endGroup(pid_t group)
        {
            kill(-group, SIGTERM);
            const int64_t deadline = getTickMs() + kTermGraceMs;
            while (!hasExited(group) && getTickMs() < deadline)
                usleep(10 * 1000);
            kill(-group, SIGKILL);
            reap(group);
        }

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
            return lstat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                   (st.st_mode & 0077) == 0;
        }

    }

    std::string getOutputOfSystemCmd(ILogger* logger, const char* tag, const char* command, uint64_t timeoutMs)
    {
        const int64_t start = getTickMs();
        const char* shownCommand = command != nullptr ? command : "";
        int fds[2];
        int error = 0;
        pid_t pid = -1;
        if (pipe2(fds, O_CLOEXEC) != 0)
        {
            error = errno;
        }
        else
        {
            fcntl(fds[0], F_SETFL, O_NONBLOCK);
            pid = spawnShell(shownCommand, fds[1], &error);
            close(fds[1]);
            if (pid < 0)
                close(fds[0]);
        }
        if (pid < 0)
        {
            if (logger != nullptr)
                logger->e(tag, "popen() failed with error %d for '%s'", error, shownCommand);
            return {};
        }
        CommandGroupRegistration registration(pid);

        std::string output;
        const char* failure = nullptr;
        char chunk[kReadChunk];
        while (failure == nullptr)
        {
            const uint64_t elapsed = static_cast<uint64_t>(getTickMs() - start);
            const uint64_t remaining = elapsed < timeoutMs ? timeoutMs - elapsed : 0;
            struct pollfd pfd = {fds[0], POLLIN | POLLPRI, 0};
            const int ready = poll(&pfd, 1, static_cast<int>(std::min<uint64_t>(remaining, kPollSliceMs)));
            if (static_cast<uint64_t>(getTickMs() - start) >= timeoutMs)
                failure = "command '%s' timed out";
            else if (ready < 0 && errno != EINTR)
                failure = "select() failed on pipe for command '%s'";
            else if (ready != 1)
                continue;
            else if ((pfd.revents & (POLLERR | POLLPRI | POLLNVAL)) != 0)
                failure = "pipe exception for command '%s'";
            else
            {
                const ssize_t got = read(fds[0], chunk, sizeof(chunk));
                if (got > 0)
                    output.append(chunk, static_cast<size_t>(got));
                else if (got == 0)
                    break;
                else if (errno != EINTR && errno != EAGAIN)
                    failure = "pipe exception for command '%s'";
            }
        }
        close(fds[0]);
        // The output can end long before the command does (it may close its standard output):
        // the limit bounds the whole run.
        while (failure == nullptr && !hasExited(pid))
        {
            const uint64_t elapsed = static_cast<uint64_t>(getTickMs() - start);
            if (elapsed >= timeoutMs)
                failure = "command '%s' timed out";
            else
                usleep(static_cast<useconds_t>(std::min<uint64_t>(timeoutMs - elapsed, kExitPollMs) * 1000));
        }
        if (failure == nullptr)
        {
            reap(pid);
            return output;
        }
        endGroup(pid);
        if (logger != nullptr)
        {
            char line[64 + 4096];
            snprintf(line, sizeof(line), failure, shownCommand);
            logger->e(tag, "%s", line);
        }
        return {};
    }

    void killAllChildren()
    {
        if (getpgrp() == getpid())
        {
            kill(0, SIGKILL);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(g_commandGroupsLock);
            for (pid_t group : g_commandGroups)
                kill(-group, SIGKILL);
        }
        kill(getpid(), SIGKILL);
    }

    bool isRunningWithAdministrativePrivileges() { return getuid() == 0; }

    bool isRunningInXcodeDebugger() { return !copyEnvVar("TERM", nullptr, 0); }

    bool isDebuggerPresent() { return false; }

    int numberOfCpus()
    {
        const long count = sysconf(_SC_NPROCESSORS_ONLN);
        return count > 0 ? static_cast<int>(count) : -1;
    }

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

    int ProcessInstanceGuard::acquireByKey(const std::string& appName, const std::string& instanceKey,
                                           const std::string& lockDirectory)
    {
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
        const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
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
        flock(static_cast<int>(_fd), LOCK_UN);
        close(static_cast<int>(_fd));
        _fd = -1;
        _held = false;
    }

}
