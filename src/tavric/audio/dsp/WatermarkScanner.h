#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavric/audio/dsp/Watermarking.h"

// How the watermark detectors find a code in audio. The mark scales each sample by (1 + chip x
// gain), so it shows in the level of each chip relative to its neighbours; a window of one code
// length is correlated with a code wherever it starts. Codes whose registers run the same
// distance apart are rotations of one another, and a rotation matches a part of the other's mark;
// a sighting therefore needs the mark across the whole window, and presence needs two sightings
// one repetition apart, which noise does not give.
namespace Watermarking::Detection
{
    constexpr size_t kHistorySamples = 32768;
    // The chips of a window as floats, padded with a zero to whole groups of four.
    constexpr size_t kPaddedChips = 128;
    using ChipLevels = std::array<float, kPaddedChips>;

    struct _Layout_t
    {
        size_t chipLength;
        size_t sequenceLength;
        size_t periodLength;
        // Samples from one start of the code to the next.
        size_t repetition;
        // Window starts are tried this far apart, a quarter chip.
        size_t searchStep;
    };

    // The code of every identifier modulo 127, and which codes are rotations of one another.
    class CodeBook
    {
    public:
        struct _Twin_t
        {
            uint8_t code;
            // This code is the other one rotated: chip i here is chip (i + shift) mod 127 there.
            uint8_t shift;
        };

        static const CodeBook& instance();

        const Code& code(size_t index) const { return _codes[index]; }
        const ChipLevels& chips(size_t index) const { return _chips[index]; }
        const std::vector<_Twin_t>& twins(size_t index) const { return _twins[index]; }
        // Whether a detector cannot tell the code from a rotation of it: one fewer than
        // kTwinSegmentChips away, or any rotation when the code repeats without a gap.
        bool ambiguous(size_t index, bool continuous) const;

    private:
        CodeBook();

        std::array<Code, kChips> _codes{};
        // The same codes as floats: every window is matched against all of them.
        std::array<ChipLevels, kChips> _chips{};
        std::array<std::vector<_Twin_t>, kChips> _twins;
    };

    // A rotation by fewer chips than this is told apart from its original by too little audio.
    constexpr size_t kTwinSegmentChips = 16;

    // The newest kHistorySamples samples, their absolute position, and the running sums of their
    // magnitudes, so a chip's level anywhere costs one subtraction.
    class History
    {
    public:
        History();

        void append(const int16_t* samples, size_t count);
        void clear();
        // Brings the magnitude sums up to date; before level().
        void sumLevels();
        // Mean magnitude of count samples from an absolute position still held.
        double level(uint64_t start, size_t count) const;

        size_t fill() const { return _fill; }
        uint64_t total() const { return _total; }
        uint64_t oldest() const { return _total - _fill; }
        size_t sinceLastCheck() const { return _sinceLastCheck; }
        void checked() { _sinceLastCheck = 0; }

    private:
        std::vector<int16_t> _ring;
        std::vector<int64_t> _levels;
        size_t _writeIndex = 0;
        size_t _fill = 0;
        uint64_t _total = 0;
        size_t _sinceLastCheck = 0;
    };

    // Looks for a set of codes in every window of the history once, as the windows complete.
    class Scanner
    {
    public:
        struct _Presence_t
        {
            bool present = false;
            uint8_t code = 0;
            // The weaker of the two sightings.
            double correlation = 0;
        };

        Scanner(const _Layout_t& layout, double threshold, std::vector<uint8_t> codes);

        // Evaluates the windows completed since the last scan.
        void scan(History& history);
        // The code best present in the audio of the last repetition.
        _Presence_t present(const History& history) const;
        // The highest correlation of a code in the last scan's windows.
        double lastCorrelation(uint8_t code) const { return _lastCorrelation[code]; }
        void reset();

    private:
        struct _Sighting_t
        {
            uint64_t start;
            double correlation;
        };
        struct _Track_t
        {
            std::vector<_Sighting_t> sightings;
            // The later sighting of the last confirmed pair.
            uint64_t confirmedStart = 0;
            double confirmedCorrelation = 0;
            bool confirmed = false;
        };

        void evaluate(const History& history, uint64_t start);
        bool markSpansTheWindow(uint8_t code, const double* deviations, double match) const;
        void sight(uint8_t code, uint64_t start, double correlation, uint64_t total);
        bool mayBeATwinsMark(uint8_t code, const _Track_t& track, const History& history) const;

        const _Layout_t _layout;
        const double _threshold;
        const std::vector<uint8_t> _codes;
        const CodeBook& _book;
        uint64_t _nextWindow = 0;
        std::array<_Track_t, kChips> _tracks;
        std::array<bool, kChips> _scanned{};
        std::array<double, kChips> _lastCorrelation{};
    };
}
