#pragma once

// Sorts (key, value) pairs by key: std::sort for a few, a least-significant-digit radix sort for
// many, whose cost per pair does not grow with their number (a sweep with a hundred thousand
// records due must cost per record what one with a hundred does).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

template <typename Value>
void sortByKey(std::vector<std::pair<uint64_t, Value>>& items, std::vector<std::pair<uint64_t, Value>>& scratch)
{
    constexpr size_t kRadixFrom = 1024;
    if (items.size() < kRadixFrom)
    {
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return;
    }
    constexpr unsigned kDigitBits = 11;
    constexpr size_t kDigits = size_t(1) << kDigitBits;
    scratch.resize(items.size());
    std::array<size_t, kDigits> starts;
    for (unsigned shift = 0; shift < 64; shift += kDigitBits)
    {
        starts.fill(0);
        for (const auto& item : items)
            ++starts[(item.first >> shift) & (kDigits - 1)];
        // A digit every key shares orders nothing.
        if (std::find(starts.begin(), starts.end(), items.size()) != starts.end())
            continue;
        size_t position = 0;
        for (size_t& start : starts)
            position += std::exchange(start, position);
        for (const auto& item : items)
            scratch[starts[(item.first >> shift) & (kDigits - 1)]++] = item;
        items.swap(scratch);
    }
}
