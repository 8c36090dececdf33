/*
 * Keeps timers in a map by id and calls the due ones from a single thread. Each change to the
 * table recomputes _sleepMs under _lock and then signals the thread, which would otherwise sleep
 * on with the old value. A pass collects raw pointers to the due records, then calls them one at a
 * time without the lock. Cancelled and finished records therefore move to a trash list, which is
 * emptied only when no pass can still point at them.
 */
#include "shared/runtime/TimerManager.h"

#include <algorithm>

#include "shared/base/Platform.h"
#include "shared/base/UtilsBasics.h"
#include "shared/crypto/CryptoThreadEnd.h"

int64_t TimerManager::getNowMs() { return Utils::getTickMs(); }

TimerManager::~TimerManager() { stop(); }

void TimerManager::start()
{
    if (_running.exchange(true))
    {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        clearTimers();
        _sleepMs = kIdleSleepMs;
    }
    // Dropping a signal here loses nothing, as the thread starts afterwards and reads _sleepMs
    // itself.
    _wakeSignal.reset();
    _thread = std::thread([this] { timerThread(); });
}

// Must not be called from a timer callback, since the thread would then join itself. The records
// are freed only after the join, when the thread can no longer hold pointers to them. A stopped
// manager can be started again.
void TimerManager::stop()
{
    if (_running.exchange(false))
    {
        _wakeSignal.notify();
        _thread.join();
    }
    std::lock_guard<std::mutex> guard(_lock);
    clearTimers();
    clearTrash();
}

uint64_t TimerManager::setTimer(Callback callback, const void* context, uint64_t intervalMs, bool repeat)
{
    auto timer = std::make_unique<TimerEvent>();
    timer->callback = std::move(callback);
    timer->context = context;
    // An interval of 0 would spin the thread.
    timer->intervalMs = (repeat && intervalMs < 1) ? 1 : intervalMs;
    timer->repeat = repeat;
    uint64_t id;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Ids count up from 1, so 0 is not handed out.
        id = ++_lastId;
        timer->id = id;
        timer->dueMs = static_cast<uint64_t>(getNowMs()) + timer->intervalMs;
        _timers[id] = std::move(timer);
        determineCurrentSleepTime();
    }
    _wakeSignal.notify();
    return id;
}

void TimerManager::cancelLocked(uint64_t id)
{
    auto it = _timers.find(id);
    if (it == _timers.end())
    {
        return;
    }
    // The record is kept in the trash rather than freed because the timer thread may have
    // collected it or be inside its callback. The flag tells that thread to skip it or not to
    // re-arm it.
    it->second->cancelled = true;
    _trash.push_back(std::move(it->second));
    _timers.erase(it);
}

// Does not wait for a callback in progress, so after a cancel from another thread the context must
// stay valid until such a call has ended. An unknown id changes nothing.
void TimerManager::cancelTimer(uint64_t id)
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        cancelLocked(id);
        determineCurrentSleepTime();
    }
    _wakeSignal.notify();
}

// The new due time counts from now. A one-shot timer that restarts itself in its own callback is
// still removed when the callback returns.
void TimerManager::restartTimer(uint64_t id)
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        auto it = _timers.find(id);
        if (it != _timers.end())
        {
            it->second->dueMs = static_cast<uint64_t>(getNowMs()) + it->second->intervalMs;
        }
        determineCurrentSleepTime();
    }
    _wakeSignal.notify();
}

size_t TimerManager::getTimerCount()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _timers.size();
}

uint64_t TimerManager::getCurrentSleepMs()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _sleepMs;
}

// Frees the records directly instead of trashing them, so it may run only while the timer thread
// does not: start calls it before creating the thread, stop after joining it.
void TimerManager::clearTimers()
{
    for (auto& [id, timer] : _timers)
    {
        timer->cancelled = true;
    }
    _timers.clear();
}

void TimerManager::clearTrash() { _trash.clear(); }

// A quarter of the time to the nearest timer, so the thread fires within about a millisecond
// of the due time without polling; 0 when every timer is already due.
void TimerManager::determineCurrentSleepTime()
{
    if (_timers.empty())
    {
        _sleepMs = kIdleSleepMs;
        return;
    }
    const uint64_t now = static_cast<uint64_t>(getNowMs());
    bool anyAhead = false;
    uint64_t least = 0;
    for (const auto& [id, timer] : _timers)
    {
        if (timer->dueMs >= now)
        {
            const uint64_t remaining = timer->dueMs - now;
            least = anyAhead ? std::min(least, remaining) : remaining;
            anyAhead = true;
        }
    }
    if (!anyAhead)
    {
        _sleepMs = 0;
        return;
    }
    // With 400 ms left the thread sleeps 100, then 75, then 56, in ever shorter steps; below 4 ms
    // it sleeps 1, since the division would give 0 and spin.
    _sleepMs = least >= 4 ? least / 4 : 1;
}

void TimerManager::timerThread()
{
    const CryptoThreadEnd cryptoThreadEnd;
    PlatformSetThreadName("timerManager");
    std::vector<TimerEvent*> collected;
    while (_running.load())
    {
        uint64_t sleepMs;
        {
            std::lock_guard<std::mutex> guard(_lock);
            sleepMs = _sleepMs;
        }
        if (sleepMs > 0)
        {
            _wakeSignal.waitForMs(sleepMs);
        }
        if (!_running.load())
        {
            break;
        }

        collected.clear();
        {
            std::lock_guard<std::mutex> guard(_lock);
            // Records trashed before this pass are no longer referenced by any call.
            clearTrash();
            const uint64_t now = static_cast<uint64_t>(getNowMs());
            // The map is ordered by id, so timers due in the same pass are called in the order
            // they were set, not by due time.
            for (const auto& [id, timer] : _timers)
            {
                if (timer->dueMs <= now)
                {
                    collected.push_back(timer.get());
                }
            }
            determineCurrentSleepTime();
        }

        // One-shot timers stay in the table until their call, so an earlier callback of this
        // pass, or another thread, can still cancel them; trashed records live until the next pass.
        for (TimerEvent* timer : collected)
        {
            {
                std::lock_guard<std::mutex> guard(_lock);
                if (timer->cancelled)
                {
                    continue;
                }
            }
            timer->callback(timer->id, timer->context);
            // The flag is read again because the callback, or another thread meanwhile, may have
            // cancelled the timer; its record is then already in the trash.
            std::lock_guard<std::mutex> guard(_lock);
            if (timer->cancelled)
            {
                continue;
            }
            if (timer->repeat)
            {
                // The interval counts from the end of the callback: 100 ms with a callback of 30
                // ms gives calls about 130 ms apart.
                timer->dueMs = static_cast<uint64_t>(getNowMs()) + timer->intervalMs;
            }
            else
            {
                cancelLocked(timer->id);
            }
            determineCurrentSleepTime();
        }
    }
}
