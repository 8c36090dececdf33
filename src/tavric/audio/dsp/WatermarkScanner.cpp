#include "tavric/audio/dsp/WatermarkScanner.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Watermarking
{
    namespace
    {
        // Odd 13-bit multipliers that spread identifiers over the registers' seeds. Which ones
        // only relabels identifiers: every choice leaves the same number of codes that are
        // rotations of one another (docs/audio-watermark.md).
        constexpr uint32_t kSeedMultiplierA = 4319;
        constexpr uint32_t kSeedMultiplierB = 4175;

        struct _Seeds_t
        {
            uint8_t a;
            uint8_t b;
        };

        _Seeds_t seedsOf(uint16_t identifier)
        {
            auto seed = [identifier](uint32_t multiplier) {
                const auto value = static_cast<uint8_t>((identifier * multiplier) % kChips);
                return value == 0 ? uint8_t{1} : value;
            };
            return {seed(kSeedMultiplierA), seed(kSeedMultiplierB)};
        }

        // Steps from state 1 to each state of a full-period register.
        std::array<uint8_t, 128> phasesOf(uint8_t taps)
        {
            std::array<uint8_t, 128> phases{};
            uint8_t state = 1;
            for (size_t step = 0; step < kChips; ++step)
            {
                phases[state] = static_cast<uint8_t>(step);
                state = stepRegister(state, taps);
            }
            return phases;
        }
    }

    uint8_t stepRegister(uint8_t state, uint8_t taps)
    {
        const auto feedback = static_cast<uint8_t>(std::popcount(static_cast<unsigned>(state & taps)) & 1);
        return static_cast<uint8_t>((state >> 1) | (feedback << 6));
    }

    Code spreadingCode(uint16_t identifier)
    {
        auto [a, b] = seedsOf(identifier);
        Code code{};
        for (size_t i = 0; i < kChips; ++i)
        {
            code[i] = (a & 1) != (b & 1) ? int8_t{1} : int8_t{-1};
            a = stepRegister(a, kTapsA);
            b = stepRegister(b, kTapsB);
        }
        return code;
    }
}

namespace Watermarking::Detection
{
    namespace
    {
        constexpr double kMinimumEnergy = 1e-6;
        // A chip quieter than this on average carries no usable mark.
        constexpr double kSilentLevel = 1.0;
        // Each part of a sighting's window carries at least this share of the match.
        constexpr double kSegmentShare = 0.4;
        // Sightings kept per code; more only come from noise.
        constexpr size_t kMaxSightings = 32;

        // Each chip's level relative to its neighbours': the mark's +/- gain, with the slower
        // envelope of the audio taken out.
        void chipDeviations(const History& history, uint64_t start, size_t chipLength, double* deviations)
        {
            double levels[kChips];
            for (size_t i = 0; i < kChips; ++i)
                levels[i] = history.level(start + i * chipLength, chipLength);
            for (size_t i = 0; i < kChips; ++i)
            {
                const double base = i == 0            ? levels[1]
                                    : i + 1 == kChips ? levels[i - 1]
                                                      : (levels[i - 1] + levels[i + 1]) / 2;
                deviations[i] = base >= kSilentLevel ? (levels[i] - base) / base : 0;
            }
        }

        double matchOf(const double* deviations, const Code& code, size_t from, size_t to)
        {
            double match = 0;
            for (size_t i = from; i < to; ++i)
                match += deviations[i] * code[i];
            return match;
        }

        uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

        // Eight lanes at a time: the scan matches each window against every code.
        float dot(const ChipLevels& a, const ChipLevels& b)
        {
            using Lanes = float __attribute__((vector_size(32)));
            Lanes sum{};
            for (size_t i = 0; i < kPaddedChips; i += 8)
            {
                Lanes x;
                Lanes y;
                std::memcpy(&x, a.data() + i, sizeof(x));
                std::memcpy(&y, b.data() + i, sizeof(y));
                sum += x * y;
            }
            return sum[0] + sum[1] + sum[2] + sum[3] + sum[4] + sum[5] + sum[6] + sum[7];
        }
    }

