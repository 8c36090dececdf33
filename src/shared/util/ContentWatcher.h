#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "shared/runtime/TavricSemaphore.h"
#include "shared/util/CommandRunner.h"

// Watches a file's modification time, or runs a command ("@" followed by the command), every
// interval on its own "contentWatcher" thread, and calls back on that thread. A file is reported
// only when it is a regular file it may read: anything else (a FIFO, a directory, a file it may
// not open) is warned about with the reason, once while the reason stays. A command runs within
// its time limit and output bound, and cancel ends it.
class ContentWatcher
{
public:
    enum NotificationType_t : int32_t
    {
        // The file was seen for the first time.
        ntFirstSeen = 0,
        // The file changed, or the command ran (every run reports).
        ntChanged = 1
    };

    // data and length carry a command's output; for a file they are null and 0.
    using Callback = std::function<void(ContentWatcher* watcher, NotificationType_t type, void* context,
                                        const unsigned char* data, size_t length)>;

    static constexpr uint64_t kDefaultCommandTimeoutMs = 15000;
    static constexpr size_t kDefaultMaxCommandOutputBytes = 16u * 1024 * 1024;

    ContentWatcher() = default;
    virtual ~ContentWatcher();
    ContentWatcher(const ContentWatcher&) = delete;
    ContentWatcher& operator=(const ContentWatcher&) = delete;

    // intervalSecs below 1 checks only at start and on issueWakeUp. Call on a watcher that
    // is not running.
    void start(const char* path, int intervalSecs, void* context, Callback callback);
    // Before start.
    void setCommandLimits(uint64_t timeoutMs, size_t maxOutputBytes);
    // Ends a command in progress (CommandRunner's bounds) and waits for the check; never call
    // from the callback.
    void cancel();
    void issueWakeUp();
    // The next check of a file calls back even when the file has not changed (a read that failed
    // is tried again, a signal asks for a fresh read). Any thread, the callback included.
    void reportAtNextCheck();

    // How the command whose output the callback holds ended; only in that callback.
    const CommandRunner::Result& lastCommandResult() const { return _lastCommand; }

    void thread();

private:
    void checkCommand(const std::string& command);
    // lastProblem: the line told about the file at the last check, empty after a good one.
    void checkFile(int64_t& lastModifiedSecs, std::string& lastProblem);
    // Empty when the file can be read; never blocks on what the path names.
    std::string findProblem(int64_t& modifiedSecs) const;

    std::string _path;
    void* _context = nullptr;
    int32_t _interval = 0;
    Callback _callback;
    std::thread _thread;
    TavricSemaphore _ended;
    TavricSemaphore _wake;
    std::atomic<bool> _running{false};
    std::atomic<bool> _reportNext{false};
    CommandRunner _commands;
    uint64_t _commandTimeoutMs = kDefaultCommandTimeoutMs;
    size_t _maxCommandOutputBytes = kDefaultMaxCommandOutputBytes;
    CommandRunner::Result _lastCommand;
};
