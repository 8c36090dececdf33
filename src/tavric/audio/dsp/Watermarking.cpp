#include "tavric/audio/dsp/Watermarking.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "shared/base/Logger.h"

namespace Watermarking
{
    namespace
    {
        constexpr const char* TAG = "Watermarking";
        constexpr size_t kHistorySamples = 32768;
        // Odd 13-bit multipliers that spread identifiers over the registers' seeds. Codes whose
        // registers keep the same distance are shifts of one another, which a search over window
        // starts can mistake for each other: these give 53 of the identifiers 1 to 126, 122 among
        // them, a distance of their own (docs/audio-watermark.md).
        constexpr uint32_t kSeedMultiplierA = 4319;
        constexpr uint32_t kSeedMultiplierB = 4175;
        constexpr double kMinimumEnergy = 1e-6;
        // A chip quieter than this on average carries no usable mark.
        constexpr double kSilentLevel = 1.0;
        constexpr uint16_t kFirstEnterpriseId = 1;
        constexpr uint16_t kLastEnterpriseId = 500;
        constexpr double kEarlyTermination = 0.8;

        struct _Derived_t
        {
            size_t chipLength;
            size_t sequenceLength;
            size_t periodLength;
            // Window starts are tried this far apart, a quarter chip.
            size_t searchStep;
        };

        _Derived_t validated(const Config& config)
        {
            if (config.sampleRate != 8000 && config.sampleRate != 16000 && config.sampleRate != 48000)
                throw std::invalid_argument("Sample rate must be 8000, 16000, or 48000 Hz");
            if (!(config.signatureStrength >= 0.01f && config.signatureStrength <= 0.30f))
                throw std::invalid_argument("Signature strength must be 0.01-0.30");
            if (!(config.correlationThreshold >= 0.10f && config.correlationThreshold <= 0.50f))
                throw std::invalid_argument("Correlation threshold must be 0.10-0.50");
            if (config.chipRate == 0 || config.sampleRate / config.chipRate < 2)
                throw std::invalid_argument("Chip rate must give chips of at least 2 samples");
            _Derived_t derived{};
            derived.chipLength = config.sampleRate / config.chipRate;
            derived.sequenceLength = kChips * derived.chipLength;
            derived.periodLength = static_cast<uint32_t>(config.sampleRate * config.periodMs) / 1000u;
            derived.searchStep = std::max<size_t>(1, derived.chipLength / 4);
            if (derived.sequenceLength > kHistorySamples)
                throw std::invalid_argument("Code sequence must fit 32768 samples");
            if (derived.periodLength == 0)
                throw std::invalid_argument("Period must be at least one sample");
            return derived;
        }

        void refuseNull(const int16_t* samples)
        {
            if (samples == nullptr)
                throw std::invalid_argument("Buffer cannot be null");
        }

        // The newest 32768 samples, and the running sums of their magnitudes oldest first, so a
        // chip's level anywhere in the history costs one subtraction.
        class History
        {
        public:
            History() : _ring(kHistorySamples, 0), _levels(kHistorySamples + 1, 0) {}

            void append(const int16_t* samples, size_t count)
            {
                for (size_t i = 0; i < count; ++i)
                {
                    _ring[_writeIndex] = samples[i];
                    _writeIndex = (_writeIndex + 1) % kHistorySamples;
                }
                _fill = std::min(kHistorySamples, _fill + count);
                _sinceLastCheck += count;
            }

            void clear()
            {
                std::fill(_ring.begin(), _ring.end(), 0);
                _writeIndex = 0;
                _fill = 0;
                _sinceLastCheck = 0;
            }

            void sumLevels()
            {
                const size_t oldest = (_writeIndex + kHistorySamples - _fill) % kHistorySamples;
                for (size_t i = 0; i < _fill; ++i)
                    _levels[i + 1] = _levels[i] + std::abs(static_cast<int64_t>(_ring[(oldest + i) % kHistorySamples]));
            }

            // Mean magnitude of count samples from position start, oldest = 0.
            double level(size_t start, size_t count) const
            {
                return static_cast<double>(_levels[start + count] - _levels[start]) / static_cast<double>(count);
            }

            size_t fill() const { return _fill; }
            size_t sinceLastCheck() const { return _sinceLastCheck; }
            void checked() { _sinceLastCheck = 0; }

        private:
            std::vector<int16_t> _ring;
            std::vector<int64_t> _levels;
            size_t _writeIndex = 0;
            size_t _fill = 0;
            size_t _sinceLastCheck = 0;
        };

