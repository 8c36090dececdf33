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
// a sighting therefore needs the mark across the whole window and a better match than the twins'
// windows that would explain it, and presence needs two sightings one repetition apart, which
// noise does not give, whose leads over those windows add up to a clear one. Chips at the edge of
// silence are left out: their level jumps drown the mark.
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

        // Codes share their registers' distance with at most three others.
        static constexpr size_t kMaxTwins = 3;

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

    // A window's lead over one window of a twin that would explain it: its match in the chips only
    // it holds less the twin's in the chips only the twin holds, and the deviation energy of those
    // chips, the noise the lead is set against. Not seen where the twin's window holds no sound or
    // would start before the audio.
    struct _Lead_t
    {
        float lead = 0;
        float spread = 0;
        bool seen = false;
    };
    // Against each twin's window after a window and the one before it, twin by twin.
    using Leads = std::array<_Lead_t, 2 * CodeBook::kMaxTwins>;

    // A rotation by fewer chips than this is told apart from its original by too little audio.
    constexpr size_t kTwinSegmentChips = 16;

    // The newest kHistorySamples samples as running sums of their magnitudes and of their quiet
    // samples, by absolute position: a chip's level anywhere costs one subtraction, and taking in a
    // sample two additions, however often a long call makes the detector examine the history.
    class History
    {
    public:
        History();

        void append(const int16_t* samples, size_t count);
        void clear();
        // Mean magnitude of count samples from an absolute position still held.
        double level(uint64_t start, size_t count) const;
        // How many of them are silent or next to it (magnitude 1 or less): they carry no mark.
        size_t quiet(uint64_t start, size_t count) const;

        // How many samples can be appended before the sample at an absolute position leaves.
        size_t room(uint64_t keepFrom) const;

        size_t fill() const { return _fill; }
        uint64_t total() const { return _total; }
        uint64_t oldest() const { return _total - _fill; }
        size_t sinceLastCheck() const { return _sinceLastCheck; }
        void checked() { _sinceLastCheck = 0; }

    private:
        // The sums over every sample before an absolute position, for the positions oldest() to
        // total(), in a ring; unsigned, so a difference stays exact when a sum wraps.
        std::vector<uint64_t> _levels;
        std::vector<uint32_t> _quiet;
        // Where the sums before total() sit.
        size_t _sumIndex = 0;
        size_t _fill = 0;
        uint64_t _total = 0;
        size_t _sinceLastCheck = 0;

        // The ring index of the sums before an absolute position, oldest() to total().
        size_t sumIndex(uint64_t position) const;
    };

    // The window of greatest match with each scanned code among those that start in each half
    // chip, over the last kTrailChips chips: where a code's twin would sit, the twin's own window
    // there tells which of the two the audio carries. The greatest match is the most the twin can
    // claim there, whichever way the candidate's window is off the mark by a fraction of a chip.
    class CorrelationTrail
    {
    public:
        // A window, its twins' windows up to a code length either side, and the twins' margin.
        static constexpr size_t kTrailChips = 260;

        // A window's match with the code and the energy of its chip deviations; energy 0 for none.
        struct _Window_t
        {
            float match = 0;
            float energy = 0;
        };

        CorrelationTrail(size_t chipLength, size_t columns);

        void record(uint64_t start, size_t column, const _Window_t& window);
        // The window of greatest match of those that start within half a chip of a position;
        // energy 0 where none was evaluated (before the audio began, or silent throughout).
        _Window_t strongest(size_t column, uint64_t around) const;
        void clear();

    private:
        const size_t _chipLength;
        const size_t _slotLength;
        const size_t _rows;
        const size_t _columns;
        std::vector<_Window_t> _values;
        // The absolute slot each row holds, plus one; 0 for none.
        std::vector<uint64_t> _rowSlot;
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

        // Appends to the history, examining the windows the history would otherwise lose first:
        // every window is examined, however long the calls and whatever the check interval.
        void feed(History& history, const int16_t* samples, size_t count);
        // Evaluates the windows completed since the last scan.
        void scan(History& history);
        // The code best present in the audio of the last repetition.
        _Presence_t present(const History& history) const;
        // The highest correlation of a code in the windows examined since forgetCorrelations().
        double correlationSinceCheck(uint8_t code) const { return _correlationSinceCheck[code]; }
        void forgetCorrelations() { _correlationSinceCheck.fill(0); }
        void reset();

    private:
        struct _Sighting_t
        {
            uint64_t start;
            double correlation;
            Leads leads;
        };
        // A window's match and deviation energy in its first 127 - k chips and in its last k, for a
        // twin k chips away: one part it shares with a twin's window, the other it alone has.
        struct _Split_t
        {
            double headMatch = 0;
            double headEnergy = 0;
            double tailMatch = 0;
            double tailEnergy = 0;
        };
        struct _Held_t
        {
            _Sighting_t sighting;
            std::array<_Split_t, CodeBook::kMaxTwins> splits;
        };
        struct _Track_t
        {
            // Windows above the threshold whose twins' windows are not all evaluated yet.
            std::vector<_Held_t> pending;
            std::vector<_Sighting_t> sightings;
            // The later sighting of the last confirmed pair.
            uint64_t confirmedStart = 0;
            double confirmedCorrelation = 0;
            bool confirmed = false;
        };

        static constexpr int16_t kNotScanned = -1;

        void evaluate(const History& history, uint64_t start);
        bool markSpansTheWindow(uint8_t code, const double* deviations, double match, _Held_t& held) const;
        void hold(uint8_t code, const _Held_t& held);
        void judge(uint64_t evaluated, uint64_t total);
        Leads leadsOverTwins(uint8_t code, const _Held_t& held) const;
        void sight(uint8_t code, const _Sighting_t& sighting, uint64_t total);
        Leads withTwinSightings(uint8_t code, uint64_t first, Leads leads) const;

        const _Layout_t _layout;
        const double _threshold;
        const std::vector<uint8_t> _codes;
        const CodeBook& _book;
        uint64_t _nextWindow = 0;
        std::array<_Track_t, kChips> _tracks;
        // Each scanned code's column in the trail.
        std::array<int16_t, kChips> _column{};
        // How far past a window its twins' windows reach: it is judged once they are evaluated.
        std::array<uint64_t, kChips> _judgedAfter{};
        CorrelationTrail _trail;
        std::array<double, kChips> _correlationSinceCheck{};
    };
}
