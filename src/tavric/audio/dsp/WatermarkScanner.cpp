#include "tavric/audio/dsp/WatermarkScanner.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>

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
        // A chip with this share of quiet samples or more touches silence: its level against its
        // neighbours' shows where the sound starts or stops, many times the mark's step.
        constexpr size_t kQuietShareDivisor = 8;
        // Each part of a sighting's window carries at least this share of the match.
        constexpr double kSegmentShare = 0.4;
        // The two sightings of a pair lead each twin's windows by this many deviations of the noise
        // in the parts they do not share, together. Half a deviation in each let a twin's mark
        // through now and then; over 6912 runs of marked babble no twin's pair led the mark's own
        // windows at all (-0.15 deviations at best).
        constexpr double kPairMargin = 1.5;
        // Sightings kept per code; more only come from noise.
        constexpr size_t kMaxSightings = 32;

        // Each chip's level relative to its neighbours' in the audio: the mark's +/- gain, with the
        // slower envelope of the audio taken out. The neighbours are the chips before and after it
        // in the audio, not in the window, so every window that holds a chip gives it the same
        // deviation and the part a twin's window shares with another is the same sum in both; a
        // window's edge chip against its inner neighbour alone jumps with every onset there, by
        // far more than the mark. Chips that touch silence, or whose neighbours do, count as 0:
        // neither mark nor noise.
        void chipDeviations(const History& history, uint64_t start, size_t chipLength, double* deviations)
        {
            const size_t quietLimit = std::max<size_t>(1, chipLength / kQuietShareDivisor);
            // The window's chips with the one before it (when held: not where the audio starts) and
            // the one after it.
            double levels[kChips + 2];
            bool sounding[kChips + 2];
            const bool heldBefore = start >= history.oldest() + chipLength;
            for (size_t i = heldBefore ? 0 : 1; i < kChips + 2; ++i)
            {
                const uint64_t at = start + i * chipLength - chipLength;
                levels[i] = history.level(at, chipLength);
                sounding[i] = history.quiet(at, chipLength) < quietLimit;
            }
            if (!heldBefore)
            {
                levels[0] = levels[2];
                sounding[0] = sounding[2];
            }
            for (size_t i = 1; i <= kChips; ++i)
            {
                const double base = (levels[i - 1] + levels[i + 1]) / 2;
                const bool usable = sounding[i - 1] && sounding[i] && sounding[i + 1] && base >= kSilentLevel;
                deviations[i - 1] = usable ? (levels[i] - base) / base : 0;
            }
        }

        double matchOf(const double* deviations, const Code& code, size_t from, size_t to)
        {
            double match = 0;
            for (size_t i = from; i < to; ++i)
                match += deviations[i] * code[i];
            return match;
        }

        double energyOf(const double* deviations, size_t from, size_t to)
        {
            double energy = 0;
            for (size_t i = from; i < to; ++i)
                energy += deviations[i] * deviations[i];
            return energy;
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

        // The twin's window holds the same audio as the candidate's in the part they share; what
        // tells them apart is each one's match in the part it alone holds, against the spread of
        // noise over both.
        _Lead_t leadOver(const CorrelationTrail::_Window_t& twin, double sharedMatch, double sharedEnergy,
                         double ownMatch, double ownEnergy)
        {
            if (twin.energy == 0)
                return {};
            const double twinMatch = twin.match - sharedMatch;
            const double spread = ownEnergy + std::max(0.0, twin.energy - sharedEnergy);
            return {static_cast<float>(ownMatch - twinMatch), static_cast<float>(spread), true};
        }

        // Whether every lead seen is at least margin deviations of its noise.
        bool leadsClearly(const Leads& leads, double margin)
        {
            return std::all_of(leads.begin(), leads.end(), [margin](const _Lead_t& lead) {
                return !lead.seen || (lead.spread > kMinimumEnergy && lead.lead >= margin * std::sqrt(lead.spread));
            });
        }

        // The leads of two windows of one code a repetition apart, each twin's added where seen.
        Leads summed(const Leads& a, const Leads& b)
        {
            Leads sum;
            for (size_t i = 0; i < sum.size(); ++i)
            {
                for (const _Lead_t& lead : {a[i], b[i]})
                {
                    if (lead.seen)
                        sum[i] = {sum[i].lead + lead.lead, sum[i].spread + lead.spread, true};
                }
            }
            return sum;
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
            assert(_twins[y].size() <= kMaxTwins);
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

    namespace
    {
        // One sum for each position from the oldest sample held to the newest, inclusive.
        constexpr size_t kSums = kHistorySamples + 1;
    }

    History::History() : _levels(kSums, 0), _quiet(kSums, 0) {}

    void History::append(const int16_t* samples, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
        {
            const auto magnitude = static_cast<uint64_t>(std::abs(static_cast<int32_t>(samples[i])));
            const size_t next = _sumIndex + 1 == kSums ? 0 : _sumIndex + 1;
            _levels[next] = _levels[_sumIndex] + magnitude;
            _quiet[next] = _quiet[_sumIndex] + (magnitude <= 1 ? 1u : 0u);
            _sumIndex = next;
        }
        _fill = std::min(kHistorySamples, _fill + count);
        _total += count;
        _sinceLastCheck += count;
    }

    void History::clear()
    {
        _levels[0] = 0;
        _quiet[0] = 0;
        _sumIndex = 0;
        _fill = 0;
        _total = 0;
        _sinceLastCheck = 0;
    }

    size_t History::sumIndex(uint64_t position) const
    {
        const auto back = static_cast<size_t>(_total - position);
        return (_sumIndex + kSums - back) % kSums;
    }

    double History::level(uint64_t start, size_t count) const
    {
        const uint64_t sum = _levels[sumIndex(start + count)] - _levels[sumIndex(start)];
        return static_cast<double>(sum) / static_cast<double>(count);
    }

    size_t History::room(uint64_t keepFrom) const
    {
        if (keepFrom < oldest())
            return kHistorySamples;
        return kHistorySamples - static_cast<size_t>(_total - keepFrom);
    }

    size_t History::quiet(uint64_t start, size_t count) const
    {
        return _quiet[sumIndex(start + count)] - _quiet[sumIndex(start)];
    }

    CorrelationTrail::CorrelationTrail(size_t chipLength, size_t columns)
        : _chipLength(chipLength),
          _slotLength(std::max<size_t>(1, chipLength / 2)),
          _rows((kTrailChips * chipLength + _slotLength - 1) / _slotLength),
          _columns(columns),
          _values(_rows * columns),
          _rowSlot(_rows, 0)
    {}

    void CorrelationTrail::record(uint64_t start, size_t column, const _Window_t& window)
    {
        const uint64_t slot = start / _slotLength;
        const size_t row = static_cast<size_t>(slot % _rows);
        _Window_t* values = _values.data() + row * _columns;
        if (_rowSlot[row] != slot + 1)
        {
            std::fill(values, values + _columns, _Window_t{});
            _rowSlot[row] = slot + 1;
        }
        if (values[column].energy == 0 || window.match > values[column].match)
            values[column] = window;
    }

    CorrelationTrail::_Window_t CorrelationTrail::strongest(size_t column, uint64_t around) const
    {
        const size_t half = _chipLength / 2;
        _Window_t strongest;
        const uint64_t first = around < half ? 0 : (around - half) / _slotLength;
        for (uint64_t slot = first; slot <= (around + half) / _slotLength; ++slot)
        {
            const size_t row = static_cast<size_t>(slot % _rows);
            if (_rowSlot[row] != slot + 1)
                continue;
            const _Window_t& window = _values[row * _columns + column];
            if (window.energy > 0 && (strongest.energy == 0 || window.match > strongest.match))
                strongest = window;
        }
        return strongest;
    }

    void CorrelationTrail::clear() { std::fill(_rowSlot.begin(), _rowSlot.end(), 0); }

    Scanner::Scanner(const _Layout_t& layout, double threshold, std::vector<uint8_t> codes)
        : _layout(layout),
          _threshold(threshold),
          _codes(std::move(codes)),
          _book(CodeBook::instance()),
          _trail(layout.chipLength, _codes.size())
    {
        _column.fill(kNotScanned);
        for (size_t column = 0; column < _codes.size(); ++column)
            _column[_codes[column]] = static_cast<int16_t>(column);
        for (const uint8_t code : _codes)
        {
            for (const CodeBook::_Twin_t& twin : _book.twins(code))
            {
                if (_column[twin.code] != kNotScanned)
                    _judgedAfter[code] =
                        std::max<uint64_t>(_judgedAfter[code], (kChips - twin.shift + 2) * layout.chipLength);
            }
        }
    }

    void Scanner::reset()
    {
        _nextWindow = 0;
        for (_Track_t& track : _tracks)
            track = {};
        _trail.clear();
        _correlationSinceCheck.fill(0);
    }

    void Scanner::feed(History& history, const int16_t* samples, size_t count)
    {
        while (count > 0)
        {
            // The first window not yet examined needs the chip before it too.
            const uint64_t needed = _nextWindow > _layout.chipLength ? _nextWindow - _layout.chipLength : 0;
            const size_t room = history.room(needed);
            if (room == 0)
            {
                scan(history);
                continue;
            }
            const size_t piece = std::min(count, room);
            history.append(samples, piece);
            samples += piece;
            count -= piece;
        }
    }

    void Scanner::scan(History& history)
    {
        if (history.fill() < _layout.sequenceLength)
            return;
        // Window starts sit on one grid of absolute positions, so sightings line up across scans.
        const uint64_t step = _layout.searchStep;
        uint64_t start = std::max(_nextWindow, (history.oldest() + step - 1) / step * step);
        // A window is examined once the chip after it has arrived as well.
        for (; start + _layout.sequenceLength + _layout.chipLength <= history.total(); start += step)
        {
            evaluate(history, start);
            judge(start, history.total());
        }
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
        for (size_t column = 0; column < _codes.size(); ++column)
        {
            const uint8_t code = _codes[column];
            const double match = dot(levels, _book.chips(code));
            const double correlation = match * norm;
            _correlationSinceCheck[code] = std::max(_correlationSinceCheck[code], correlation);
            _trail.record(start, column, {static_cast<float>(match), static_cast<float>(energy)});
            if (correlation <= _threshold)
                continue;
            _Held_t held{{start, correlation, {}}, {}};
            if (markSpansTheWindow(code, deviations, match, held))
                hold(code, held);
        }
    }

    // A rotation of another code matches the other's mark only where they overlap: the rest of its
    // window holds no mark. Every part a rotation would leave out must carry its share.
    bool Scanner::markSpansTheWindow(uint8_t code, const double* deviations, double match, _Held_t& held) const
    {
        const Code& chips = _book.code(code);
        const std::vector<CodeBook::_Twin_t>& twins = _book.twins(code);
        for (size_t i = 0; i < twins.size(); ++i)
        {
            const size_t head = kChips - twins[i].shift;
            const size_t tail = twins[i].shift;
            _Split_t& split = held.splits[i];
            split.headMatch = matchOf(deviations, chips, 0, head);
            split.tailMatch = matchOf(deviations, chips, head, kChips);
            split.headEnergy = energyOf(deviations, 0, head);
            split.tailEnergy = energyOf(deviations, head, kChips);
            if (head >= kTwinSegmentChips &&
                split.headMatch < kSegmentShare * match * static_cast<double>(head) / kChips)
                return false;
            if (tail >= kTwinSegmentChips &&
                split.tailMatch < kSegmentShare * match * static_cast<double>(tail) / kChips)
                return false;
        }
        return true;
    }

    void Scanner::hold(uint8_t code, const _Held_t& held)
    {
        std::vector<_Held_t>& pending = _tracks[code].pending;
        // Neighbouring windows of one mark are judged as one, at the best of them.
        if (!pending.empty() && held.sighting.start - pending.back().sighting.start <= _layout.chipLength)
        {
            if (held.sighting.correlation > pending.back().sighting.correlation)
                pending.back() = held;
            return;
        }
        if (pending.size() == kMaxSightings)
            pending.erase(pending.begin());
        pending.push_back(held);
    }

    void Scanner::judge(uint64_t evaluated, uint64_t total)
    {
        for (const uint8_t code : _codes)
        {
            std::vector<_Held_t>& pending = _tracks[code].pending;
            size_t done = 0;
            for (; done < pending.size() && pending[done].sighting.start + _judgedAfter[code] <= evaluated; ++done)
            {
                _Sighting_t& sighting = pending[done].sighting;
                sighting.leads = leadsOverTwins(code, pending[done]);
                sight(code, sighting, total);
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
        }
    }

    // A code rotated by k chips from a twin matches the twin's mark over part of a window, k chips
    // after the mark's start or 127 - k chips before it; the twin's own window there then matches
    // the whole mark. The sighting keeps its lead over each such window of every twin, for the pair
    // it may form to rule the twins out.
    Leads Scanner::leadsOverTwins(uint8_t code, const _Held_t& held) const
    {
        const std::vector<CodeBook::_Twin_t>& twins = _book.twins(code);
        const uint64_t start = held.sighting.start;
        const uint64_t half = _layout.chipLength / 2;
        Leads leads;
        for (size_t i = 0; i < twins.size(); ++i)
        {
            const int16_t column = _column[twins[i].code];
            if (column == kNotScanned)
                continue;
            const _Split_t& split = held.splits[i];
            const uint64_t before = static_cast<uint64_t>(twins[i].shift) * _layout.chipLength;
            const uint64_t after = static_cast<uint64_t>(kChips - twins[i].shift) * _layout.chipLength;
            // The twin's window after this one shares its tail; the one before, its head. A mark
            // that starts the audio has its window at 0, up to half a chip from where it would be.
            // The candidate's window may be off the twin's mark by a fraction of a chip, so it
            // must lead the twin's strongest window there, not one it happens to line up with.
            leads[2 * i] = leadOver(_trail.strongest(static_cast<size_t>(column), start + after), split.tailMatch,
                                    split.tailEnergy, split.headMatch, split.headEnergy);
            if (start + half >= before)
                leads[2 * i + 1] =
                    leadOver(_trail.strongest(static_cast<size_t>(column), start >= before ? start - before : 0),
                             split.headMatch, split.headEnergy, split.tailMatch, split.tailEnergy);
        }
        return leads;
    }

    void Scanner::sight(uint8_t code, const _Sighting_t& sighting, uint64_t total)
    {
        _Track_t& track = _tracks[code];
        std::vector<_Sighting_t>& sightings = track.sightings;
        // Neighbouring windows of one mark make one sighting, at the best of them.
        if (!sightings.empty() && sighting.start - sightings.back().start <= _layout.chipLength)
        {
            if (sighting.correlation <= sightings.back().correlation)
                return;
            sightings.back() = sighting;
        }
        else
        {
            std::erase_if(sightings, [&](const _Sighting_t& old) {
                return old.start + 2 * _layout.repetition + kHistorySamples < total;
            });
            if (sightings.size() == kMaxSightings)
                sightings.erase(sightings.begin());
            sightings.push_back(sighting);
        }
        // Present once sighted again one repetition after an earlier sighting, the two together
        // clearly ahead of every twin's windows: a twin's window missing from one sighting (before
        // the audio) leaves the other to rule the twin out alone.
        const _Sighting_t& latest = sightings.back();
        double confirmed = 0;
        for (const _Sighting_t& earlier : sightings)
        {
            if (earlier.start < latest.start &&
                distance(latest.start - earlier.start, _layout.repetition) <= _layout.searchStep &&
                leadsClearly(withTwinSightings(code, earlier.start, summed(earlier.leads, latest.leads)), kPairMargin))
                confirmed = std::max(confirmed, std::min(earlier.correlation, latest.correlation));
        }
        if (confirmed > 0)
        {
            track.confirmed = true;
            track.confirmedStart = latest.start;
            track.confirmedCorrelation = confirmed;
        }
    }

    // A twin sighted whole in the period before the pair, where the pair's mark would have been,
    // tells against the pair: its lead there over this code's window counts as much as the pair's
    // own. Two periods of a weak mark can lead a twin by chance where the period before heard the
    // twin clearly.
    Leads Scanner::withTwinSightings(uint8_t code, uint64_t first, Leads leads) const
    {
        const std::vector<CodeBook::_Twin_t>& twins = _book.twins(code);
        const auto repetition = static_cast<int64_t>(_layout.repetition);
        const auto tolerance = static_cast<int64_t>(_layout.chipLength / 2);
        for (size_t i = 0; i < twins.size(); ++i)
        {
            const std::vector<CodeBook::_Twin_t>& back = _book.twins(twins[i].code);
            const auto mirror = std::find_if(back.begin(), back.end(),
                                             [code](const CodeBook::_Twin_t& twin) { return twin.code == code; });
            const auto j = static_cast<size_t>(mirror - back.begin());
            const auto before = static_cast<int64_t>(twins[i].shift * _layout.chipLength);
            const auto after = static_cast<int64_t>((kChips - twins[i].shift) * _layout.chipLength);
            for (const _Sighting_t& twin : _tracks[twins[i].code].sightings)
            {
                // Where the twin's window lies against the pair's first window: after it by the
                // twin's lead slot "before" of ours, before it by the slot "after".
                const int64_t offset = static_cast<int64_t>(twin.start) - static_cast<int64_t>(first);
                for (const auto& [slot, at, theirs] : {std::tuple{2 * i, after, 2 * j + 1},
                                                       std::tuple{2 * i + 1, -before, 2 * j}})
                {
                    const int64_t from = offset - at;
                    const int64_t periods = (from + (from >= 0 ? repetition / 2 : -repetition / 2)) / repetition;
                    if (periods != -1 || std::llabs(from - periods * repetition) > tolerance)
                        continue;
                    const _Lead_t& lead = twin.leads[theirs];
                    if (lead.seen)
                        leads[slot] = {leads[slot].lead - lead.lead, leads[slot].spread + lead.spread, true};
                }
            }
        }
        return leads;
    }

    Scanner::_Presence_t Scanner::present(const History& history) const
    {
        _Presence_t best;
        for (const uint8_t code : _codes)
        {
            const _Track_t& track = _tracks[code];
            // Present while the code's last confirmed mark ended within one repetition, and the
            // time it takes to judge the next.
            const bool recent = track.confirmed && track.confirmedStart + _layout.sequenceLength + _layout.repetition +
                                                           _judgedAfter[code] >
                                                       history.total();
            if (recent && track.confirmedCorrelation > best.correlation)
                best = {true, code, track.confirmedCorrelation};
        }
        return best;
    }
}
