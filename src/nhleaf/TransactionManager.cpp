/*
 * Keeps a deadline and a callback for each tracked request in a map guarded by _lock. A request
 * leaves the map either by being cancelled or when performHousekeeping finds it expired, so its
 * callback runs at most once. Nothing here runs on its own: expiry happens only when
 * performHousekeeping is called.
 */
#include "nhleaf/TransactionManager.h"

#include <utility>
#include <vector>

#include "shared/runtime/TimerManager.h"

uint32_t TransactionManager::beginTracking(Callback callback, void* user, uint32_t timeoutMs)
{
    std::lock_guard<std::mutex> guard(_lock);
    do
    {
        // After 0xFFFFFFFF the increment gives 0, which is skipped, so the next candidate is 1.
        ++_lastId;
    } while (_lastId == 0 || _tracked.count(_lastId) != 0);
    _tracked[_lastId] = Record{callback, user, TimerManager::getNowMs() + static_cast<int64_t>(timeoutMs)};
    return _lastId;
}

void TransactionManager::cancelTracking(uint32_t id)
{
    std::lock_guard<std::mutex> guard(_lock);
    _tracked.erase(id);
}

void TransactionManager::cancelAllTracking()
{
    std::lock_guard<std::mutex> guard(_lock);
    _tracked.clear();
}

void TransactionManager::performHousekeeping() { performHousekeeping(TimerManager::getNowMs()); }

void TransactionManager::performHousekeeping(int64_t nowMs)
{
    std::vector<std::pair<uint32_t, Record>> expired;
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (auto it = _tracked.begin(); it != _tracked.end();)
        {
            // The deadline itself counts as expired: begun at 1000 with a timeout of 500, a
            // request expires at 1500.
            if (it->second.expiryMs <= nowMs)
            {
                expired.emplace_back(*it);
                it = _tracked.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    // With the lock released a callback may call back into this object. Cancelling an id already
    // moved to expired no longer stops its callback, so user must stay valid until then.
    for (const auto& [id, record] : expired)
    {
        if (record.callback != nullptr)
        {
            record.callback(id, record.user);
        }
    }
}

size_t TransactionManager::getTrackedCount()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _tracked.size();
}
