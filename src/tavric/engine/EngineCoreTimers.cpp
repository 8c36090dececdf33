/*
 * Shares one timer among all registrants of the same interval and delivers its firings on the main
 * queue. The first registration creates and starts the timer, and removing the last registrant
 * stops and erases it. A firing on the timer's thread just queues a task, which then calls every
 * live registrant in three rounds: before, at and after the tick. _coreTimerLock guards the table
 * and is recursive, because registrants may call back into registration while fanOutCoreTimer
 * holds it.
 */
#include <algorithm>

#include "shared/base/Logger.h"
#include "tavric/engine/Engine.h"

namespace
{
    constexpr const char* TAG = "Engine";
}

// Ignored while the engine is not started, so a registration made too early is not kept for later.
// Registering twice for one interval has no further effect, but one registrant may use several
// intervals.
void Engine::registerForCoreTimer(IHighResTimerNotification* registrant, uint64_t intervalNs)
{
    if (!_started || registrant == nullptr)
    {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(_coreTimerLock);
    std::unique_ptr<_TimerTracker_t>& tracker = _coreTimers[intervalNs];
    if (tracker == nullptr)
    {
        tracker = std::make_unique<_TimerTracker_t>();
    }
    auto& list = tracker->registrants;
    if (std::any_of(list.begin(), list.end(), [registrant](const auto& r) { return r.registrant.get() == registrant; }))
    {
        return;
    }
    list.push_back({HighResTimerRegistrantPtr(registrant), 0});
    // Later registrants join the running timer and count from 0, whatever the others have reached.
    if (list.size() == 1)
    {
        startTimer(intervalNs);
    }
}

void Engine::startTimer(uint64_t intervalNs)
{
    if (!_started)
    {
        TAVRIC_LOGD(TAG, "not starting core timer for %llu nanos - engine is not started",
                    static_cast<unsigned long long>(intervalNs));
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(_coreTimerLock);
    auto it = _coreTimers.find(intervalNs);
    if (it == _coreTimers.end() || it->second->running)
    {
        return;
    }
    for (auto& registrant : it->second->registrants)
    {
        // Registrants that stayed listed through a stop begin counting at 0 again after the
        // restart.
        registrant.tick = 0;
    }
    it->second->running = true;
    TAVRIC_LOGD(TAG, "starting core timer for %llu nanos", static_cast<unsigned long long>(intervalNs));
    it->second->timer.start(
        [](const void* context, uint64_t interval) {
            // The timer carries its context as a const pointer, hence the cast back. The engine
            // must outlive the timer, since this pointer holds no reference.
            Engine* engine = static_cast<Engine*>(const_cast<void*>(context));
            if (engine->_started)
            {
                engine->notifyHighResTimerRegistrants(interval);
            }
            return true;
        },
        intervalNs, this);
}

// Leaves the entry and its registrants in the table, so startTimer can run it again.
void Engine::stopTimer(uint64_t intervalNs)
{
    std::lock_guard<std::recursive_mutex> guard(_coreTimerLock);
    auto it = _coreTimers.find(intervalNs);
    if (it == _coreTimers.end() || !it->second->running)
    {
        return;
    }
    it->second->running = false;
    TAVRIC_LOGD(TAG, "stopping core timer for %llu nanos", static_cast<unsigned long long>(intervalNs));
    // The "HRT" thread never takes the lock, so joining it here cannot deadlock.
    it->second->timer.stop();
}

void Engine::unregisterFromHigResTimer(IHighResTimerNotification* registrant, uint64_t intervalNs)
{
    std::lock_guard<std::recursive_mutex> guard(_coreTimerLock);
    auto it = _coreTimers.find(intervalNs);
    if (it == _coreTimers.end())
    {
        return;
    }
    auto& list = it->second->registrants;
    auto found = std::find_if(list.begin(), list.end(),
                              [registrant](const auto& r) { return r.registrant.get() == registrant; });
    if (found != list.end())
    {
        list.erase(found);
    }
    // Also reached when the registrant was not found; a list that still has members keeps its
    // timer.
    if (list.empty())
    {
        stopTimer(intervalNs);
        it->second->timer.stop();
        _coreTimers.erase(it);
    }
}

void Engine::notifyHighResTimerRegistrants(uint64_t intervalNs)
{
    // Moves the firing off the timer's thread, so registrants need no locking against other main
    // queue work. The interval is captured instead of the tracker, which may be gone when the task
    // runs.
    queueOnMain("notifyHighResTimerRegistrants", [this, intervalNs] { fanOutCoreTimer(intervalNs); });
}

void Engine::fanOutCoreTimer(uint64_t intervalNs)
{
    std::lock_guard<std::recursive_mutex> guard(_coreTimerLock);
    auto it = _coreTimers.find(intervalNs);
    // A firing queued before the timer was removed ends here.
    if (it == _coreTimers.end())
    {
        return;
    }
    // A registrant may register or unregister (itself or others) from its call, which changes the
    // list or drops the whole timer: walk a copy, whose references keep each registrant alive,
    // and call only those still registered, looking each up again after every call.
    const std::vector<_TimerRegistrantTracker_t> snapshot = it->second->registrants;
    // Returns a pointer into the current list, good only until the next callback, which may
    // reshape that list.
    auto live = [this, intervalNs](IHighResTimerNotification* registrant) -> _TimerRegistrantTracker_t* {
        auto timer = _coreTimers.find(intervalNs);
        if (timer == _coreTimers.end())
        {
            return nullptr;
        }
        for (auto& r : timer->second->registrants)
        {
            if (r.registrant.get() == registrant)
            {
                return &r;
            }
        }
        return nullptr;
    };
    // The value counts firings: pre and post carry n + 1, the tick n, then n advances.
    for (const auto& entry : snapshot)
    {
        if (const _TimerRegistrantTracker_t* r = live(entry.registrant.get()))
        {
            // Each round finishes for all registrants before the next one begins. A new registrant
            // sees 1, 0, 1 on its first firing and 2, 1, 2 on its second.
            entry.registrant->onHighResTimerPreTick(intervalNs, r->tick + 1);
        }
    }
    for (const auto& entry : snapshot)
    {
        if (const _TimerRegistrantTracker_t* r = live(entry.registrant.get()))
        {
            entry.registrant->onHighResTimerTick(intervalNs, r->tick);
        }
    }
    for (const auto& entry : snapshot)
    {
        if (const _TimerRegistrantTracker_t* r = live(entry.registrant.get()))
        {
            entry.registrant->onHighResTimerPostTick(intervalNs, r->tick + 1);
        }
        // Looked up afresh because the call just above may have removed this registrant and left r
        // dangling.
        if (_TimerRegistrantTracker_t* r = live(entry.registrant.get()))
        {
            ++r->tick;
        }
    }
}

// Stops each timer before the table goes, so no timer is running when its tracker is destroyed.
void Engine::clearAllTimers()
{
    std::lock_guard<std::recursive_mutex> guard(_coreTimerLock);
    for (auto& entry : _coreTimers)
    {
        stopTimer(entry.first);
        entry.second->timer.stop();
    }
    // Each registrant gets back the reference its registration took.
    _coreTimers.clear();
}
