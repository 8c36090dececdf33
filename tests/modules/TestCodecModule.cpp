// A codec module for the tests, built in several variants (TEST_MODULE_VARIANT) that each break
// one rule of the module interface. The codec itself keeps the high byte of each 8000 Hz mono
// sample. The module reports what it is asked through the host's logging callback, tag
// "TestModule", so tests can follow the calls and their order.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifndef TEST_MODULE_VARIANT
// A build that does not choose a variant gets the well-behaved module.
#define TEST_MODULE_VARIANT 0
#endif

namespace
{
    // The numbers are what a build passes as TEST_MODULE_VARIANT, so they must not be renumbered
    // on their own. The preprocessor cannot see enumerators, which is why the choice of the
    // exported name further down compares with a plain 1.
    enum Variant
    {
        vGood = 0,
        vNoEntrySymbol = 1,
        vEntryFails = 2,
        vInitializeFails = 3,
        vBadDescriptor = 4,
        vNoOptionalEntries = 5,
        vCreateFails = 6,
        vNoDescriptorEntry = 7
    };
    constexpr int kVariant = TEST_MODULE_VARIANT;

    using Logger = void (*)(int, const char*, const char*, ...);
    // Null until the entry function stores the host's callback; until then MODULE_LOG does
    // nothing. The codecs made by this module share it.
    Logger g_log = nullptr;

// The do-while makes the macro a single statement, so it can stand with a semicolon in an if
// without braces.
#define MODULE_LOG(level, ...)                                                                                         \
    do                                                                                                                 \
    {                                                                                                                  \
        if (g_log != nullptr)                                                                                          \
            g_log(level, "TestModule", __VA_ARGS__);                                                                   \
    } while (false)

    // The cache holds samples that were fed but not yet extracted. It may hold less than a frame
    // or several frames.
    struct Codec
    {
        bool encoder = false;
        unsigned framingMs = 20;
        std::vector<int16_t> cache;
    };

    // Zero means success. The line is logged before the result is chosen, so a test sees the call
    // in the failing variant too.
    int initializeModule(const char* configuration)
    {
        MODULE_LOG(3, "initialized with %s", configuration);
        return kVariant == vInitializeFails ? 1 : 0;
    }

    void deinitializeModule() { MODULE_LOG(3, "deinitialized"); }

    // Both results are string literals: they stay valid while the module is loaded, and the host
    // must not free them.
    const char* getModuleDescriptor()
    {
        if (kVariant == vBadDescriptor)
            return "{not json";
        return R"({"rtpPayloadType":101,"samplingRate":8000,"channels":1,"rtpTsMultiplier":8})";
    }

    // The kind is found by substring, so a type that contains "encoder" makes an encoder. The
    // caller owns the result and gives it back through destroyCodec. The failing variant returns
    // null after logging the call.
    void* createCodec(const char* type)
    {
        MODULE_LOG(3, "create %s", type);
        if (kVariant == vCreateFails)
            return nullptr;
        auto* codec = new Codec;
        codec->encoder = std::strstr(type, "encoder") != nullptr;
        return codec;
    }

    void destroyCodec(void* handle)
    {
        MODULE_LOG(3, "destroy");
        delete static_cast<Codec*>(handle);
    }

    int startCodec(void*)
    {
        MODULE_LOG(3, "start");
        return 0;
    }

    int resetCodec(void* handle)
    {
        MODULE_LOG(3, "reset");
        static_cast<Codec*>(handle)->cache.clear();
        return 0;
    }

    void setCodecFramingMs(void* handle, uint16_t ms)
    {
        MODULE_LOG(3, "framing %u", static_cast<unsigned>(ms));
        // A framing of zero is logged but otherwise ignored, as it would make a frame zero samples
        // long; the previous value stays.
        if (ms != 0)
            static_cast<Codec*>(handle)->framingMs = ms;
    }

    // Copies the samples, so the caller may reuse its buffer at once. No frame is produced here;
    // that happens in extractCodec.
    int feedCodec(void* handle, const int16_t* pcm, size_t count, int)
    {
        auto* codec = static_cast<Codec*>(handle);
        codec->cache.insert(codec->cache.end(), pcm, pcm + count);
        return 0;
    }

