/*
 * Spawns a shell command and gathers its standard output until the command ends, a limit is
 * reached or a stop arrives. run() loops around poll() on the stop eventfd and one other
 * descriptor: the output pipe while it is open, the pidfd afterwards. The loop only observes an
 * exit; the process is collected after it, by reap() for a normal end or by endGroup() for a run
 * that was cut short. A process-wide set of running groups, behind its own mutex, lets
 * killAllChildren() reach the commands of every runner.
 */
#include "shared/util/CommandRunner.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"
#include "shared/util/UtilsFiles.h"

extern char** environ;

namespace
{
    // Bounds how late an exit is noticed when there is no pidfd to sleep on.
    constexpr uint64_t kExitPollMs = 10;
    // The buffer of this size sits on the stack of the thread that calls run().
    constexpr size_t kReadChunk = 65536;
    // What getOutputOfSystemCmd keeps of a command's output.
    constexpr size_t kMaxSystemCmdOutputBytes = 16u * 1024 * 1024;

    // Process groups of the commands now running, so killAllChildren can reach them when this
    // process does not lead its own group.
    std::mutex g_commandGroupsLock;
    // A group's id is the pid of its shell, see spawnShell().
    std::set<pid_t> g_commandGroups;

    // Keeps a group listed for the lifetime of the object, so each return path of run() takes it
    // off the list again.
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
        // A copy would take the group off the list while the command still runs.
        CommandGroupRegistration(const CommandGroupRegistration&) = delete;
        CommandGroupRegistration& operator=(const CommandGroupRegistration&) = delete;

    private:
        pid_t _group;
    };

    // Owns one descriptor and closes it at the end of its scope; a negative value means none.
    class Descriptor
    {
    public:
        explicit Descriptor(int fd = -1) : _fd(fd) {}
        ~Descriptor() { reset(); }
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;

        int get() const { return _fd; }
        // Without an argument this closes early, which run() uses both to give up its write end
        // and to mark the output as ended.
        void reset(int fd = -1)
        {
            if (_fd >= 0)
                close(_fd);
            _fd = fd;
        }

    private:
        int _fd;
    };

    // Returns the pid, or -1 with the reason in `error`: posix_spawn returns its error code
    // instead of setting errno.
    pid_t spawnShell(const char* command, int stdoutFd, int* error)
    {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        // Nothing of the process's own input: a console's lines are not the command's to take.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The actions run in the order they are added, so this copy has to come before the closing
        // of everything from 3 up, which takes stdoutFd with it. The copy made by dup2 does not
        // carry the close-on-exec flag.
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
        // The command must not inherit the process's sockets and files.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // Group 0 means a new group whose id is the child's own pid, so kill(-pid) reaches the
        // shell and whatever it started that stayed in the group.
        posix_spawnattr_setpgroup(&attributes, 0);
        // An ignored signal stays ignored across exec. With SIGPIPE back at its default, the
        // writer in a pipeline such as `yes | head -1` ends once its reader is gone.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // The group and the signal set above count only with their flags set here.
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

    // With WNOHANG waitid also returns 0 while the child still runs; si_pid then stays 0 from the
    // initializer, so it has to be compared as well.
    bool hasExited(pid_t pid)
    {
        siginfo_t info{};
        // WNOWAIT leaves the zombie, so the group id cannot be reused before the final kill.
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }

    // poll() takes an int, so a longer wait is cut to INT_MAX; the callers loop and work out the
    // rest again.
    int pollMs(uint64_t ms) { return static_cast<int>(std::min<uint64_t>(ms, INT_MAX)); }

    // Whether the command's first process ended before `deadline`. Sleeps on its pidfd when the
    // system gives one, in short steps otherwise.
    bool waitForExit(pid_t pid, int pidFd, int64_t deadline)
    {
        for (;;)
        {
            // Looked at before the clock, so a process that has already ended counts as ended even
            // when the deadline is past.
            if (hasExited(pid))
                return true;
            const int64_t now = Utils::getTickMs();
            if (now >= deadline)
                return false;
            const uint64_t left = static_cast<uint64_t>(deadline - now);
            // Without a pidfd poll() gets a count of 0 and is just a sleep of at most kExitPollMs.
            struct pollfd exitFd = {pidFd, POLLIN, 0};
            poll(&exitFd, pidFd >= 0 ? 1 : 0, pollMs(pidFd >= 0 ? left : std::min(left, kExitPollMs)));
        }
    }

    // The status waitpid gives, or -1 when the process could not be collected.
    int reap(pid_t pid)
    {
        int status = 0;
        // Only a signal's interruption is retried. A real wait status is never negative, so -1
        // stays distinct from it.
        while (waitpid(pid, &status, 0) < 0)
        {
            if (errno != EINTR)
                return -1;
        }
        return status;
    }

    // TERM to the whole group, KILL after the grace. A process that does not die even then (stuck
    // in the kernel) is left unreaped rather than holding the caller.
    void endGroup(pid_t group, int pidFd)
    {
        kill(-group, SIGTERM);
        // The answer is ignored on purpose of the next line: the shell may have ended while others
        // in its group ignore TERM, so KILL is sent either way.
        waitForExit(group, pidFd, Utils::getTickMs() + static_cast<int64_t>(CommandRunner::kTermGraceMs));
        kill(-group, SIGKILL);
        if (waitForExit(group, pidFd, Utils::getTickMs() + static_cast<int64_t>(CommandRunner::kKillWaitMs)))
            reap(group);
    }

    // Gives -1 when the kernel refuses, and the waits then fall back to short steps.
    int openPidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
} // namespace

