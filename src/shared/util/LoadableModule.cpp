/*
 * Opens a shared library, has its entry point fill a buffer with function entries, and accepts it
 * only when the required entries are there. load() first drops any earlier library, and each
 * failure after the open goes through unload(), so a false result leaves no library held. The
 * module logs through evt_Logger(), which formats into one static buffer behind a lock.
 */
#include "shared/util/LoadableModule.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include "shared/base/Logger.h"

namespace
{
    constexpr const char* TAG = "Lm";

    // What the entry point receives: its size, then the logging callback, packed.
#pragma pack(push, 1)
    struct _ModuleRecord_t
    {
        int32_t size;
        void (*logger)(int, const char*, const char*, ...);
    };
#pragma pack(pop)
    // 4 bytes of size and an 8-byte pointer with no padding; natural alignment would give 16. A
    // build with 4-byte pointers stops here.
    static_assert(sizeof(_ModuleRecord_t) == 12);

    using EntryPoint = int64_t (*)(const _ModuleRecord_t* record, uint8_t* buffer, uint32_t size);

    std::mutex g_loggingLock;
    char g_loggingBuff[32768];

    // Passing null for %s is undefined, and both a module's tag and dlerror() can be null.
    const char* textOf(const char* text) { return text != nullptr ? text : "(null)"; }

    // A library anyone but its owner may rewrite runs their code in this process. The file is
    // the one the loader mapped: a bare name is found on the library search path, not here.
    void warnWhenWritableByOthers(void* library)
    {
        // The map belongs to the loader and is not freed here.
        const link_map* map = nullptr;
        if (::dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
            return;
        struct stat status
        {};
        if (::stat(map->l_name, &status) == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            TAVRIC_LOGW(TAG, "module file '%s' is writable by group or others", map->l_name);
    }
}

void evt_Logger(int level, const char* tag, const char* format, ...)
{
    // Held until the line is logged, since all threads share the buffer. Text beyond 32767
    // characters is cut.
    std::lock_guard<std::mutex> guard(g_loggingLock);
    if (format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(g_loggingBuff, sizeof(g_loggingBuff), format, args);
    va_end(args);
    const char* const moduleTag = textOf(tag);
    // Levels without a case of their own are logged as errors.
    switch (level)
    {
    case 2:
    case 4: TAVRIC_LOGD(moduleTag, "%s", g_loggingBuff); break;
    case 3: TAVRIC_LOGI(moduleTag, "%s", g_loggingBuff); break;
    default: TAVRIC_LOGE(moduleTag, "%s", g_loggingBuff); break;
    }
}

LoadableModule::~LoadableModule() { unload(); }

bool LoadableModule::load()
{
    unload();
    const char* const file = _configuration.file.c_str();
    _library = ::dlopen(file, RTLD_LAZY | RTLD_LOCAL);
    if (_library == nullptr)
    {
        // Saved first, because the logging call may change errno.
        const int error = errno;
        TAVRIC_LOGF(TAG, "dlopen('%s') failed, errno=%d", file, error);
        TAVRIC_LOGF(TAG, "dlopen('%s'): %s", file, textOf(::dlerror()));
        return false;
    }
    warnWhenWritableByOthers(_library);
    ::dlerror();
    // The older error was cleared just above, so the dlerror() text logged below belongs to this
    // lookup.
    auto entryPoint = reinterpret_cast<EntryPoint>(::dlsym(_library, kEntrySymbol));
    if (entryPoint == nullptr)
    {
        const int error = errno;
        TAVRIC_LOGF(TAG, "cannot load symbol '%s', errno=%d", kEntrySymbol, error);
        TAVRIC_LOGF(TAG, "dlsym('%s'): %s", kEntrySymbol, textOf(::dlerror()));
        unload();
        return false;
    }

    const _ModuleRecord_t record{static_cast<int32_t>(sizeof(_ModuleRecord_t)), &evt_Logger};
    if (_bufferSize < kInterfaceBufferSize - 1)
    {
        // The buffer stays for later loads, which clear and refill it.
        _buffer = std::make_unique<uint8_t[]>(kInterfaceBufferSize);
        _bufferSize = kInterfaceBufferSize;
    }
    // Entries a module leaves out must read as null.
    std::memset(_buffer.get(), 0, _bufferSize);
    // Any result other than 0 is the module's refusal.
    if (entryPoint(&record, _buffer.get(), static_cast<uint32_t>(_bufferSize)) != 0)
    {
        TAVRIC_LOGF(TAG, "%s() failed in '%s'", kEntrySymbol, file);
        unload();
        return false;
    }
    // A module lacking one of these is refused now instead of failing at the first call through a
    // null entry.
    for (const EntryOffset_t required :
         {eoInitializeModule, eoDeinitializeModule, eoGetModuleDescriptor, eoCreateCodec, eoDestroyCodec})
    {
        if (entry<void (*)()>(required) == nullptr)
        {
            TAVRIC_LOGF(TAG, "module '%s' has no entry at offset %zu", file, static_cast<size_t>(required));
            unload();
            return false;
        }
    }
    return true;
}

void LoadableModule::unload()
{
    if (_library != nullptr)
    {
        ::dlclose(_library);
        // Keeps a second unload() from closing the same handle again; load() and the destructor
        // call it whether or not a library is open.
        _library = nullptr;
    }
    _codecDescriptor.reset();
}
