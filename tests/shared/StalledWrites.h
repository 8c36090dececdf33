#pragma once

// Holds the writes to one descriptor as a disk that stops taking data holds a write to a file on
// it. A regular file polls writable whatever its disk does, so only the write itself can show the
// stall. It holds the write, writev and fsync calls of the thread that makes it and of every
// thread that thread starts afterwards (a seccomp filter, which those threads inherit); release()
// lets the held calls, and later ones on that descriptor, fail with ENOSYS. Make it on a thread of
// its own: the filter stays with the thread.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

class StalledWrites
{
public:
    explicit StalledWrites(int fd)
    {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 3, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_writev, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            // The descriptor is the low word of the first argument.
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fd), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        {
            _listener = static_cast<int>(
                syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
        }
    }

    ~StalledWrites() { release(); }

    StalledWrites(const StalledWrites&) = delete;
    StalledWrites& operator=(const StalledWrites&) = delete;

    bool installed() const { return _listener >= 0; }

    // True once a call is held.
    bool waitForHeldWrite(int timeoutMs) const
    {
        pollfd held{_listener, POLLIN, 0};
        return _listener >= 0 && poll(&held, 1, timeoutMs) == 1;
    }

    void release()
    {
        if (_listener >= 0)
        {
            close(_listener);
            _listener = -1;
        }
    }

private:
    int _listener = -1;
};
