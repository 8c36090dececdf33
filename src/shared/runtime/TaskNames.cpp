/*
 * Keeps texts in two process-wide tables under one mutex: one maps a name to its own copy, the
 * other to the name with a suffix. Both public functions replace null with a default and share one
 * lookup, which returns the stored text or adds it. Entries are not erased, so the returned
 * pointers stay usable after the lock is released.
 */
#include "shared/runtime/TaskNames.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace
{
    struct TextHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    // Looked up by the name's text, without a copy; the map's nodes, and so the texts, never move.
    using Table = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

    struct Tables
    {
        std::mutex lock;
        Table kept;
        Table trailing;
    };

    // Never destroyed: executors may queue and run tasks during static destruction.
    Tables& tables()
    {
        static Tables& all = *new Tables();
        return all;
    }

    const char* lookUp(Table& table, std::string_view name, const char* suffix, const char* whenFull)
    {
        const auto found = table.find(name);
        if (found != table.end())
        {
            return found->second.c_str();
        }
        // Tested only after a miss, so names already stored are still found in a full table. Each
        // table has its own limit.
        if (table.size() >= TaskNames::kMaxNames)
        {
            return whenFull;
        }
        return table.try_emplace(std::string(name), std::string(name) + suffix).first->second.c_str();
    }
} // namespace

const char* TaskNames::keep(const char* name)
{
    Tables& all = tables();
    std::lock_guard<std::mutex> guard(all.lock);
    return lookUp(all.kept, name != nullptr ? name : "", "", "?");
}

const char* TaskNames::trailingOf(const char* name)
{
    Tables& all = tables();
    std::lock_guard<std::mutex> guard(all.lock);
    return lookUp(all.trailing, name != nullptr ? name : "unknown", ".submitAndWait", "?.submitAndWait");
}