    CodeBook::CodeBook()
    {
        const std::array<uint8_t, 128> phasesA = phasesOf(kTapsA);
        const std::array<uint8_t, 128> phasesB = phasesOf(kTapsB);
        std::array<uint8_t, kChips> phaseA{};
        std::array<uint8_t, kChips> lag{};
        for (uint16_t index = 0; index < kChips; ++index)
        {
            _codes[index] = spreadingCode(index);
            std::copy(_codes[index].begin(), _codes[index].end(), _chips[index].begin());
            const _Seeds_t seeds = seedsOf(index);
            phaseA[index] = phasesA[seeds.a];
            lag[index] = static_cast<uint8_t>((phasesB[seeds.b] + kChips - phasesA[seeds.a]) % kChips);
        }
        // Registers the same distance apart give the same code from a later start.
        for (uint8_t y = 0; y < kChips; ++y)
        {
            for (uint8_t x = 0; x < kChips; ++x)
            {
                if (x != y && lag[x] == lag[y])
                    _twins[y].push_back({x, static_cast<uint8_t>((phaseA[y] + kChips - phaseA[x]) % kChips)});
            }
        }
    }

    const CodeBook& CodeBook::instance()
    {
        static const CodeBook book;
        return book;
    }

    bool CodeBook::ambiguous(size_t index, bool continuous) const
    {
        return std::any_of(_twins[index].begin(), _twins[index].end(), [continuous](const _Twin_t& twin) {
            return continuous || std::min<size_t>(twin.shift, kChips - twin.shift) < kTwinSegmentChips;
        });
    }

    History::History() : _ring(kHistorySamples, 0), _levels(kHistorySamples + 1, 0) {}

    void History::append(const int16_t* samples, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
        {
            _ring[_writeIndex] = samples[i];
            _writeIndex = (_writeIndex + 1) % kHistorySamples;
        }
        _fill = std::min(kHistorySamples, _fill + count);
        _total += count;
        _sinceLastCheck += count;
    }

    void History::clear()
    {
        std::fill(_ring.begin(), _ring.end(), 0);
        _writeIndex = 0;
        _fill = 0;
        _total = 0;
        _sinceLastCheck = 0;
    }

    void History::sumLevels()
    {
        const size_t oldestIndex = (_writeIndex + kHistorySamples - _fill) % kHistorySamples;
        for (size_t i = 0; i < _fill; ++i)
            _levels[i + 1] = _levels[i] + std::abs(static_cast<int64_t>(_ring[(oldestIndex + i) % kHistorySamples]));
    }

    double History::level(uint64_t start, size_t count) const
    {
        const auto from = static_cast<size_t>(start - oldest());
        return static_cast<double>(_levels[from + count] - _levels[from]) / static_cast<double>(count);
    }

    Scanner::Scanner(const _Layout_t& layout, double threshold, std::vector<uint8_t> codes)
        : _layout(layout), _threshold(threshold), _codes(std::move(codes)), _book(CodeBook::instance())
    {
        for (const uint8_t code : _codes)
            _scanned[code] = true;
    }

    void Scanner::reset()
    {
        _nextWindow = 0;
        for (_Track_t& track : _tracks)
            track = {};
        _lastCorrelation.fill(0);
    }

    void Scanner::scan(History& history)
    {
        _lastCorrelation.fill(0);
        if (history.fill() < _layout.sequenceLength)
            return;
        history.sumLevels();
        // Window starts sit on one grid of absolute positions, so sightings line up across scans.
        const uint64_t step = _layout.searchStep;
        uint64_t start = std::max(_nextWindow, (history.oldest() + step - 1) / step * step);
        for (; start + _layout.sequenceLength <= history.total(); start += step)
            evaluate(history, start);
        _nextWindow = start;
    }

    void Scanner::evaluate(const History& history, uint64_t start)
    {
        double deviations[kChips];
        chipDeviations(history, start, _layout.chipLength, deviations);
        double energy = 0;
        for (const double deviation : deviations)
            energy += deviation * deviation;
        if (energy <= kMinimumEnergy)
            return;
        const double norm = 1.0 / std::sqrt(static_cast<double>(kChips) * energy);
        ChipLevels levels{};
        std::copy(deviations, deviations + kChips, levels.begin());
        for (const uint8_t code : _codes)
        {
            const double match = dot(levels, _book.chips(code));
            const double correlation = match * norm;
            _lastCorrelation[code] = std::max(_lastCorrelation[code], correlation);
            if (correlation > _threshold && markSpansTheWindow(code, deviations, match))
                sight(code, start, correlation, history.total());
        }
    }

