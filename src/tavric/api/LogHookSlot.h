#pragma once

// The application's log hook, as the lines waiting for it call it. Once a change has been made, the
// hook it replaced is never called again; once it has been waited for, no call of it still runs
// (but the one the changing thread may itself be inside, or one that has not returned within the
// wait), so the application may free what the old hook uses.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class LogHookSlot
{
public:
    using Hook = void (*)(int level, const char* tag, const char* message);

    // Puts `hook` (null: none) in place; the ticket says which calls waitForCallsBefore waits for.
    uint64_t set(Hook hook);
    // Returns true once no call of a hook set before the ticket runs, but on this thread; false
    // when one still runs after `waitMs` (a hook that does not return holds no caller for good).
    bool waitForCallsBefore(uint64_t ticket, int64_t waitMs);
    // Calls the hook in place, if any; false when there is none.
    bool call(int level, const char* tag, const char* message);

private:
    struct Call
    {
        std::thread::id thread;
        uint64_t ticket;
    };

    std::mutex _lock;
    std::condition_variable _callEnded;
    Hook _hook = nullptr;
    uint64_t _ticket = 0;
    // Calls running now: the notification queue's, and one a stop may have left to a hook that
    // does not return.
    std::vector<Call> _calls;
};
