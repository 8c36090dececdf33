#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "tavricsem/SemaphoreOrderKeys.h"

namespace
{
    using Table = std::map<std::string, uint64_t>;

    // "" when every key lies strictly between 0 and the largest key and rises with the ids.
    std::string keysRise(const Table& table)
    {
        uint64_t previous = 0;
        for (const auto& [id, key] : table)
        {
            if (key <= previous || key == UINT64_MAX)
                return "key " + std::to_string(key) + " of '" + id + "' after " + std::to_string(previous);
            previous = key;
        }
        return "";
    }

    // Inserts `id`; counts the other records whose keys moved.
    void insert(Table& table, const std::string& id, size_t& moved)
    {
        const auto at = table.try_emplace(id).first;
        SemaphoreOrderKeys::assign(
            table, at, [](Table::iterator it) -> uint64_t& { return it->second; },
            [&moved](Table::iterator) { ++moved; });
    }

    std::string numbered(const char* prefix, long n)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%s%08ld", prefix, n);
        return text;
    }

    // Ids arriving in order, in reverse, always into the same gap (each between "A" and the one
    // before it), at random, and again after removals: the keys keep the id order throughout, and
    // an insertion moves few other keys on average (spreading every key whenever a gap closes
    // would move thousands).
    TEST(SemaphoreOrderKeysTest, KeysRiseWithTheIdsAndFewMoveWhateverOrderTheIdsComeIn)
    {
        constexpr long kIds = 20000;
        const std::map<std::string, std::function<std::string(long)>> patterns = {
            {"ascending", [](long i) { return numbered("ID-", i); }},
            {"descending", [](long i) { return numbered("ID-", kIds - i); }},
            {"one gap",
             [](long i) { return i == 0   ? std::string("B")
                                 : i == 1 ? std::string("A")
                                          : numbered("A", kIds - i); }},
            {"random", [](long i) { return std::to_string(std::mt19937(static_cast<unsigned>(i))()); }},
        };
        for (const auto& [name, idOf] : patterns)
        {
            Table table;
            size_t moved = 0;
            for (long i = 0; i < kIds; ++i)
            {
                insert(table, idOf(i), moved);
                if (i % 2000 == 0)
                {
                    ASSERT_EQ(keysRise(table), "") << name << " after " << i;
                }
            }
            EXPECT_EQ(keysRise(table), "") << name;
            EXPECT_LT(moved, static_cast<size_t>(kIds) * 64) << name;
            // Gaps left by removals are used again.
            long position = 0;
            for (auto it = table.begin(); it != table.end(); ++position)
                it = position % 3 == 0 ? table.erase(it) : std::next(it);
            for (long i = 0; i < kIds; ++i)
                insert(table, idOf(i) + "-again", moved);
            EXPECT_EQ(keysRise(table), "") << name << " after removals";
        }
    }
}