    // A rotation of another code matches the other's mark only where they overlap: the rest of its
    // window holds no mark. Every part a rotation would leave out must carry its share.
    bool Scanner::markSpansTheWindow(uint8_t code, const double* deviations, double match) const
    {
        const Code& chips = _book.code(code);
        for (const CodeBook::_Twin_t& twin : _book.twins(code))
        {
            const size_t head = kChips - twin.shift;
            const size_t tail = twin.shift;
            if (head >= kTwinSegmentChips &&
                matchOf(deviations, chips, 0, head) < kSegmentShare * match * static_cast<double>(head) / kChips)
                return false;
            if (tail >= kTwinSegmentChips &&
                matchOf(deviations, chips, head, kChips) < kSegmentShare * match * static_cast<double>(tail) / kChips)
                return false;
        }
        return true;
    }

    void Scanner::sight(uint8_t code, uint64_t start, double correlation, uint64_t total)
    {
        _Track_t& track = _tracks[code];
        std::vector<_Sighting_t>& sightings = track.sightings;
        // Neighbouring windows of one mark make one sighting, at the best of them.
        if (!sightings.empty() && start - sightings.back().start <= _layout.chipLength)
        {
            if (correlation <= sightings.back().correlation)
                return;
            sightings.back() = {start, correlation};
        }
        else
        {
            std::erase_if(sightings, [&](const _Sighting_t& old) {
                return old.start + 2 * _layout.repetition + kHistorySamples < total;
            });
            if (sightings.size() == kMaxSightings)
                sightings.erase(sightings.begin());
            sightings.push_back({start, correlation});
        }
        // Present once sighted again one repetition after an earlier sighting.
        const _Sighting_t& latest = sightings.back();
        double confirmed = 0;
        for (const _Sighting_t& earlier : sightings)
        {
            if (earlier.start < latest.start &&
                distance(latest.start - earlier.start, _layout.repetition) <= _layout.searchStep)
                confirmed = std::max(confirmed, std::min(earlier.correlation, latest.correlation));
        }
        if (confirmed > 0)
        {
            track.confirmed = true;
            track.confirmedStart = latest.start;
            track.confirmedCorrelation = confirmed;
        }
    }

    Scanner::_Presence_t Scanner::present(const History& history) const
    {
        _Presence_t best;
        for (const uint8_t code : _codes)
        {
            const _Track_t& track = _tracks[code];
            // Present while the code's last confirmed mark ended within one repetition.
            const bool recent =
                track.confirmed && track.confirmedStart + _layout.sequenceLength + _layout.repetition > history.total();
            if (recent && track.confirmedCorrelation > best.correlation && !mayBeATwinsMark(code, track, history))
                best = {true, code, track.confirmedCorrelation};
        }
        return best;
    }

    // A code rotated by k chips from a twin matches the twin's mark over part of a window, from
    // a window k chips after the mark's start or 127 - k chips before it. The twin's own window
    // there decides which of the two the audio carries; the later one may not be complete yet.
    bool Scanner::mayBeATwinsMark(uint8_t code, const _Track_t& track, const History& history) const
    {
        const uint64_t start = track.confirmedStart;
        for (const CodeBook::_Twin_t& twin : _book.twins(code))
        {
            if (!_scanned[twin.code])
                continue;
            const uint64_t before = static_cast<uint64_t>(twin.shift) * _layout.chipLength;
            const uint64_t after = static_cast<uint64_t>(kChips - twin.shift) * _layout.chipLength;
            if (start + after + _layout.sequenceLength + _layout.chipLength > history.total())
                return true;
            for (const _Sighting_t& sighting : _tracks[twin.code].sightings)
            {
                const bool explains =
                    (start >= before && distance(sighting.start, start - before) <= _layout.chipLength) ||
                    distance(sighting.start, start + after) <= _layout.chipLength;
                if (explains && sighting.correlation >= track.confirmedCorrelation)
                    return true;
            }
        }
        return false;
    }
}