    // Hands out one frame per call, oldest samples first. At 8000 Hz a millisecond has 8 samples,
    // so 20 ms make 160 samples and, at one byte each, 160 bytes; with 200 samples cached, one
    // call succeeds and 40 remain. Below a full frame it returns 0 and does not touch *count. The
    // out buffer must have room for a whole frame, as *count is not read as a limit.
    size_t extractCodec(void* handle, uint8_t* out, size_t* count)
    {
        auto* codec = static_cast<Codec*>(handle);
        const size_t frame = 8u * codec->framingMs;
        if (codec->cache.size() < frame)
            return 0;
        for (size_t i = 0; i < frame; ++i)
            out[i] = static_cast<uint8_t>(codec->cache[i] >> 8);
        codec->cache.erase(codec->cache.begin(), codec->cache.begin() + static_cast<long>(frame));
        *count = frame;
        return frame;
    }

    // Turns each byte into one sample. The byte is read as signed first, so 0xFF becomes -1 * 256
    // = -256, and a sample of 0x1234 that was encoded as 0x12 comes back as 0x1200. Payload beyond
    // the capacity is cut off, and the result is the number of samples written.
    int decodeCodec(void*, const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
    {
        const size_t samples = length < capacity ? length : capacity;
        for (size_t i = 0; i < samples; ++i)
            pcm[i] = static_cast<int16_t>(static_cast<int8_t>(payload[i]) * 256);
        return static_cast<int>(samples);
    }

    // Writes the bytes of a function pointer with memcpy because offsets such as 4 and 12 are not
    // multiples of 8, so a direct store could be misaligned.
    template <typename Function>
    void put(uint8_t* block, size_t offset, Function function)
    {
        std::memcpy(block + offset, &function, sizeof(function));
    }

#pragma pack(push, 1)
    // Packed, so the pointer follows the size directly: 4 + 8 = 12 bytes, the value the entry
    // function insists on. With normal alignment it would take 16.
    struct ModuleRecord
    {
        int32_t size;
        Logger logger;
    };
#pragma pack(pop)

    // Runs when the library is unloaded and still logs through the host's callback, so that
    // function must remain callable until then.
    __attribute__((destructor)) void unloaded() { MODULE_LOG(3, "unloaded"); }
}

// The variant without the entry symbol exports the same function under another name.
#if TEST_MODULE_VARIANT == 1
#define TEST_MODULE_ENTRY TavricLM_Other
#else
#define TEST_MODULE_ENTRY TavricLM_XVT
#endif

// Fills the host's table of function pointers and returns 0, or returns 1 and leaves the table
// alone. The last slot starts at 116 and takes 8 bytes, hence the minimum of 124. The logger is
// stored before the failing variant returns, so that call can be logged too. Slots without a
// function, such as 44 or those a variant skips, are not cleared, so the host sees there what it
// put in itself.
extern "C" __attribute__((visibility("default"))) int64_t TEST_MODULE_ENTRY(const ModuleRecord* record, uint8_t* block,
                                                                            uint32_t size)
{
    if (record == nullptr || record->size != 12 || size < 124)
        return 1;
    g_log = record->logger;
    MODULE_LOG(3, "entry called with a block of %u bytes", static_cast<unsigned>(size));
    if (kVariant == vEntryFails)
        return 1;
    put(block, 4, &initializeModule);
    put(block, 12, &deinitializeModule);
    if (kVariant != vNoDescriptorEntry)
        put(block, 20, &getModuleDescriptor);
    put(block, 28, &createCodec);
    put(block, 36, &destroyCodec);
    if (kVariant != vNoOptionalEntries)
    {
        put(block, 52, &startCodec);
        put(block, 84, &resetCodec);
        put(block, 92, &setCodecFramingMs);
    }
    put(block, 100, &feedCodec);
    put(block, 108, &extractCodec);
    put(block, 116, &decodeCodec);
    return 0;
}
