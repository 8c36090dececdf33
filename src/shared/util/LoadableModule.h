#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "configuration/policy/ExternalModule.h"
#include "configuration/records/DeviceDescriptors.h"

// The logging callback every module receives: formats the module's message and writes it through
// the process logger under the module's tag. Module levels: 1 error, 2 and 4 debug, 3 info, any
// other error.
void evt_Logger(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

// One codec module in a dynamic library. Its entry point "TavricLM_XVT" receives a record with the
// logging callback and fills the host's buffer with the module's interface block: a 4-byte head,
// then 8-byte function addresses at the offsets below (docs/codec-modules.md).
class LoadableModule
{
public:
    enum EntryOffset_t : size_t
    {
        eoInitializeModule = 4,
        eoDeinitializeModule = 12,
        eoGetModuleDescriptor = 20,
        eoCreateCodec = 28,
        eoDestroyCodec = 36,
        eoStartCodec = 52,
        eoResetCodec = 84,
        eoSetCodecFramingMs = 92,
        eoFeedCodec = 100,
        eoExtractCodec = 108,
        eoDecodeCodec = 116
    };

    using InitializeModule = int (*)(const char* configurationJson);
    using DeinitializeModule = void (*)();
    using GetModuleDescriptor = const char* (*)();
    using CreateCodec = void* (*)(const char* typeJson);
    using DestroyCodec = void (*)(void* handle);
    using StartCodec = int (*)(void* handle);
    using ResetCodec = int (*)(void* handle);
    using SetCodecFramingMs = void (*)(void* handle, uint16_t ms);
    using FeedCodec = int (*)(void* handle, const int16_t* pcm, size_t count, int vad);
    using ExtractCodec = size_t (*)(void* handle, uint8_t* out, size_t* count);
    using DecodeCodec = int (*)(void* handle, const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity);

    static constexpr const char* kEntrySymbol = "TavricLM_XVT";
    static constexpr size_t kInterfaceBufferSize = 513;

    LoadableModule() = default;
    virtual ~LoadableModule();
    LoadableModule(const LoadableModule&) = delete;
    LoadableModule& operator=(const LoadableModule&) = delete;

    // Opens the library, runs its entry point and checks that the block holds the entries every
    // module needs (initialize, deinitialize, describe, create, destroy). False, unloaded, on any
    // failure, each logged at fatal level.
    virtual bool load();
    // Closes the library and drops the attached codec description.
    virtual void unload();

    bool isLoaded() const { return _library != nullptr; }
    void setConfiguration(const ConfigurationObjects::ExternalModule& configuration) { _configuration = configuration; }
    const ConfigurationObjects::ExternalModule& getConfiguration() const { return _configuration; }
    const char* getName() const { return _configuration.name.c_str(); }

    void attachCodecDescriptor(std::unique_ptr<ConfigurationObjects::ExternalCodecDescriptor> descriptor)
    {
        _codecDescriptor = std::move(descriptor);
    }
    const ConfigurationObjects::ExternalCodecDescriptor* getCodecDescriptor() const { return _codecDescriptor.get(); }

    // The entry at an offset of the block; null when unloaded or when the module left it empty.
    // The entries sit 4 bytes past 8-byte alignment, so they are copied out, not dereferenced.
    template <typename Entry>
    Entry entry(EntryOffset_t offset) const
    {
        Entry function = nullptr;
        if (_library != nullptr && _buffer != nullptr && offset + sizeof(function) <= _bufferSize)
            std::memcpy(&function, _buffer.get() + offset, sizeof(function));
        return function;
    }

private:
    void* _library = nullptr;
    std::unique_ptr<uint8_t[]> _buffer;
    size_t _bufferSize = 0;
    std::unique_ptr<ConfigurationObjects::ExternalCodecDescriptor> _codecDescriptor;
    ConfigurationObjects::ExternalModule _configuration;
};
