/*
 * Puts a per-thread byte budget in front of SQLite's own allocator. install() saves the original
 * methods in g_base and registers wrappers that charge, credit or refuse before passing the call
 * on. A Scope points the thread-local variables at its own counter, flag and deadline, and its
 * destructor restores the previous ones; with no Scope on the thread the wrappers just forward.
 */
#include "shared/storage/SqliteHeapBudget.h"

#include <sqlite3.h>

#include <mutex>

#include "shared/storage/StatementDeadline.h"

namespace
{
    sqlite3_mem_methods g_base{};
    bool g_installed = false;
    // Bytes the current thread's statement may still take; null outside a Scope.
    thread_local int64_t* t_remaining = nullptr;
    thread_local bool* t_refused = nullptr;
    thread_local const StatementDeadline* t_deadline = nullptr;

    // Compares before anything is allocated: with 1000 bytes left, a request for 1024 is refused,
    // as is one of any size once the deadline has passed. The flag lets the Scope tell this from
    // other memory failures.
    bool refused(const int64_t* remaining, int64_t bytes)
    {
        const bool refusing =
            remaining != nullptr && (bytes > *remaining || (t_deadline != nullptr && t_deadline->passed()));
        if (refusing)
        {
            *t_refused = true;
        }
        return refusing;
    }

    void* budgetMalloc(int bytes)
    {
        int64_t* remaining = t_remaining;
        // Checks the rounded size, since that is what the allocator will take, and afterwards
        // charges the block's actual size.
        if (refused(remaining, g_base.xRoundup(bytes)))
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
        // The size has to be read before the block is freed.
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
        // Only the difference counts: a 64 byte block resized to a rounded 104 needs 40 more.
        // Shrinking is never refused, even after the deadline.
        const int64_t growth = g_base.xRoundup(bytes) - before;
        if (growth > 0 && refused(remaining, growth))
        {
            return nullptr;
        }
        void* grown = g_base.xRealloc(block, bytes);
        // On failure the old block stays valid and its charge stays as it was.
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
            // Has to precede the registration below, and must not run again after it: g_base would
            // then hold the wrappers, which would call themselves without end.
            if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_base) != SQLITE_OK)
            {
                return;
            }
            sqlite3_mem_methods wrapped{budgetMalloc,  budgetFree, budgetRealloc,  budgetSize,
                                        budgetRoundup, budgetInit, budgetShutdown, g_base.pAppData};
            // SQLite copies the structure, so a local is enough. The call fails once SQLite is
            // initialised.
            g_installed = sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped) == SQLITE_OK;
        });
        return g_installed;
    }

    bool isInstalled() { return g_installed; }

    bool inScope() { return t_remaining != nullptr; }

    // A nested Scope replaces the outer budget instead of adding to it: 200 bytes inside 1000
    // allow 200, and what is allocated there is not charged to the outer one.
    Scope::Scope(int64_t bytes, const StatementDeadline* deadline)
        : _remaining(bytes), _outer(t_remaining), _outerRefused(t_refused), _outerDeadline(t_deadline)
    {
        // These point into the Scope itself, so it has to end on the thread that created it, and
        // nested ones in reverse order.
        t_remaining = &_remaining;
        t_refused = &_refused;
        t_deadline = deadline;
    }

    Scope::~Scope()
    {
        t_remaining = _outer;
        t_refused = _outerRefused;
        t_deadline = _outerDeadline;
    }
}
