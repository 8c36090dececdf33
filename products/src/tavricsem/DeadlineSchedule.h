#pragma once

// Entries filed by the millisecond of their next deadline, each with a sort key of the owner's, so
// that filing one, moving it and taking it when due cost the same however many are filed: a hash
// lookup and a slot of a list each. A sweep takes every entry due up to its clock, looking only at
// the milliseconds that passed since the last sweep (or at the filed milliseconds, when those are
// fewer), and without touching the entries: their keys come from the schedule, and an entry learns
// that it was taken when its owner next calls settleTaken, file or remove on it.
//
// `Entry` carries its place: `bool scheduled`, `uint64_t scheduledDueMs` and `size_t
// scheduleSlot`. Not thread-safe: the owner's queue is the only caller.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

template <typename Entry>
class DeadlineSchedule
{
public:
    // Files `entry` at `dueMs` with `sortKey` (moving it when it is filed elsewhere). False, and
    // nothing filed, when that millisecond was already taken: the caller must see to the entry.
    bool file(Entry& entry, uint64_t dueMs, uint64_t sortKey)
    {
        settleTaken(entry);
        if (entry.scheduled && entry.scheduledDueMs == dueMs)
        {
            slotOf(entry).first = sortKey;
            return true;
        }
        remove(entry);
        if (dueMs <= _takenThroughMs)
            return false;
        auto at = _due.find(dueMs);
        if (at == _due.end())
            at = insertMillisecond(dueMs);
        entry.scheduleSlot = at->second.size();
        at->second.emplace_back(sortKey, &entry);
        entry.scheduledDueMs = dueMs;
        entry.scheduled = true;
        return true;
    }

    void remove(Entry& entry)
    {
        settleTaken(entry);
        if (!entry.scheduled)
            return;
        const auto at = _due.find(entry.scheduledDueMs);
        std::vector<std::pair<uint64_t, Entry*>>& entries = at->second;
        entries[entry.scheduleSlot] = entries.back();
        entries[entry.scheduleSlot].second->scheduleSlot = entry.scheduleSlot;
        entries.pop_back();
        if (entries.empty())
            _spare.push_back(_due.extract(at));
        entry.scheduled = false;
    }

    // A filed entry's sort key changed.
    void updateKey(Entry& entry, uint64_t sortKey)
    {
        settleTaken(entry);
        if (entry.scheduled)
            slotOf(entry).first = sortKey;
    }

    // Marks an entry unfiled if takeDue took it.
    void settleTaken(Entry& entry) const
    {
        if (entry.scheduled && entry.scheduledDueMs <= _takenThroughMs)
            entry.scheduled = false;
    }

    // Hands every entry due at or before `nowMs` to `take(sortKey, entry)`, in no particular order.
    // `take` must not file entries.
    template <typename Take>
    void takeDue(uint64_t nowMs, Take take)
    {
        if (nowMs <= _takenThroughMs)
            return;
        if (nowMs - _takenThroughMs <= _due.size())
        {
            for (uint64_t ms = _takenThroughMs + 1; ms <= nowMs && !_due.empty(); ++ms)
            {
                const auto at = _due.find(ms);
                if (at != _due.end())
                    takeMillisecond(at, take);
            }
        }
        else
        {
            for (auto at = _due.begin(); at != _due.end();)
                at = at->first <= nowMs ? takeMillisecond(at, take) : std::next(at);
        }
        _takenThroughMs = nowMs;
    }

    void clear()
    {
        for (auto& [dueMs, entries] : _due)
        {
            for (const auto& [sortKey, entry] : entries)
                entry->scheduled = false;
        }
        _due.clear();
        _spare.clear();
        _takenThroughMs = 0;
    }

private:
    using Milliseconds = std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, Entry*>>>;

    std::pair<uint64_t, Entry*>& slotOf(const Entry& entry)
    {
        return _due.find(entry.scheduledDueMs)->second[entry.scheduleSlot];
    }

    // Milliseconds are filed and emptied on every sweep: reusing their nodes, lists included, keeps
    // that from allocating once the schedule has grown.
    typename Milliseconds::iterator insertMillisecond(uint64_t dueMs)
    {
        if (_spare.empty())
            return _due.try_emplace(dueMs).first;
        auto node = std::move(_spare.back());
        _spare.pop_back();
        node.key() = dueMs;
        return _due.insert(std::move(node)).position;
    }

    template <typename Take>
    typename Milliseconds::iterator takeMillisecond(typename Milliseconds::iterator at, Take& take)
    {
        for (const auto& [sortKey, entry] : at->second)
            take(sortKey, *entry);
        const auto next = std::next(at);
        auto node = _due.extract(at);
        node.mapped().clear();
        _spare.push_back(std::move(node));
        return next;
    }

    Milliseconds _due;
    std::vector<typename Milliseconds::node_type> _spare;
    // Every millisecond up to this one has been taken.
    uint64_t _takenThroughMs = 0;
};
