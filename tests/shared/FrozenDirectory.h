#pragma once

// A directory that behaves as if its file system were frozen (fsfreeze): while frozen, every call
// that would change something below it (an open that may write or create, mkdir, rename, unlink,
// rmdir, truncate) waits until the thaw, as on a frozen disk; reads go on. A seccomp filter hands
// those calls to a supervising thread, which holds the ones below the directory and lets every
// other call go on at once.
//
// The filter binds the thread that installs it and the threads that thread starts afterwards, never
// those already running, and it stays for the rest of the process: call install() on the test's
// own thread before making what must meet the stall. A kernel or sandbox that refuses seccomp's
// user notification makes install() say why, and the test skips.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FrozenDirectory
{
public:
    // Once per process; empty when the filter is in place, else why it is not.
    static std::string install() { return supervisor().installOnCallingThread(); }

    explicit FrozenDirectory(std::string root) : _root(std::move(root)) {}
    ~FrozenDirectory() { thaw(); }
    FrozenDirectory(const FrozenDirectory&) = delete;
    FrozenDirectory& operator=(const FrozenDirectory&) = delete;

    void freeze() { supervisor().freeze(_root); }
    // The calls held go on.
    void thaw() { supervisor().thaw(); }
    // Calls waiting for the thaw now.
    size_t heldCalls() { return supervisor().heldCalls(); }

private:
    class Supervisor
    {
    public:
        std::string installOnCallingThread()
        {
            std::lock_guard<std::mutex> guard(_lock);
            if (_installed)
            {
                return _failure;
            }
            _installed = true;
            _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (_wake < 0)
            {
                return _failure = std::string("eventfd: ") + std::strerror(errno);
            }
            std::vector<sock_filter> program = filter();
            sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            {
                return _failure = std::string("no_new_privs: ") + std::strerror(errno);
            }
            // Started first, so that the filter does not bind the thread that answers it.
            std::thread thread([this] { run(); });
            const long listener =
                syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
            if (listener < 0)
            {
                _failure = std::string("seccomp user notification: ") + std::strerror(errno);
                _listener = -1;
            }
            else
            {
                _listener = static_cast<int>(listener);
            }
            _listenerKnown = true;
            thread.detach();
            wake();
            return _failure;
        }

        void freeze(const std::string& root)
        {
            std::lock_guard<std::mutex> guard(_lock);
            _root = root;
            _frozen = true;
        }

        void thaw()
        {
            {
                std::lock_guard<std::mutex> guard(_lock);
                _frozen = false;
            }
            wake();
        }

        size_t heldCalls()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _held.size();
        }

    private:
        static constexpr uint32_t kChangingOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

        static uint32_t argOffset(int index)
        {
            return static_cast<uint32_t>(offsetof(seccomp_data, args) + sizeof(uint64_t) * index);
        }

        // Calls that change the file system by path go to the supervisor; an open only when its
        // flags may write or create.
        static std::vector<sock_filter> filter()
        {
            const std::vector<int> byPath = {__NR_creat,    __NR_mkdir,  __NR_mkdirat,  __NR_rmdir,     __NR_unlink,
                                             __NR_unlinkat, __NR_rename, __NR_renameat, __NR_renameat2, __NR_truncate};
            std::vector<sock_filter> p;
            p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
            p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
            // Filled in once the two last instructions' places are known.
            std::vector<std::pair<size_t, bool>> toNotify;
            std::vector<size_t> toAllowOnFalse;
            for (const auto& [nr, flagsArg] : {std::pair{__NR_openat, 2}, std::pair{__NR_open, 1}})
            {
                p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
                p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 2));
                p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argOffset(flagsArg)));
                toNotify.push_back({p.size(), true});
                p.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kChangingOpenFlags, 0, 0));
            }
            p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
            for (int nr : byPath)
            {
                toNotify.push_back({p.size(), false});
                p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 0));
            }
            const size_t allow = p.size();
            p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
            const size_t notify = p.size();
            p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
            for (const auto& [at, isOpenFlags] : toNotify)
            {
                p[at].jt = static_cast<uint8_t>(notify - at - 1);
                // An open whose flags only read is let through; other calls try the next number.
                p[at].jf = isOpenFlags ? static_cast<uint8_t>(allow - at - 1) : 0;
            }
            return p;
        }

        // The paths the call names (absolute ones only; the engine names no other).
        static std::vector<uint64_t> pathArguments(const seccomp_data& call)
        {
            switch (call.nr)
            {
            case __NR_openat:
            case __NR_mkdirat:
            case __NR_unlinkat: return {call.args[1]};
            case __NR_renameat:
            case __NR_renameat2: return {call.args[1], call.args[3]};
            case __NR_rename: return {call.args[0], call.args[1]};
            default: return {call.args[0]};
            }
        }

        // Reads page by page, since the text may end just before an unmapped one.
        static std::string readText(int memory, uint64_t address)
        {
            std::string text;
            constexpr uint64_t kPage = 4096;
            while (text.size() < kPage)
            {
                char chunk[kPage];
                const size_t wanted = kPage - address % kPage;
                const ssize_t got = pread(memory, chunk, wanted, static_cast<off_t>(address));
                if (got <= 0)
                {
                    break;
                }
                const size_t length = strnlen(chunk, static_cast<size_t>(got));
                text.append(chunk, length);
                if (length < static_cast<size_t>(got))
                {
                    break;
                }
                address += static_cast<uint64_t>(got);
            }
            return text;
        }

        bool isBelowFrozenRoot(const seccomp_notif& call)
        {
            std::string root;
            {
                std::lock_guard<std::mutex> guard(_lock);
                if (!_frozen)
                {
                    return false;
                }
                root = _root;
            }
            const std::string memoryPath = "/proc/" + std::to_string(call.pid) + "/mem";
            const int memory = open(memoryPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (memory < 0)
            {
                return false;
            }
            bool below = false;
            for (uint64_t address : pathArguments(call.data))
            {
                const std::string path = readText(memory, address);
                below = below || (path.compare(0, root.size(), root) == 0 &&
                                  (path.size() == root.size() || path[root.size()] == '/'));
            }
            close(memory);
            return below;
        }

        void respond(uint64_t id)
        {
            std::vector<char> buffer(_sizes.seccomp_notif_resp, 0);
            auto* response = reinterpret_cast<seccomp_notif_resp*>(buffer.data());
            response->id = id;
            response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            // Fails only for a caller that has gone meanwhile.
            ioctl(_listener, SECCOMP_IOCTL_NOTIF_SEND, response);
        }

        void wake()
        {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t wrote = write(_wake, &one, sizeof(one));
        }

        void releaseIfThawed()
        {
            std::vector<uint64_t> released;
            {
                std::lock_guard<std::mutex> guard(_lock);
                if (!_frozen)
                {
                    released.swap(_held);
                }
            }
            for (uint64_t id : released)
            {
                respond(id);
            }
        }

        void run()
        {
            for (;;)
            {
                {
                    std::lock_guard<std::mutex> guard(_lock);
                    if (_listenerKnown)
                    {
                        break;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (_listener < 0 || syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &_sizes) != 0)
            {
                return;
            }
            std::vector<char> request(_sizes.seccomp_notif);
            for (;;)
            {
                pollfd waits[2] = {{_listener, POLLIN, 0}, {_wake, POLLIN, 0}};
                if (poll(waits, 2, -1) <= 0)
                {
                    continue;
                }
                if (waits[1].revents & POLLIN)
                {
                    uint64_t count = 0;
                    [[maybe_unused]] const ssize_t got = read(_wake, &count, sizeof(count));
                    releaseIfThawed();
                }
                if (!(waits[0].revents & POLLIN))
                {
                    continue;
                }
                std::fill(request.begin(), request.end(), 0);
                auto* call = reinterpret_cast<seccomp_notif*>(request.data());
                if (ioctl(_listener, SECCOMP_IOCTL_NOTIF_RECV, call) != 0)
                {
                    continue;
                }
                if (isBelowFrozenRoot(*call))
                {
                    std::lock_guard<std::mutex> guard(_lock);
                    if (_frozen)
                    {
                        _held.push_back(call->id);
                        continue;
                    }
                }
                respond(call->id);
            }
        }

        std::mutex _lock;
        bool _installed = false;
        bool _listenerKnown = false;
        std::string _failure;
        int _listener = -1;
        int _wake = -1;
        seccomp_notif_sizes _sizes{};
        std::string _root;
        bool _frozen = false;
        std::vector<uint64_t> _held;
    };

    // Lives as long as the process, as the filter does: a call it no longer answered would fail.
    static Supervisor& supervisor()
    {
        static Supervisor* const instance = new Supervisor();
        return *instance;
    }

    const std::string _root;
};
