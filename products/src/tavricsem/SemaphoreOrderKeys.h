#pragma once

// Integer keys that rise with the semaphore ids, kept up as semaphores come and go, so that a sweep
// puts its work in id order by comparing integers it holds rather than ids that lie in records all
// over the heap.
//
// A new semaphore takes a key between its neighbours'. When they leave no room, the keys of the
// smallest aligned key range around it that is sparse enough are spread evenly over that range:
// ranges double in size and the density allowed falls as they grow, so an insertion respreads a
// logarithmic number of keys on average, whatever order the ids come in (the order-maintenance
// scheme of Bender, Cole, Demaine, Farach-Colton and Zito).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

namespace SemaphoreOrderKeys
{
    // Keys given at either end of the table step this far, so ids that keep arriving in order
    // (SEM-1, SEM-2, ...) seldom exhaust the room.
    constexpr uint64_t kEndStep = uint64_t(1) << 32;
    // A range of 2^b keys may hold up to (2 / 1.5)^b records before the next larger one is tried.
    constexpr double kDensityGrowth = 4.0 / 3.0;

    // `keyOf(iterator)` gives a reference to the key of the record an iterator of `table` names;
    // `moved(iterator)` is told of every other record whose key changed.
    template <typename Table, typename KeyOf, typename Moved>
    void spreadAround(Table& table, typename Table::iterator inserted, KeyOf keyOf, Moved moved)
    {
        const uint64_t anchor = inserted == table.begin() ? 0 : keyOf(std::prev(inserted));
        auto first = inserted;
        auto last = inserted;
        double count = 1;
        for (int bits = 1; bits < 64; ++bits)
        {
            const uint64_t size = uint64_t(1) << bits;
            const uint64_t base = anchor & ~(size - 1);
            const uint64_t top = base + (size - 1);
            while (first != table.begin() && keyOf(std::prev(first)) >= base)
            {
                --first;
                ++count;
            }
            while (std::next(last) != table.end() && keyOf(std::next(last)) <= top)
            {
                ++last;
                ++count;
            }
            if (count <= std::pow(kDensityGrowth, bits))
            {
                const uint64_t spacing = size / (static_cast<uint64_t>(count) + 1);
                uint64_t key = base;
                for (auto it = first;; ++it)
                {
                    key += spacing;
                    keyOf(it) = key;
                    if (it != inserted)
                        moved(it);
                    if (it == last)
                        return;
                }
            }
        }
        // Not reached below 2^40 or so semaphores; spread them all, keeping 0 and the top free.
        const uint64_t spacing = std::numeric_limits<uint64_t>::max() / (table.size() + 1);
        uint64_t key = 0;
        for (auto it = table.begin(); it != table.end(); ++it)
        {
            key += spacing;
            keyOf(it) = key;
            if (it != inserted)
                moved(it);
        }
    }

    // Gives the record just inserted at `inserted` a key between those of its neighbours. True
    // when other records' keys changed on the way (each reported to `moved`).
    template <typename Table, typename KeyOf, typename Moved>
    bool assign(Table& table, typename Table::iterator inserted, KeyOf keyOf, Moved moved)
    {
        const bool first = inserted == table.begin();
        const auto next = std::next(inserted);
        const bool last = next == table.end();
        // 0 and the largest key stand for the table's ends and are never given.
        const uint64_t low = first ? 0 : keyOf(std::prev(inserted));
        const uint64_t high = last ? std::numeric_limits<uint64_t>::max() : keyOf(next);
        const uint64_t gap = high - low;
        if (gap < 2)
        {
            spreadAround(table, inserted, keyOf, moved);
            return true;
        }
        uint64_t offset = gap / 2;
        if (last && !first)
            offset = std::min(offset, kEndStep);
        else if (first && !last)
            offset = gap - std::min(offset, kEndStep);
        keyOf(inserted) = low + offset;
        return false;
    }
}
