#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "shared/runtime/TavricSemaphore.h"

// Watches a file's modification time, or runs a command ("@" followed by the command), every
// interval on its own "contentWatcher" thread, and calls back on that thread.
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

    ContentWatcher() = default;
    virtual ~ContentWatcher();
    ContentWatcher(const ContentWatcher&) = delete;
    ContentWatcher& operator=(const ContentWatcher&) = delete;

    // intervalSecs below 1 checks only at start and on issueWakeUp. Call on a watcher that
    // is not running.
    void start(const char* path, int intervalSecs, void* context, Callback callback);
    // Waits for a check in progress; never call from the callback.
    void cancel();
    void issueWakeUp();

    void thread();

private:
    void checkCommand(const std::string& command);
    // lastStatError: the errno of the last failed stat, 0 after a good one.
    void checkFile(int64_t& lastModifiedSecs, int& lastStatError);

    std::string _path;
    void* _context = nullptr;
    int32_t _interval = 0;
    Callback _callback;
    std::thread _thread;
    TavricSemaphore _ended;
    TavricSemaphore _wake;
    std::atomic<bool> _running{false};
};
