#include "shared/storage/SqliteHeapBudget.h"

#include <sqlite3.h>

#include <mutex>

namespace
{
    sqlite3_mem_methods g_base{};
    bool g_installed = false;
    // Bytes the current thread's statement may still take; null outside a Scope.
    thread_local int64_t* t_remaining = nullptr;

    void* budgetMalloc(int bytes)
    {
        int64_t* remaining = t_remaining;
        if (remaining != nullptr && g_base.xRoundup(bytes) > *remaining)
        {
            return nullptr;
        }
        void* block = g_base.xMalloc(bytes);
        if (remaining != nullptr && block != nullptr)
        {
            *remaining -= g_base.xSize(block);
        }
        return block;
    }

    void budgetFree(void* block)
    {
        if (t_remaining != nullptr && block != nullptr)
        {
            *t_remaining += g_base.xSize(block);
        }
        g_base.xFree(block);
    }

    void* budgetRealloc(void* block, int bytes)
    {
        int64_t* remaining = t_remaining;
        if (remaining == nullptr)
        {
            return g_base.xRealloc(block, bytes);
        }
        const int64_t before = block != nullptr ? g_base.xSize(block) : 0;
        if (g_base.xRoundup(bytes) - before > *remaining)
        {
            return nullptr;
        }
        void* grown = g_base.xRealloc(block, bytes);
        if (grown != nullptr)
        {
            *remaining -= g_base.xSize(grown) - before;
        }
        return grown;
    }

    int budgetSize(void* block) { return g_base.xSize(block); }
    int budgetRoundup(int bytes) { return g_base.xRoundup(bytes); }
    int budgetInit(void* appData) { return g_base.xInit(appData); }
    void budgetShutdown(void* appData) { g_base.xShutdown(appData); }
}

namespace SqliteHeapBudget
{
    bool install()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_base) != SQLITE_OK)
            {
                return;
            }
            sqlite3_mem_methods wrapped{budgetMalloc,  budgetFree, budgetRealloc,  budgetSize,
                                        budgetRoundup, budgetInit, budgetShutdown, g_base.pAppData};
            g_installed = sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped) == SQLITE_OK;
        });
        return g_installed;
    }

    bool isInstalled() { return g_installed; }

    bool inScope() { return t_remaining != nullptr; }

    Scope::Scope(int64_t bytes) : _remaining(bytes), _outer(t_remaining) { t_remaining = &_remaining; }

    Scope::~Scope() { t_remaining = _outer; }
}
