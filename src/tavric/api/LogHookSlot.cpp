/*
 * Calls the application's log hook and keeps a record of each running call, so that a change of
 * hook can wait for the old one's calls to end. set raises the ticket when the hook changes, and
 * waitForCallsBefore waits until no other thread has a record with a lower ticket. The hook runs
 * with the lock free, so it can call set itself.
 */
#include "tavric/api/LogHookSlot.h"

#include <algorithm>

uint64_t LogHookSlot::set(Hook hook)
{
    std::lock_guard<std::mutex> guard(_lock);
    // The same hook again leaves its calls nothing to wait for.
    if (hook != _hook)
    {
        _hook = hook;
        ++_ticket;
    }
    return _ticket;
}

bool LogHookSlot::waitForCallsBefore(uint64_t ticket, int64_t waitMs)
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(_lock);
    // A hook that changes itself runs this inside its own call, which cannot end first.
    return _callEnded.wait_for(guard, std::chrono::milliseconds(waitMs), [&] {
        return std::none_of(_calls.begin(), _calls.end(),
                            [&](const Call& call) { return call.ticket < ticket && call.thread != self; });
    });
}

bool LogHookSlot::call(int level, const char* tag, const char* message)
{
    Hook hook = nullptr;
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(_lock);
        hook = _hook;
        if (hook == nullptr)
        {
            return false;
        }
        // Hook and ticket are read in one locked step: a change made after it gets a higher
        // ticket, so waiting on that ticket covers this call.
        _calls.push_back(Call{self, _ticket});
    }
    // Ends the record however the hook leaves.
    struct Ended
    {
        LogHookSlot& slot;
        std::thread::id thread;
        ~Ended()
        {
            {
                std::lock_guard<std::mutex> guard(slot._lock);
                const auto mine = std::find_if(slot._calls.begin(), slot._calls.end(),
                                               [&](const Call& call) { return call.thread == thread; });
                if (mine != slot._calls.end())
                {
                    slot._calls.erase(mine);
                }
            }
            slot._callEnded.notify_all();
        }
    } ended{*this, self};
    hook(level, tag, message);
    return true;
}
