#include "tavricsem/SignalNameLock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    // A holder removes the file before it unlocks: a file found replaced after the lock was
    // taken belongs to a newer holder, so the claim starts again, a few times at most.
    constexpr int kAttempts = 5;

    std::string errorText(const std::string& what, int error) { return what + ": " + std::strerror(error); }
} // namespace

SignalNameLock::~SignalNameLock() { release(); }

// "sem." and a name of at most 251 bytes is the semaphore; "lk." keeps the lock within the
// 255-byte limit of a file name beside it.
std::string SignalNameLock::pathFor(const std::string& signalName)
{
    return std::string(kDirectory) + "/lk." + signalName;
}

SignalNameLock::Outcome SignalNameLock::acquire(const std::string& signalName)
{
    release();
    lockPath = pathFor(signalName);
    lastError.clear();
    holder = 0;
    holderProgram.clear();

    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        const int candidate = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (candidate < 0)
        {
            lastError = errorText("cannot open '" + lockPath + "'", errno);
            return Outcome::failed;
        }
        struct stat opened = {};
        if (fstat(candidate, &opened) != 0 || !S_ISREG(opened.st_mode))
        {
            close(candidate);
            lastError = "'" + lockPath + "' is not a regular file";
            return Outcome::failed;
        }
        if (flock(candidate, LOCK_EX | LOCK_NB) != 0)
        {
            const int error = errno;
            if (error != EWOULDBLOCK)
            {
                close(candidate);
                lastError = errorText("cannot lock '" + lockPath + "'", error);
                return Outcome::failed;
            }
            readHolder(candidate);
            close(candidate);
            return Outcome::busy;
        }
        struct stat current = {};
        if (stat(lockPath.c_str(), &current) != 0 || current.st_dev != opened.st_dev || current.st_ino != opened.st_ino)
        {
            close(candidate);
            continue;
        }
        const std::string record = std::to_string(getpid()) + "\n";
        if (ftruncate(candidate, 0) == 0)
        {
            // The process id only informs a second service; the lock is what counts.
            const ssize_t ignored = pwrite(candidate, record.data(), record.size(), 0);
            (void)ignored;
        }
        fd = candidate;
        return Outcome::held;
    }
    lastError = "'" + lockPath + "' keeps being replaced";
    return Outcome::failed;
}

void SignalNameLock::release()
{
    if (fd < 0)
        return;
    unlink(lockPath.c_str());
    close(fd);
    fd = -1;
}

void SignalNameLock::readHolder(int lockedFd)
{
    char text[32] = {};
    if (pread(lockedFd, text, sizeof(text) - 1, 0) <= 0)
        return;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end == text || pid <= 0)
        return;
    holder = pid;
    const int comm = open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (comm < 0)
        return;
    char name[64] = {};
    const ssize_t got = read(comm, name, sizeof(name) - 1);
    close(comm);
    if (got > 0)
        holderProgram.assign(name, strnlen(name, static_cast<size_t>(got)));
    while (!holderProgram.empty() && holderProgram.back() == '\n')
        holderProgram.pop_back();
}