        // Each chip's level relative to its neighbours': the mark's +/- gain, with the slower
        // envelope of the audio taken out.
        void chipDeviations(const History& history, size_t start, size_t chipLength, double* deviations)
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

        double correlate(const double* deviations, const Code& code)
        {
            double energy = 0;
            double match = 0;
            for (size_t i = 0; i < kChips; ++i)
            {
                energy += deviations[i] * deviations[i];
                match += deviations[i] * code[i];
            }
            return energy > kMinimumEnergy ? std::abs(match) / std::sqrt(static_cast<double>(kChips) * energy) : 0;
        }

        // Every window of one sequence in the history, newest first, a quarter chip apart.
        template <typename Visit>
        void forEachWindow(History& history, const _Derived_t& derived, Visit visit)
        {
            history.sumLevels();
            double deviations[kChips];
            const size_t newest = history.fill() - derived.sequenceLength;
            for (size_t back = 0; back <= newest; back += derived.searchStep)
            {
                chipDeviations(history, newest - back, derived.chipLength, deviations);
                visit(deviations);
            }
        }
    }

    uint8_t stepRegister(uint8_t state, uint8_t taps)
    {
        const auto feedback = static_cast<uint8_t>(std::popcount(static_cast<unsigned>(state & taps)) & 1);
        return static_cast<uint8_t>((state >> 1) | (feedback << 6));
    }

    Code spreadingCode(uint16_t identifier)
    {
        auto seed = [identifier](uint32_t multiplier) {
            const auto value = static_cast<uint8_t>((identifier * multiplier) % kChips);
            return value == 0 ? uint8_t{1} : value;
        };
        uint8_t a = seed(kSeedMultiplierA);
        uint8_t b = seed(kSeedMultiplierB);
        Code code{};
        for (size_t i = 0; i < kChips; ++i)
        {
            code[i] = (a & 1) != (b & 1) ? int8_t{1} : int8_t{-1};
            a = stepRegister(a, kTapsA);
            b = stepRegister(b, kTapsB);
        }
        return code;
    }

    struct WatermarkLoopDetector::State
    {
        explicit State(uint16_t identifier, const Config& config)
            : derived(validated(config)), code(spreadingCode(identifier))
        {}

        _Derived_t derived;
        Code code;
        size_t chipIndex = 0;
        size_t samplesInChip = 0;
        uint64_t position = 0;
        History history;
        double confidence = 0;
    };

    WatermarkLoopDetector::WatermarkLoopDetector(uint16_t identifier, const Config& config)
        : _identifier(identifier), _config(config), _state(std::make_unique<State>(identifier, config))
    {}

    WatermarkLoopDetector::~WatermarkLoopDetector() = default;
    WatermarkLoopDetector::WatermarkLoopDetector(WatermarkLoopDetector&&) noexcept = default;
    WatermarkLoopDetector& WatermarkLoopDetector::operator=(WatermarkLoopDetector&&) noexcept = default;

    void WatermarkLoopDetector::embedWatermark(int16_t* samples, size_t count)
    {
        refuseNull(samples);
        State& state = *_state;
        const _Derived_t& derived = state.derived;
        for (size_t i = 0; i < count; ++i)
        {
            const uint64_t p = state.position % derived.periodLength;
            if (p < derived.sequenceLength)
            {
                const auto sample = static_cast<float>(samples[i]);
                const float gain = (std::fabs(sample / 32768.0f) * 0.6f + 0.4f) * _config.signatureStrength * sample;
                const auto marked = static_cast<int32_t>(samples[i]) +
                                    static_cast<int32_t>(static_cast<float>(state.code[state.chipIndex]) * gain);
                samples[i] = marked < -32767   ? int16_t{-32768}
                             : marked >= 32767 ? int16_t{32767}
                                               : static_cast<int16_t>(marked);
                if (++state.samplesInChip == derived.chipLength)
                {
                    state.samplesInChip = 0;
                    state.chipIndex = (state.chipIndex + 1) % kChips;
                }
            }
            else if (p == derived.sequenceLength)
            {
                // The next period starts its code from the first chip.
                state.chipIndex = 0;
                state.samplesInChip = 0;
            }
            ++state.position;
        }
    }

    _LoopResult_t WatermarkLoopDetector::detectLoop(const int16_t* samples, size_t count)
    {
        refuseNull(samples);
        State& state = *_state;
        state.history.append(samples, count);
        if (state.history.sinceLastCheck() < _config.sampleRate / 10)
            return {false, state.confidence};
        state.history.checked();
        if (state.history.fill() < state.derived.sequenceLength)
            return {false, state.confidence};
        double best = 0;
        forEachWindow(state.history, state.derived,
                      [&](const double* deviations) { best = std::max(best, correlate(deviations, state.code)); });
        state.confidence = best;
        return {best > _config.correlationThreshold, best};
    }

