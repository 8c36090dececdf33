// A WAVE file as the timeline's rebuild, cached audio and the interface's verification read it.
// A file that reads is written again from what was read and reads the same; a made-up event
// document is JSON naming the file; a file verifies only with a signature and a certificate
// that is PEM text, never a reference to one.

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "shared/crypto/StreamSigners.h"
#include "shared/util/RiffUtils.h"

namespace
{
    std::string scratchPath(const char* suffix) { return "/tmp/tavric-fuzz-wave-" + std::to_string(getpid()) + suffix; }

    bool writeAll(const std::string& path, const uint8_t* data, size_t size)
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr)
            return false;
        const bool ok = std::fwrite(data, 1, size, file) == size;
        return std::fclose(file) == 0 && ok;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const std::string path = scratchPath(".wav");
    FUZZ_CHECK(writeAll(path, data, size));
    RiffUtils::WaveContents contents;
    if (RiffUtils::readWaveFile(path.c_str(), nullptr, true, true, contents))
    {
        FUZZ_CHECK(contents.samples.size() == contents.sampleCount);
        FUZZ_CHECK(contents.hasJson);
        RiffUtils::WaveContents own;
        FUZZ_CHECK(RiffUtils::readWaveFile(path.c_str(), nullptr, false, false, own));
        if (!own.hasJson)
        {
            const auto made = nlohmann::json::parse(contents.json, nullptr, false);
            FUZZ_CHECK(!made.is_discarded() && made["tavricEvent"]["uri"] == "file://" + path);
        }
        const std::string again = scratchPath("-again.wav");
        FUZZ_CHECK(RiffUtils::writePcm16BitWaveFile(again.c_str(), contents.channels, contents.sampleRate,
                                                    contents.samples.data(), contents.samples.size(),
                                                    contents.json.c_str(), nullptr));
        RiffUtils::WaveContents reread;
        FUZZ_CHECK(RiffUtils::readWaveFile(again.c_str(), nullptr, false, true, reread));
        FUZZ_CHECK(reread.samples == contents.samples && reread.json == contents.json);
        FUZZ_CHECK(reread.channels == (contents.channels & 0xFFFF) && reread.sampleRate == contents.sampleRate);
        unlink(again.c_str());
    }
    if (contents.hasCertificate)
    {
        EventVerifier verifier;
        RiffUtils::WaveContents verified;
        if (RiffUtils::readWaveFile(path.c_str(), &verifier, false, false, verified))
        {
            FUZZ_CHECK(verified.hasSignature && verified.certificatePem.rfind("-----BEGIN", 0) == 0);
        }
    }
    unlink(path.c_str());
    return 0;
}