std::string CommandRunner::Result::describe() const
{
    // What `status` means depends on the outcome: an exit status, a signal number or an errno
    // value.
    switch (outcome)
    {
    case Outcome::exited: return "exited with status " + std::to_string(status);
    case Outcome::signalled:
        return "was ended by signal " + std::to_string(status) + " (" + strsignal(status) + ")";
    case Outcome::timedOut: return "timed out after " + std::to_string(timeoutMs) + " ms";
    case Outcome::outputTooLarge:
        return "printed more than " + std::to_string(maxOutputBytes) + " bytes and was ended";
    case Outcome::stopped: return "was ended by a stop";
    case Outcome::notStarted: return std::string("could not be started: ") + std::strerror(status);
    case Outcome::readFailed: return std::string("could not be read: ") + std::strerror(status);
    }
    return {};
}

// Non-blocking, so that the draining read in resume() ends once the counter is empty and a write
// to a full counter cannot hang stop().
CommandRunner::CommandRunner() : _stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CommandRunner::~CommandRunner()
{
    if (_stopFd >= 0)
        close(_stopFd);
}

void CommandRunner::stop()
{
    // The flag goes first, so a run woken by the write below already finds it set.
    _stopped.store(true);
    const uint64_t one = 1;
    if (_stopFd >= 0 && write(_stopFd, &one, sizeof(one)) < 0)
    {
        // Already readable (the counter is full) or gone: the runs look at the flag as well.
    }
}

void CommandRunner::resume()
{
    uint64_t count = 0;
    // One read takes the whole counter and zeroes it; the next fails and ends the loop. An eventfd
    // left readable would make each poll() of later runs return at once.
    while (_stopFd >= 0 && read(_stopFd, &count, sizeof(count)) > 0)
    {
    }
    _stopped.store(false);
}

