#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

// Hides a 16-bit identifier in 16-bit PCM by spreading a 127-chip code over the audio, and finds
// it again. The mark scales each sample by (1 + chip x gain), so it rides on the signal's own
// level; the detectors correlate the code with the chips' relative level changes and report a
// code once they have seen it in two repetitions (docs/audio-watermark.md).
namespace Watermarking
{
    // The same fields and rules for both classes; a constructor refuses a configuration that
    // breaks one with an invalid-argument exception. The defaults find a mark in speech within
    // a few seconds; a weaker one drowns in the level changes of speech itself.
    struct Config
    {
        uint32_t sampleRate = 8000;        // 8000, 16000 or 48000
        float signatureStrength = 0.3f;    // 0.01 to 0.30, the embedding gain
        float correlationThreshold = 0.4f; // 0.10 to 0.50, the decision threshold
        uint32_t periodMs = 2000;          // the code repeats at this period
        uint32_t chipRate = 100;           // chips per second
    };

    constexpr size_t kChips = 127;
    using Code = std::array<int8_t, kChips>;

    // The +1/-1 chips of an identifier; identifiers 127 apart share one code.
    Code spreadingCode(uint16_t identifier);
    // Whether the detectors of this configuration cannot tell the identifier's code from another's
    // rotation of it: the extractor refuses to name such an identifier, and a loop detector of one
    // may take its twin's audio for its own. Throws for an invalid configuration.
    bool isAmbiguous(uint16_t identifier, const Config& config);

    // The two 7-bit shift registers behind the code: each shifts right with the parity of its two
    // taps entering at bit 6, and runs through all 127 non-zero states.
    constexpr uint8_t kTapsA = 0x41; // bits 0 and 6: x^7 + x^6 + 1
    constexpr uint8_t kTapsB = 0x09; // bits 0 and 3: x^7 + x^3 + 1
    uint8_t stepRegister(uint8_t state, uint8_t taps);

    struct _LoopResult_t
    {
        bool detected = false;
        double confidence = 0;
    };

    struct _ExtractionResult_t
    {
        bool found = false;
        uint16_t enterpriseId = 0;
        double correlation = 0;
        // A code was present but is ambiguous: not found, and enterpriseId the lowest identifier
        // of 1 to 500 that carries it.
        bool ambiguous = false;
    };

    // Marks outgoing audio with its own identifier and watches incoming audio for it.
    class WatermarkLoopDetector
    {
    public:
        using Config = Watermarking::Config;

        WatermarkLoopDetector(uint16_t identifier, const Config& config);
        ~WatermarkLoopDetector();
        WatermarkLoopDetector(WatermarkLoopDetector&&) noexcept;
        WatermarkLoopDetector& operator=(WatermarkLoopDetector&&) noexcept;

        void embedWatermark(int16_t* samples, size_t count);
        // Decides at most every 100 ms of audio, and only that its code is present in the last
        // repetition; between decisions it answers false with the last confidence.
        _LoopResult_t detectLoop(const int16_t* samples, size_t count);
        double getConfidence() const;
        void reset();

    private:
        struct State;
        uint16_t _identifier;
        Config _config;
        std::unique_ptr<State> _state;
    };

    // Scans incoming audio for the codes of identifiers 1 to 500 and reports the best match.
    class EnterpriseIdExtractor
    {
    public:
        using Config = Watermarking::Config;

        explicit EnterpriseIdExtractor(const Config& config);
        ~EnterpriseIdExtractor();
        EnterpriseIdExtractor(EnterpriseIdExtractor&&) noexcept;
        EnterpriseIdExtractor& operator=(EnterpriseIdExtractor&&) noexcept;

        // Scans at most every 500 ms of audio and names the code best present in the last
        // repetition; between scans it answers nothing found.
        _ExtractionResult_t extractEnterpriseId(const int16_t* samples, size_t count);
        void reset();

    private:
        struct State;
        void logScan() const;
        Config _config;
        std::unique_ptr<State> _state;
    };
}
