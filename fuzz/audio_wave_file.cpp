// WAVE files as file microphones and cached audio resources load them, through the reader's
// C-style entry point. The first byte chooses the engine format the samples are converted to; the
// rest is the file. The reader's texts must come from inside the file, and a file that loads must
// convert into exactly the format asked for, with every sample it reports readable.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shared/base/ReferencePtr.h"
#include "shared/util/RiffUtils.h"
#include "tavric/audio/device/CachedAudioResource.h"

namespace
{
    struct _EngineFormat_t
    {
        int rate;
        int channels;
    };
    constexpr _EngineFormat_t kFormats[] = {{16000, 2}, {8000, 1}, {16000, 1}, {8000, 2}};

    // The loaders take a path: one in-memory file, rewritten for every input.
    const std::string& filePath(const uint8_t* bytes, size_t size)
    {
        static const int fd = memfd_create("fuzz-wave", MFD_CLOEXEC);
        static const std::string path = "/proc/self/fd/" + std::to_string(fd);
        FUZZ_CHECK(fd >= 0 && ftruncate(fd, 0) == 0);
        FUZZ_CHECK(size == 0 || pwrite(fd, bytes, size, 0) == static_cast<ssize_t>(size));
        return path;
    }

    bool textFromInside(const char* text, const uint8_t* bytes, size_t size)
    {
        if (text == nullptr)
            return true;
        const size_t length = std::strlen(text);
        const std::string file(reinterpret_cast<const char*>(bytes), size);
        return file.find(std::string(text, length)) != std::string::npos;
    }

    void checkReader(const std::string& path, const uint8_t* bytes, size_t size)
    {
        int channels = 0;
        int rate = 0;
        int16_t* samples = nullptr;
        size_t count = 0;
        char* json = nullptr;
        char* certificate = nullptr;
        char* signature = nullptr;
        const bool read = RiffUtils::readPcm16BitWaveFile(path.c_str(), &channels, &rate, &samples, &count, &json,
                                                          nullptr, false, &certificate, &signature);
        const std::unique_ptr<int16_t[]> ownedSamples(samples);
        const std::unique_ptr<char[]> ownedJson(json), ownedCertificate(certificate), ownedSignature(signature);
        if (!read)
            return;
        FUZZ_CHECK(channels >= 0 && channels <= 0xFFFF && (samples != nullptr || count == 0) && count * 2 <= size);
        FUZZ_CHECK(textFromInside(json, bytes, size) && textFromInside(certificate, bytes, size) &&
                   textFromInside(signature, bytes, size));
    }

    void checkResource(const std::string& path, _EngineFormat_t format)
    {
        const auto resource = makeReferenced<CachedAudioResource>();
        if (!resource->load(path.c_str()))
            return;
        FUZZ_CHECK(resource->getChannels() >= 1 && resource->getSamplingRate() >= 1);
        if (!resource->ensureFormatMatches(format.rate, format.channels))
            return;
        FUZZ_CHECK(resource->getSamplingRate() == format.rate && resource->getChannels() == format.channels);
        FUZZ_CHECK(resource->getSampleCount() % static_cast<size_t>(format.channels) == 0);
        // Copied, so every sample it reports is read.
        const std::vector<int16_t> samples(resource->getSamples(), resource->getSamples() + resource->getSampleCount());
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    Fuzz::InputReader input(data, size);
    const _EngineFormat_t format = kFormats[input.byte() % std::size(kFormats)];
    const std::string& path = filePath(input.rest(), input.restSize());
    checkReader(path, input.rest(), input.restSize());
    checkResource(path, format);
    return 0;
}
