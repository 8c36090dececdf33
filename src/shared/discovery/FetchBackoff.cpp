/*
 * Stores for each failing host the end of its hold and its number of failures in a row.
 * recordFailure lengthens the hold and calls makeRoom before adding a new host, while
 * remainingHoldMs only reads. An expired hold stays stored, because its count decides the next
 * one.
 */
#include "shared/discovery/FetchBackoff.h"

#include <algorithm>

uint64_t FetchBackoff::remainingHoldMs(const std::string& host, uint64_t nowMs) const
{
    const auto found = _holds.find(host);
    if (found == _holds.end() || found->second.untilMs <= nowMs)
        return 0;
    return found->second.untilMs - nowMs;
}

void FetchBackoff::recordFailure(const std::string& host, uint64_t nowMs)
{
    auto found = _holds.find(host);
    if (found == _holds.end())
    {
        makeRoom(nowMs);
        found = _holds.emplace(host, Hold{}).first;
    }
    Hold& hold = found->second;
    // A host quiet for a longest hold past its last one starts over.
    if (hold.untilMs + kLongestHoldMs <= nowMs)
        hold.failuresInARow = 0;
    hold.failuresInARow = std::min(hold.failuresInARow + 1, 32u);
    uint64_t holdMs = kFirstHoldMs;
    // Failures 1, 2 and 3 hold for 10000, 20000 and 40000 ms; the seventh reaches 640000, where
    // doubling stops.
    for (unsigned i = 1; i < hold.failuresInARow && holdMs < kLongestHoldMs; ++i)
        holdMs *= 2;
    hold.untilMs = nowMs + std::min(holdMs, kLongestHoldMs);
}

void FetchBackoff::makeRoom(uint64_t nowMs)
{
    if (_holds.size() < kMaxHosts)
        return;
    for (auto it = _holds.begin(); it != _holds.end();)
        it = it->second.untilMs + kLongestHoldMs <= nowMs ? _holds.erase(it) : std::next(it);
    while (_holds.size() >= kMaxHosts)
    {
        const auto first = std::min_element(_holds.begin(), _holds.end(), [](const auto& a, const auto& b) {
            return a.second.untilMs < b.second.untilMs;
        });
        _holds.erase(first);
    }
}