CommandRunner::Result CommandRunner::run(const std::string& command, uint64_t timeoutMs, size_t maxOutputBytes)
{
    Result result;
    result.timeoutMs = timeoutMs;
    result.maxOutputBytes = maxOutputBytes;
    if (_stopped.load())
    {
        result.outcome = Outcome::stopped;
        return result;
    }
    // Taken before the spawn, so starting the shell counts against the limit too.
    const int64_t start = Utils::getTickMs();

    Descriptor output;
    Descriptor childOutput;
    int fds[2];
    if (maxOutputBytes == kDiscardOutput)
        childOutput.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
    else if (pipe2(fds, O_CLOEXEC) == 0)
    {
        output.reset(fds[0]);
        childOutput.reset(fds[1]);
        // Only the read end becomes non-blocking; the command's end is a separate open file and
        // keeps blocking writes.
        fcntl(output.get(), F_SETFL, O_NONBLOCK);
    }
    // Holds the reason when open or pipe2 failed; spawnShell() overwrites it when it runs.
    int error = errno;
    const pid_t pid = childOutput.get() >= 0 ? spawnShell(command.c_str(), childOutput.get(), &error) : -1;
    // While this process held a write end, the pipe would never report its end.
    childOutput.reset();
    if (pid < 0)
    {
        // The outcome is still the default, notStarted.
        result.status = error;
        return result;
    }
    result.started = true;
    CommandGroupRegistration registration(pid);
    const Descriptor pidFd(openPidFd(pid));

    std::string& text = result.output;
    char chunk[kReadChunk];
    for (;;)
    {
        if (_stopped.load())
        {
            result.outcome = Outcome::stopped;
            break;
        }
        // A limit of 0 ends the command here on the first pass as timedOut, unless a stop came
        // first.
        const uint64_t elapsed = static_cast<uint64_t>(Utils::getTickMs() - start);
        if (elapsed >= timeoutMs)
        {
            result.outcome = Outcome::timedOut;
            break;
        }
        // The output can end long before the command does (it may close its standard output): the
        // limit bounds the whole run.
        if (output.get() < 0 && hasExited(pid))
        {
            // Reached only once the output has ended or was never taken, so nothing printed is
            // lost. A background child that keeps the pipe open keeps the run going up to its
            // limit.
            result.outcome = Outcome::exited;
            break;
        }
        // poll() skips negative descriptors. The eventfd is never read here, so one stop() wakes
        // all the runs waiting on it.
        struct pollfd waits[2] = {{_stopFd, POLLIN, 0}, {-1, POLLIN, 0}};
        uint64_t waitMs = timeoutMs - elapsed;
        if (output.get() >= 0)
            waits[1].fd = output.get();
        else if (pidFd.get() >= 0)
            waits[1].fd = pidFd.get();
        else
            waitMs = std::min(waitMs, kExitPollMs);
        if (poll(waits, 2, pollMs(waitMs)) < 0 && errno != EINTR)
        {
            result.outcome = Outcome::readFailed;
            result.status = errno;
            break;
        }
        // A wake by the stop or the pidfd needs no handling here: the checks at the top of the
        // loop see the flag and the exit.
        if (output.get() < 0 || waits[1].revents == 0)
            continue;
        // One byte past the bound tells an output that is too large from one that just fits.
        const size_t want = std::min(sizeof(chunk) - 1, maxOutputBytes - text.size()) + 1;
        const ssize_t got = read(output.get(), chunk, want);
        if (got > 0)
        {
            // With a bound of 10 and 8 bytes held, `want` is 3: reading 2 fits, reading 3 keeps 2
            // and ends the run as too large. The text never exceeds the bound, so the subtraction
            // cannot wrap.
            const size_t taken = std::min(static_cast<size_t>(got), maxOutputBytes - text.size());
            text.append(chunk, taken);
            if (taken < static_cast<size_t>(got))
            {
                result.outcome = Outcome::outputTooLarge;
                break;
            }
        }
        else if (got == 0)
            output.reset();
        else if (errno != EINTR && errno != EAGAIN)
        {
            result.outcome = Outcome::readFailed;
            result.status = errno;
            break;
        }
    }
    // Closed before the group is ended, so a command blocked on a full pipe is released from its
    // write.
    output.reset();

    if (result.outcome != Outcome::exited)
    {
        endGroup(pid, pidFd.get());
        return result;
    }
    // The exit was already seen, so this does not wait for the command.
    const int status = reap(pid);
    if (status >= 0 && WIFSIGNALED(status))
    {
        result.outcome = Outcome::signalled;
        result.status = WTERMSIG(status);
    }
    else
        result.status = status >= 0 ? WEXITSTATUS(status) : -1;
    return result;
}

std::string CommandRunner::shellQuote(const std::string& text)
{
    // The text it's becomes 'it'\''s': the quotes close, an escaped quote follows, and they open
    // again. An empty text gives '', still one word.
    std::string quoted = "'";
    for (char c : text)
    {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

namespace Utils
{
    std::string getOutputOfSystemCmd(ILogger* logger, const char* tag, const char* command, uint64_t timeoutMs)
    {
        const char* shown = command != nullptr ? command : "";
        CommandRunner runner;
        CommandRunner::Result result = runner.run(shown, timeoutMs, kMaxSystemCmdOutputBytes);
        // The exit status is not looked at: a command that fails still returns what it printed.
        // Every other outcome gives an empty string, and its partial output is dropped.
        if (result.outcome == CommandRunner::Outcome::exited || result.outcome == CommandRunner::Outcome::signalled)
            return std::move(result.output);
        if (logger == nullptr)
            return {};
        if (result.outcome == CommandRunner::Outcome::notStarted)
            logger->e(tag, "popen() failed with error %d for '%s'", result.status, shown);
        else if (result.outcome == CommandRunner::Outcome::timedOut)
            logger->e(tag, "command '%s' timed out", shown);
        else if (result.outcome == CommandRunner::Outcome::readFailed)
            logger->e(tag, "pipe exception for command '%s'", shown);
        else
            logger->e(tag, "command '%s' %s", shown, result.describe().c_str());
        return {};
    }

    void killAllChildren()
    {
        // The commands run in groups of their own, which the process's own group does not reach.
        {
            std::lock_guard<std::mutex> lock(g_commandGroupsLock);
            for (pid_t group : g_commandGroups)
                kill(-group, SIGKILL);
        }
        // Signal target 0 is the caller's whole group, used only when this process leads it;
        // otherwise the group may hold unrelated processes and only this one is killed. It comes
        // last because nothing runs after it.
        kill(getpgrp() == getpid() ? 0 : getpid(), SIGKILL);
    }
}
