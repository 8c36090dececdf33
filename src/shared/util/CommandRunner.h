#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Runs an operator's command through `/bin/sh -c` in a process group of its own, with standard
// input from /dev/null and no descriptor above 2, and takes its standard output. Every run is bounded: by a time limit, by
// the size its output may reach, and by stop(), which ends the commands running now and refuses
// later ones until resume(). A command that is ended gets SIGTERM on its whole group, SIGKILL
// after kTermGraceMs, and is waited for at most kKillWaitMs more (a process stuck in the kernel
// on a dead disk does not die of SIGKILL either); so a run returns within about a second of its
// limit or of stop(), whatever the command does. Any thread may run commands, several at once;
// stop and resume from any thread.
class CommandRunner
{
public:
    static constexpr uint64_t kTermGraceMs = 500;
    static constexpr uint64_t kKillWaitMs = 500;
    // As maxOutputBytes: the command's standard output goes to /dev/null.
    static constexpr size_t kDiscardOutput = 0;

    enum class Outcome
    {
        exited,         // status: its exit status
        signalled,      // status: the signal that ended it
        timedOut,       // ended at its time limit
        outputTooLarge, // ended once its output passed maxOutputBytes
        stopped,        // ended by stop(), or not started because of it
        notStarted,     // status: the error of the spawn
        readFailed      // status: the error of the read; the command was ended
    };

    struct Result
    {
        Outcome outcome = Outcome::notStarted;
        int status = 0;
        // False for a run a stop refused before the command started.
        bool started = false;
        // What it printed, never more than maxOutputBytes; kept whatever the outcome.
        std::string output;
        uint64_t timeoutMs = 0;
        size_t maxOutputBytes = 0;

        bool succeeded() const { return outcome == Outcome::exited && status == 0; }
        // The outcome in words, to follow the command: "exited with status 3", "timed out after
        // 15000 ms", "printed more than 4194304 bytes and was ended".
        std::string describe() const;
    };

    CommandRunner();
    ~CommandRunner();
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    Result run(const std::string& command, uint64_t timeoutMs, size_t maxOutputBytes);

    void stop();
    // Call only while no run is in progress (the owner's stop has joined its runs).
    void resume();

    // One shell word that stands for the text exactly, whatever bytes it holds: data put into an
    // operator's command is never read as shell syntax.
    static std::string shellQuote(const std::string& text);

private:
    std::atomic<bool> _stopped{false};
    // An eventfd that turns readable at stop(), so a run's wait ends at once.
    int _stopFd = -1;
};
