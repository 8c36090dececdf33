#pragma once

// A small file system of the test's own: a tmpfs of a few pages on a directory of its own, mounted
// in a mount namespace that only the calling thread and the threads it starts afterwards see, so
// the machine's mounts stay as they are. It can be filled to the last page (writes then fail
// with ENOSPC), made read-only (EROFS) and writable again. Make it before whatever must meet it
// starts its threads; going, it unmounts and takes the thread back to the namespace it came from.
// Mounting needs CAP_SYS_ADMIN: without it mount() says why, and the test skips.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "shared/TestFiles.h"

class SmallDisk
{
public:
    static constexpr size_t kBytes = 256 * 1024;

    SmallDisk() = default;
    ~SmallDisk()
    {
        if (_mounted)
            umount2(_path.c_str(), MNT_DETACH);
        if (_previous >= 0)
        {
            setns(_previous, CLONE_NEWNS);
            close(_previous);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // "" once mounted, else why not.
    std::string mount()
    {
        if (mkdir(_path.c_str(), 0700) != 0)
            return std::string("cannot make the mount point: ") + std::strerror(errno);
        _previous = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (_previous < 0)
            return std::string("cannot hold the mount namespace: ") + std::strerror(errno);
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("cannot make a mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        const std::string options = "size=" + std::to_string(kBytes) + ",mode=0700";
        if (::mount("tavric-test", _path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0)
            return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        _mounted = true;
        return "";
    }

    const std::string& path() const { return _path; }

    // Takes every page left; true once a write met ENOSPC.
    bool fill()
    {
        const int fd = open((_path + "/.filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const std::vector<char> page(4096, 'x');
        bool full = false;
        for (size_t i = 0; i < 2 * kBytes / page.size() && !full; ++i)
            full = write(fd, page.data(), page.size()) < 0 && errno == ENOSPC;
        // A page's tail may still take a few bytes.
        for (size_t i = 0; i < page.size() && full; ++i)
            if (write(fd, page.data(), 1) < 0)
                break;
        close(fd);
        return full;
    }
    void makeRoom() { unlink((_path + "/.filler").c_str()); }

    bool setReadOnly(bool readOnly)
    {
        const unsigned long flags = MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV | MS_NOEXEC | (readOnly ? MS_RDONLY : 0);
        return ::mount(nullptr, _path.c_str(), nullptr, flags, nullptr) == 0;
    }

private:
    TestFiles::TempDir _dir{"small-disk"};
    const std::string _path = _dir.file("mounted");
    int _previous = -1;
    bool _mounted = false;
};
