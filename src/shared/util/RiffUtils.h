#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class ISigner;
class IVerifier;

// 16-bit PCM RIFF WAVE files with an optional JSON metadata chunk and, with a signer, the
// signer's certificate and a signature over "WAVE" and every chunk but "sig ".
namespace RiffUtils
{
    // What a read found. Fields are filled as the read goes, so a failed read keeps what it had
    // found before the failure (the samples excepted).
    struct WaveContents
    {
        int channels = 0;
        int sampleRate = 0;
        size_t sampleCount = 0;       // of the "data" chunks, also when the samples were not asked for
        std::vector<int16_t> samples; // when asked for
        bool hasJson = false;
        std::string json;
        bool hasCertificate = false;
        std::string certificatePem;
        bool hasSignature = false;
        std::string signatureHex;
    };

    // `sampleCount` counts 16-bit values over all channels; `json` and `signer` may be null. The
    // signer is initialised by the caller. A failed write removes the file.
    bool writePcm16BitWaveFile(const char* path, int channels, int sampleRate, const int16_t* samples,
                               size_t sampleCount, const char* json, ISigner* signer);
    // The same into an open stream, which stays the caller's, with nothing logged: null, or what
    // failed (a format naming the file with one %s). ferror() on the stream tells a failure of the
    // disk from one of the signer's.
    const char* writePcm16BitWave(std::FILE* file, int channels, int sampleRate, const int16_t* samples,
                                  size_t sampleCount, const char* json, ISigner* signer);

    // With `synthesizeMeta` a file without a "json" chunk gets a made-up event document.
    bool readWaveFile(const char* path, IVerifier* verifier, bool synthesizeMeta, bool wantSamples,
                      WaveContents& contents);

    // The same read with every output optional; what it hands out is the caller's to free with
    // array delete, also after a failure.
    bool readPcm16BitWaveFile(const char* path, int* channels, int* sampleRate, int16_t** samples, size_t* sampleCount,
                              char** json, IVerifier* verifier, bool synthesizeMeta, char** certificatePem,
                              char** signatureHex);

    // The event document made up for a timeline file that carries none.
    std::string synthesizeEventMetadata(const std::string& path, size_t sampleCount, int sampleRate,
                                        uint64_t modifiedMs);
}