    double WatermarkLoopDetector::getConfidence() const { return _state->confidence; }

    void WatermarkLoopDetector::reset()
    {
        State& state = *_state;
        state.chipIndex = 0;
        state.samplesInChip = 0;
        state.position = 0;
        state.history.clear();
        state.confidence = 0;
    }

    struct EnterpriseIdExtractor::State
    {
        explicit State(const Config& config) : derived(validated(config))
        {
            for (uint16_t identifier = 0; identifier < kChips; ++identifier)
                codes[identifier] = spreadingCode(identifier);
        }

        _Derived_t derived;
        // Identifiers n and n + 127 share a code, so 127 codes serve the whole range.
        std::array<Code, kChips> codes{};
        std::array<double, kChips> bestOfCode{};
        History history;
    };

    EnterpriseIdExtractor::EnterpriseIdExtractor(const Config& config)
        : _config(config), _state(std::make_unique<State>(config))
    {}

    EnterpriseIdExtractor::~EnterpriseIdExtractor() = default;
    EnterpriseIdExtractor::EnterpriseIdExtractor(EnterpriseIdExtractor&&) noexcept = default;
    EnterpriseIdExtractor& EnterpriseIdExtractor::operator=(EnterpriseIdExtractor&&) noexcept = default;

    _ExtractionResult_t EnterpriseIdExtractor::extractEnterpriseId(const int16_t* samples, size_t count)
    {
        refuseNull(samples);
        State& state = *_state;
        History& history = state.history;
        TAVRIC_LOGD(TAG, "Starting extractEnterpriseId with %zu samples", count);
        history.append(samples, count);
        TAVRIC_LOGD(TAG, "Added samples to history buffer. Fill: %zu, SinceLastCheck: %zu", history.fill(),
                    history.sinceLastCheck());
        const size_t interval = _config.sampleRate / 2;
        if (history.sinceLastCheck() < interval)
        {
            TAVRIC_LOGD(TAG, "Not enough samples since last check (%zu < %zu)", history.sinceLastCheck(), interval);
            return {};
        }
        history.checked();
        if (history.fill() < state.derived.sequenceLength)
        {
            TAVRIC_LOGD(TAG, "Not enough samples in history (%zu < %zu)", history.fill(), state.derived.sequenceLength);
            return {};
        }

        TAVRIC_LOGD(TAG, "Starting enterprise ID scan");
        state.bestOfCode.fill(0);
        forEachWindow(history, state.derived, [&](const double* deviations) {
            for (size_t code = 0; code < kChips; ++code)
                state.bestOfCode[code] = std::max(state.bestOfCode[code], correlate(deviations, state.codes[code]));
        });
        double best = 0;
        uint16_t bestIdentifier = 0;
        unsigned examined = 0;
        for (uint16_t identifier = kFirstEnterpriseId; identifier <= kLastEnterpriseId; ++identifier)
        {
            ++examined;
            const double correlation = state.bestOfCode[identifier % kChips];
            if (identifier == 122)
                TAVRIC_LOGI(TAG, "Enterprise ID 122 correlation: %.3f (threshold: %.3f) - %s", correlation,
                            static_cast<double>(_config.correlationThreshold),
                            correlation >= _config.correlationThreshold ? "DETECTED!" : "below threshold");
            if (identifier >= 120 && identifier <= 125)
                TAVRIC_LOGI(TAG, "Enterprise ID %u correlation: %.3f", static_cast<unsigned>(identifier), correlation);
            if (correlation > best)
            {
                best = correlation;
                bestIdentifier = identifier;
                TAVRIC_LOGD(TAG, "New best correlation %.3f for ID %u", best, static_cast<unsigned>(identifier));
            }
            if (best > kEarlyTermination)
            {
                TAVRIC_LOGD(TAG, "Found very high correlation (%.3f) - early termination", best);
                break;
            }
        }
        TAVRIC_LOGD(TAG, "Checked %u enterprise IDs, best correlation: %.3f", examined, best);
        if (examined < 122)
            TAVRIC_LOGW(TAG, "Enterprise ID 122 was not tested (outside search range or limit)");
        const bool found = best > _config.correlationThreshold;
        TAVRIC_LOGD(TAG, "Extraction complete. Found: %d, ID: %u, Correlation: %.3f", found ? 1 : 0,
                    static_cast<unsigned>(bestIdentifier), best);
        return {found, bestIdentifier, best};
    }

    void EnterpriseIdExtractor::reset() { _state->history.clear(); }
}
