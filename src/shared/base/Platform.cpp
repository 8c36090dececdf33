/*
 * Keeps thread names, the start count and a few process-wide switches. A thread's full name lives
 * in thread-local storage, so setting and getting it needs no lock, and a thread never named here
 * falls back to its kernel name. The switches are atomics that PlatformInit sets again on each
 * call, while PlatformDeinit lowers only the count and leaves them and the signal setting as they
 * are.
 */
#include "shared/base/Platform.h"

#include "shared/base/Logger.h"
#include "shared/base/UtilsBasics.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{
    // The kernel's limit for a thread name, without its terminator.
    constexpr size_t kKernelThreadNameBytes = 15;
    // Names up to this many bytes are kept whole for the logs.
    constexpr size_t kFullThreadNameBytes = 63;

    thread_local char t_fullThreadName[kFullThreadNameBytes + 1] = {};
    thread_local bool t_hasFullThreadName = false;

    std::atomic<int> s_initCount{0};
    std::atomic<bool> s_debugOnAbort{false};
    std::atomic<bool> s_useFileSecrets{false};
    std::atomic<bool> s_audioDisallowed{false};

    // Cuts at most `limit` bytes without splitting a UTF-8 sequence.
    size_t cutLength(const char* text, size_t limit)
    {
        // Looking one byte past the limit tells a text that just fits from one that must be cut.
        size_t length = strnlen(text, limit + 1);
        if (length <= limit)
        {
            return length;
        }
        length = limit;
        // Backs up while the first dropped byte continues a sequence. With a limit of 15, 14 ASCII
        // bytes and a two-byte character are cut to 14, since byte 15 is the character's second
        // half.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        {
            --length;
        }
        return length;
    }
}

void PlatformSetThreadName(const char* name)
{
    if (name == nullptr)
    {
        name = "";
    }
    // The first thread's kernel name is the process's (/proc/<pid>/comm): ps, pgrep, pidof and
    // killall find the process by it, so it keeps the program's name.
    if (gettid() != getpid())
    {
        char kernelName[kKernelThreadNameBytes + 1] = {};
        std::memcpy(kernelName, name, cutLength(name, kKernelThreadNameBytes));
        pthread_setname_np(pthread_self(), kernelName);
    }

    // Clearing first supplies the terminator and removes the tail of a longer earlier name.
    std::memset(t_fullThreadName, 0, sizeof(t_fullThreadName));
    std::memcpy(t_fullThreadName, name, cutLength(name, kFullThreadNameBytes));
    // Set even for an empty name, so the getter then returns "" and not the kernel name.
    t_hasFullThreadName = true;
}

void PlatformGetThreadName(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
    {
        return;
    }
    std::memset(buffer, 0, size);
    const char* name = t_fullThreadName;
    char kernelName[kKernelThreadNameBytes + 1] = {};
    if (!t_hasFullThreadName)
    {
        if (pthread_getname_np(pthread_self(), kernelName, sizeof(kernelName)) != 0)
        {
            return;
        }
        name = kernelName;
    }
    // The zero fill above provides the terminator; a size of 1 therefore yields an empty string.
    std::memcpy(buffer, name, std::min(std::strlen(name), size - 1));
}

bool PlatformInit()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    s_debugOnAbort = Utils::getEnvBool("TAVRIC_PLATFORM_DEBUG_ON_ABORT", false);
    s_useFileSecrets = Utils::getEnvBool("TAVRIC_PLATFORM_USE_FILE_SECRETS", false);
    s_audioDisallowed = false;
    // fetch_add returns the earlier count, so this runs again if the count has dropped back to 0
    // before a new start.
    if (s_initCount.fetch_add(1) == 0)
    {
        std::signal(SIGPIPE, SIG_IGN);
    }
    return true;
}

void PlatformDeinit()
{
    int count = s_initCount.load();
    // A failed exchange reloads count and the loop tests it again, so surplus calls stop at 0 and
    // never make the count negative.
    while (count > 0 && !s_initCount.compare_exchange_weak(count, count - 1))
    {}
}

int PlatformGetInitCount() { return s_initCount.load(); }

bool PlatformIsAudioAllowed() { return !s_audioDisallowed.load(); }

bool PlatformIsUsingFileSecrets() { return s_useFileSecrets.load(); }

void PlatformOnPlatformChangeNotification(const char* text)
{
    if (text == nullptr)
    {
        return;
    }
    if (std::strcmp(text, "TAVRIC_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE") == 0)
    {
        // Holds until the online text arrives or PlatformInit runs again.
        s_audioDisallowed = true;
    }
    else if (std::strcmp(text, "TAVRIC_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE") == 0)
    {
        s_audioDisallowed = false;
    }
}

void PlatformAbort()
{
    if (s_debugOnAbort.load())
    {
        std::raise(SIGTRAP);
        return;
    }
    std::abort();
}

namespace
{
    // The host hooks have no platform service behind them here: each says so, loudly.
    void logHookNotDefined(const char* hook)
    {
        TAVRIC_LOGF("====TavricInterface====", "%s not defined for this platform", hook);
    }
}

void PlatformRequestBeginServiceDiscovery(const char*, int)
{
    logHookNotDefined("PlatformRequestBeginServiceDiscovery");
}

void PlatformRequestEndServiceDiscovery(const char*, int) { logHookNotDefined("PlatformRequestEndServiceDiscovery"); }

std::string PlatformGetAudioDeviceList(bool)
{
    logHookNotDefined("PlatformGetAudioDeviceList");
    return "";
}
