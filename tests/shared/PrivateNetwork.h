#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// Moves the calling process into a network namespace of its own: as root directly, otherwise
// inside a user namespace of its own (as `unshare -rn` does). Returns "" or why it failed.
inline std::string enterPrivateNetworkNamespace()
{
    if (unshare(CLONE_NEWNET) == 0)
        return "";
    const int asRoot = errno;
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return std::string("cannot make a network namespace: ") + std::strerror(asRoot) +
               ", in a user namespace: " + std::strerror(errno);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return "";
}

// Runs `body` in a forked child inside a network namespace of its own, so nothing it sends
// can leave this machine. The namespace has `lo` up with multicast routed to it; `setup`
// (shell commands) can add more, e.g. veth pairs. `body` returns "" on success or a
// description of what failed. The result is that text; a namespace that cannot be made is a
// failure too, never a reason to run on the machine's own interfaces.
inline std::string runInPrivateNetwork(const std::string& setup, const std::function<std::string()>& body)
{
    // Close-on-exec: a process the body starts must not hold the channel open after the child is gone.
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0)
        return "pipe failed";
    const pid_t child = fork();
    if (child < 0)
        return "fork failed";
    if (child == 0)
    {
        close(channel[0]);
        std::string outcome = enterPrivateNetworkNamespace();
        if (outcome.empty())
        {
            const std::string commands = "ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo" +
                                         (setup.empty() ? std::string() : " && " + setup);
            outcome = system(commands.c_str()) == 0 ? body() : "network set-up failed";
        }
        if (write(channel[1], outcome.data(), outcome.size()) < 0)
            _exit(2);
        _exit(0);
    }
    close(channel[1]);
    std::string outcome;
    char chunk[4096];
    ssize_t got;
    while ((got = read(channel[0], chunk, sizeof(chunk))) > 0)
        outcome.append(chunk, static_cast<size_t>(got));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status))
        return "child ended by signal " + std::to_string(WTERMSIG(status)) + ": " + outcome;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed: " + outcome;
    return outcome;
}

// Gives the calling process a mount namespace of its own in which the file `path` (of /etc) holds
// `content`, so name lookups depend on nothing of this machine's set-up. Meant for a body of
// runInPrivateNetwork, whose child may make namespaces. Returns "" or why it failed.
inline std::string usePrivateEtcFile(const char* path, const std::string& content)
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("cannot make a mount namespace: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    char file[] = "/tmp/tavric-etc-XXXXXX";
    const int fd = mkstemp(file);
    if (fd < 0)
        return std::string("cannot make a file for ") + path + ": " + std::strerror(errno);
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    const bool bound = written && mount(file, path, nullptr, MS_BIND, nullptr) == 0;
    const int error = errno;
    // The bind mount keeps the file for as long as the namespace lives.
    unlink(file);
    if (!bound)
        return std::string("cannot put a private ") + path + " in place: " + std::strerror(error);
    return "";
}

inline std::string usePrivateHostsFile(const std::string& hosts) { return usePrivateEtcFile("/etc/hosts", hosts); }

#define RUN_IN_PRIVATE_NETWORK(setup, body) EXPECT_EQ(runInPrivateNetwork(setup, body), "")
