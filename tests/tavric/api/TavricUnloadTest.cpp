// The exit-time unload while other threads still log: none of them may reach a freed logger (ASan
// watches this). Runs in a fresh process of its own, since the unload ends the library for good.

#include "shared/base/Logger.h"
#include "shared/logging/ConsoleLogger.h"
#include "tavric/api/TavricInterface.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
    std::atomic<int> g_unloadHookedLines{0};

    void logWhileTheLibraryUnloads()
    {
        ensureLibraryLoaded();
        auto* const made = dynamic_cast<ConsoleLogger*>(g_logger.load());
        if (made == nullptr)
        {
            std::exit(4);
        }
        // Lines go to the hook, so the racers take the whole line path without flooding the output.
        made->setOutputOverrideHook([](ILogger::Level, const char*, const char*) { g_unloadHookedLines++; });

        std::atomic<bool> unloaded{false};
        std::vector<std::thread> racers;
        for (int i = 0; i < 4; ++i)
        {
            racers.emplace_back([&unloaded] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                int roundsAfterUnload = 0;
                while (roundsAfterUnload < 2000 && std::chrono::steady_clock::now() < deadline)
                {
                    const bool wasUnloaded = unloaded.load();
                    TAVRIC_LOGI("racer", "a line %d", roundsAfterUnload);
                    if (wasUnloaded)
                    {
                        ++roundsAfterUnload;
                    }
                }
            });
        }
        while (g_unloadHookedLines.load() < 100)
        {
            std::this_thread::yield();
        }
        OnUnload();
        unloaded = true;
        for (std::thread& racer : racers)
        {
            racer.join();
        }
        if (g_logger != nullptr)
        {
            std::exit(2);
        }
        // The logger stays usable as an object after the unload; it only writes nothing more.
        const int linesAtUnload = g_unloadHookedLines.load();
        made->i("late", "after the unload");
        std::exit(g_unloadHookedLines.load() == linesAtUnload ? 0 : 3);
    }
}

TEST(TavricUnload, ThreadsLoggingWhileTheLibraryUnloadsNeverReachAFreedLogger)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(logWhileTheLibraryUnloads(), ::testing::ExitedWithCode(0), "");
}

TEST(TavricUnload, UnloadLeavesALoggerTheApplicationPutInPlace)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ensureLibraryLoaded();
            ConsoleLogger applications("test");
            g_logger = &applications;
            OnUnload();
            // Before, the unload deleted whatever g_logger held: here an object on the stack.
            std::exit(g_logger == &applications ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}
