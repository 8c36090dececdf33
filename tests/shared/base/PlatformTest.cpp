/*
 * Checks thread naming and the process-wide platform state. The naming tests compare the name the
 * kernel holds with the one the platform layer returns, mostly on short-lived threads so that the
 * names vanish with them. The lifecycle tests share one init count, audio switch and environment,
 * so each balances its inits with deinits and removes the variables it set.
 */
#include "shared/base/Platform.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

namespace
{
    // Linux limits a thread name to 16 bytes with its terminator, so this buffer holds any name
    // whole.
    std::string kernelThreadName()
    {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        return name;
    }

    // Filling the buffer with 'x' makes a call that writes nothing visible; the result ends at the
    // first terminator.
    std::string platformThreadName(size_t size = 64)
    {
        std::string buffer(size, 'x');
        PlatformGetThreadName(buffer.data(), buffer.size());
        return buffer.c_str();
    }

    TEST(PlatformThreadName, LongNameIsCutForTheKernelButKeptWhole)
    {
        std::thread([] {
            PlatformSetThreadName("apiNotificationQ");
            // The name has 16 characters, one more than the kernel takes, so only the final Q is
            // lost there.
            EXPECT_EQ(kernelThreadName(), "apiNotification");
            EXPECT_EQ(platformThreadName(), "apiNotificationQ");

            const std::string thirty(30, 'n');
            PlatformSetThreadName(thirty.c_str());
            EXPECT_EQ(kernelThreadName(), std::string(15, 'n'));
            EXPECT_EQ(platformThreadName(), thirty);
            EXPECT_EQ(platformThreadName(8), std::string(7, 'n')) << "cut and terminated within size";
        }).join();
    }

    TEST(PlatformThreadName, NullNamesTheThreadEmpty)
    {
        std::thread([] {
            PlatformSetThreadName("before");
            // Setting a real name first shows that null clears it, rather than leaving a new
            // thread's name as it was.
            PlatformSetThreadName(nullptr);
            EXPECT_EQ(kernelThreadName(), "");
            EXPECT_EQ(platformThreadName(), "");
        }).join();
    }

    TEST(PlatformThreadName, CutDoesNotSplitACharacter)
    {
        std::thread([] {
            // 14 ASCII bytes then a two-byte character that would straddle the 15-byte limit.
            PlatformSetThreadName("abcdefghijklmn\xC3\xA9z");
            // 14 bytes plus the two of the next character make 16, over the limit of 15, so the
            // whole character goes.
            EXPECT_EQ(kernelThreadName(), "abcdefghijklmn");
        }).join();
    }

    TEST(PlatformThreadName, UnnamedThreadReadsTheKernelName)
    {
        std::thread([] {
            // This bypasses PlatformSetThreadName, so the platform getter has to fall back on the
            // kernel's name.
            pthread_setname_np(pthread_self(), "plainPthread");
            EXPECT_EQ(platformThreadName(), "plainPthread");
        }).join();
    }

    // The first thread's kernel name is the process's, which ps, pgrep and killall go by.
    TEST(PlatformThreadName, TheFirstThreadIsNamedForTheLogsOnly)
    {
        const std::string process = kernelThreadName();
        PlatformSetThreadName("main");
        EXPECT_EQ(kernelThreadName(), process);
        EXPECT_EQ(platformThreadName(), "main");
        // Puts the process name in place of "main" for whatever runs later on this thread.
        PlatformSetThreadName(process.c_str());
    }

    TEST(PlatformLifecycle, CountNeverGoesBelowZeroAndSigpipeIsIgnored)
    {
        // Drains inits left by earlier tests, so the exact counts below hold in whatever order the
        // tests run.
        while (PlatformGetInitCount() > 0)
        {
            PlatformDeinit();
        }
        // Restoring the default action first proves that it is PlatformInit that ignores the
        // signal.
        std::signal(SIGPIPE, SIG_DFL);
        EXPECT_TRUE(PlatformInit());
        EXPECT_TRUE(PlatformInit());
        EXPECT_EQ(PlatformGetInitCount(), 2);
        PlatformDeinit();
        PlatformDeinit();
        // One deinit more than there were inits; the count has to stay at 0 instead of reaching
        // -1.
        PlatformDeinit();
        EXPECT_EQ(PlatformGetInitCount(), 0);

        struct sigaction action
        {};
        sigaction(SIGPIPE, nullptr, &action);
        EXPECT_EQ(action.sa_handler, SIG_IGN);
    }

    TEST(PlatformLifecycle, AudioTextsSwitchStateOthersChangeNothing)
    {
        PlatformInit();
        EXPECT_TRUE(PlatformIsAudioAllowed());
        PlatformOnPlatformChangeNotification("TAVRIC_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE");
        EXPECT_FALSE(PlatformIsAudioAllowed());
        // Audio is off here, so a text that wrongly switched it on would show at once. Null and
        // unknown texts must be accepted too.
        for (const char* text :
             {"TAVRIC_PLATFORM_CHANGE_APP_RESUMED", "TAVRIC_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE",
              "not a platform text", "", static_cast<const char*>(nullptr)})
        {
            PlatformOnPlatformChangeNotification(text);
            EXPECT_FALSE(PlatformIsAudioAllowed()) << (text ? text : "null");
        }
        PlatformOnPlatformChangeNotification("TAVRIC_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE");
        EXPECT_TRUE(PlatformIsAudioAllowed());

        PlatformOnPlatformChangeNotification("TAVRIC_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE");
        PlatformInit();
        EXPECT_TRUE(PlatformIsAudioAllowed()) << "every init allows audio again";
        PlatformDeinit();
        PlatformDeinit();
    }

    TEST(PlatformLifecycle, InitReadsFileSecretsSwitch)
    {
        setenv("TAVRIC_PLATFORM_USE_FILE_SECRETS", "yes", 1);
        PlatformInit();
        EXPECT_TRUE(PlatformIsUsingFileSecrets());
        unsetenv("TAVRIC_PLATFORM_USE_FILE_SECRETS");
        // The count is already above zero, yet this init must read the variable again for the
        // switch to go off.
        PlatformInit();
        EXPECT_FALSE(PlatformIsUsingFileSecrets());
        PlatformDeinit();
        PlatformDeinit();
    }

    TEST(PlatformAbortDeathTest, AbortsOrTraps)
    {
        unsetenv("TAVRIC_PLATFORM_DEBUG_ON_ABORT");
        PlatformInit();
        // The death checks run PlatformAbort in a child process, so this one survives to test the
        // next setting.
        EXPECT_DEATH(PlatformAbort(), "");
        setenv("TAVRIC_PLATFORM_DEBUG_ON_ABORT", "1", 1);
        PlatformInit();
        EXPECT_EXIT(PlatformAbort(), testing::KilledBySignal(SIGTRAP), "");
        unsetenv("TAVRIC_PLATFORM_DEBUG_ON_ABORT");
        // Initializes once more with the variable unset; the three deinits then balance the three
        // inits.
        PlatformInit();
        PlatformDeinit();
        PlatformDeinit();
        PlatformDeinit();
    }
}
