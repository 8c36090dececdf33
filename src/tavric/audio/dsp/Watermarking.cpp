/*
 * Scales 16-bit samples by a repeating spreading code to mark them, and reports whether such a
 * code is present in audio it is given. One class embeds the code of its identifier and listens
 * for that same code, the other listens for all the codes at once and turns the one found back
 * into an identifier. Both check their settings first, deriving the sample counts everything else
 * works in, then pass each buffer to a scanner and ask it for a verdict only at intervals.
 * Position, history and correlations persist between calls, so successive buffers must be
 * consecutive audio until a reset.
 */
#include "tavric/audio/dsp/Watermarking.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "shared/base/Logger.h"
#include "tavric/audio/dsp/WatermarkScanner.h"

namespace Watermarking
{
    namespace
    {
        using Detection::_Layout_t;

        constexpr const char* TAG = "Watermarking";
        constexpr uint16_t kFirstEnterpriseId = 1;
        constexpr uint16_t kLastEnterpriseId = 500;
        // Ends only the loop in logScan(); scanning and the result do not depend on it.
        constexpr double kEarlyTermination = 0.8;

        // Throws std::invalid_argument on settings the code cannot work with, so the constructors
        // fail before any State exists. For 16000 Hz and 1000 chips a second, a chip is 16
        // samples, the code 127 x 16 = 2032 and the search step 4.
        _Layout_t validated(const Config& config)
        {
            if (config.sampleRate != 8000 && config.sampleRate != 16000 && config.sampleRate != 48000)
                throw std::invalid_argument("Sample rate must be 8000, 16000, or 48000 Hz");
            // Written as a negated range so that NaN, which fails every comparison, is refused
            // too.
            if (!(config.signatureStrength >= 0.01f && config.signatureStrength <= 0.30f))
                throw std::invalid_argument("Signature strength must be 0.01-0.30");
            if (!(config.correlationThreshold >= 0.10f && config.correlationThreshold <= 0.50f))
                throw std::invalid_argument("Correlation threshold must be 0.10-0.50");
            // The zero test must come first, as it guards the division.
            if (config.chipRate == 0 || config.sampleRate / config.chipRate < 2)
                throw std::invalid_argument("Chip rate must give chips of at least 2 samples");
            _Layout_t layout{};
            layout.chipLength = config.sampleRate / config.chipRate;
            layout.sequenceLength = kChips * layout.chipLength;
            layout.periodLength = static_cast<uint32_t>(config.sampleRate * config.periodMs) / 1000u;
            // A period no longer than the code marks every sample and the code runs on unbroken.
            layout.repetition = std::max(layout.periodLength, layout.sequenceLength);
            // Chips of 2 or 3 samples would give a step of 0, hence the lower bound of 1.
            layout.searchStep = std::max<size_t>(1, layout.chipLength / 4);
            // A window is read with the chips either side of it.
            if (layout.sequenceLength + 2 * layout.chipLength > Detection::kHistorySamples)
                throw std::invalid_argument("Code sequence must fit 32768 samples");
            // Embedding takes the position modulo the period, so a period that truncates to 0
            // samples would divide by zero.
            if (layout.periodLength == 0)
                throw std::invalid_argument("Period must be at least one sample");
            return layout;
        }

        // True also when the period equals the code length, since that too leaves no unmarked gap.
        bool continuous(const _Layout_t& layout) { return layout.periodLength <= layout.sequenceLength; }

        void refuseNull(const int16_t* samples)
        {
            if (samples == nullptr)
                throw std::invalid_argument("Buffer cannot be null");
        }

        // The lowest identifier of the extractor's range that carries a code.
        uint16_t firstIdentifierOf(uint8_t code) { return code == 0 ? uint16_t{kChips} : code; }
    }

    bool isAmbiguous(uint16_t identifier, const Config& config)
    {
        // Validating the layout means an unusable configuration throws here as well, even though
        // only the period and code length affect the answer.
        return Detection::CodeBook::instance().ambiguous(identifier % kChips, continuous(validated(config)));
    }

    struct WatermarkLoopDetector::State
    {
        State(uint16_t identifier, const Config& config)
            : layout(validated(config)),
              code(spreadingCode(identifier)),
              scanner(layout, config.correlationThreshold, {static_cast<uint8_t>(identifier % kChips)})
        {}

        // Must stay declared before scanner, which is constructed from it.
        _Layout_t layout;
        Code code;
        size_t chipIndex = 0;
        size_t samplesInChip = 0;
        // Counts marked and unmarked samples alike, so the place in the period survives any split
        // of the audio into buffers.
        uint64_t position = 0;
        Detection::History history;
        Detection::Scanner scanner;
        // The value of the last completed check, returned again by the calls between checks.
        double confidence = 0;
    };

    WatermarkLoopDetector::WatermarkLoopDetector(uint16_t identifier, const Config& config)
        : _identifier(identifier), _config(config), _state(std::make_unique<State>(identifier, config))
    {}

    // The destructor and moves are defined here, where State is complete, because deleting it
    // needs the full type. A moved-from object has no State and may only be destroyed or assigned
    // to.
    WatermarkLoopDetector::~WatermarkLoopDetector() = default;
    WatermarkLoopDetector::WatermarkLoopDetector(WatermarkLoopDetector&&) noexcept = default;
    WatermarkLoopDetector& WatermarkLoopDetector::operator=(WatermarkLoopDetector&&) noexcept = default;

    void WatermarkLoopDetector::embedWatermark(int16_t* samples, size_t count)
    {
        refuseNull(samples);
        State& state = *_state;
        const _Layout_t& layout = state.layout;
        for (size_t i = 0; i < count; ++i)
        {
            const uint64_t p = state.position % layout.periodLength;
            // With a period no longer than the code this holds for every sample. When a
            // 1000-sample period wraps in a 2032-sample code, p returns to 0 but chipIndex carries
            // on from chip 62, so the code is not cut short.
            if (p < layout.sequenceLength)
            {
                const auto sample = static_cast<float>(samples[i]);
                // The gain grows from 0.4 to 1.0 of the strength with the sample's magnitude. At
                // strength 0.1, a sample of 16384 gets 0.7 x 0.1 x 16384, about 1146, so a chip of
                // 1 makes it 17530 and a chip of -1 makes it 15238. Zero stays zero.
                const float gain = (std::fabs(sample / 32768.0f) * 0.6f + 0.4f) * _config.signatureStrength * sample;
                const auto marked = static_cast<int32_t>(samples[i]) +
                                    static_cast<int32_t>(static_cast<float>(state.code[state.chipIndex]) * gain);
                // The sum is held in 32 bits and saturated, as a loud sample can leave the 16-bit
                // range: 32000 at strength 0.3 would become about 41465 and is stored as 32767.
                samples[i] = marked < -32767   ? int16_t{-32768}
                             : marked >= 32767 ? int16_t{32767}
                                               : static_cast<int16_t>(marked);
                if (++state.samplesInChip == layout.chipLength)
                {
                    state.samplesInChip = 0;
                    state.chipIndex = (state.chipIndex + 1) % kChips;
                }
            }
            else if (p == layout.sequenceLength)
            {
                // The next period starts its code from the first chip.
                state.chipIndex = 0;
                state.samplesInChip = 0;
            }
            ++state.position;
        }
    }

    // Every call feeds the scanner, but a verdict is reached only once a tenth of a second has
    // built up, 1600 samples at 16000 Hz. Calls in between return false with the previous
    // confidence, so a caller must not read a single false as the mark having gone.
    _LoopResult_t WatermarkLoopDetector::detectLoop(const int16_t* samples, size_t count)
    {
        refuseNull(samples);
        State& state = *_state;
        state.scanner.feed(state.history, samples, count);
        if (state.history.sinceLastCheck() < _config.sampleRate / 10)
            return {false, state.confidence};
        // Restarting the count before the length test makes a history that is still too short wait
        // a whole interval. With a 2032-sample code and 160-sample buffers at 16000 Hz, the check
        // at 1600 is skipped and the first scan comes at 3200.
        state.history.checked();
        if (state.history.fill() < state.layout.sequenceLength)
            return {false, state.confidence};
        state.scanner.scan(state.history);
        const Detection::Scanner::_Presence_t presence = state.scanner.present(state.history);
        const auto own = static_cast<uint8_t>(_identifier % kChips);
        // Without a confirmed presence this is the best single window since the last check,
        // floored at 0, so a confidence above 0 does not by itself mean a detection.
        state.confidence =
            presence.present ? presence.correlation : std::max(0.0, state.scanner.correlationSinceCheck(own));
        // Must follow the read above. Windows examined inside feed() count as well, which is why
        // the values are cleared here and not before the scan.
        state.scanner.forgetCorrelations();
        return {presence.present, state.confidence};
    }

    double WatermarkLoopDetector::getConfidence() const { return _state->confidence; }

    // Restarts both directions: the next embedded sample begins the code at its first chip, and
    // detection needs a full code length of new audio again.
    void WatermarkLoopDetector::reset()
    {
        State& state = *_state;
        state.chipIndex = 0;
        state.samplesInChip = 0;
        state.position = 0;
        state.history.clear();
        state.scanner.reset();
        state.confidence = 0;
    }

    struct EnterpriseIdExtractor::State
    {
        explicit State(const Config& config)
            : layout(validated(config)), scanner(layout, config.correlationThreshold, everyCode())
        {}

        static std::vector<uint8_t> everyCode()
        {
            std::vector<uint8_t> codes(kChips);
            // Yields 0 to 126, one entry for each remainder of an identifier modulo 127.
            std::iota(codes.begin(), codes.end(), uint8_t{0});
            return codes;
        }

        _Layout_t layout;
        Detection::History history;
        Detection::Scanner scanner;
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
        Detection::History& history = state.history;
        TAVRIC_LOGD(TAG, "Starting extractEnterpriseId with %zu samples", count);
        state.scanner.feed(history, samples, count);
        TAVRIC_LOGD(TAG, "Added samples to history buffer. Fill: %zu, SinceLastCheck: %zu", history.fill(),
                    history.sinceLastCheck());
        // Half a second, 8000 samples at 16000 Hz; calls that fall short of it return a default
        // result.
        const size_t interval = _config.sampleRate / 2;
        if (history.sinceLastCheck() < interval)
        {
            TAVRIC_LOGD(TAG, "Not enough samples since last check (%zu < %zu)", history.sinceLastCheck(), interval);
            return {};
        }
        history.checked();
        if (history.fill() < state.layout.sequenceLength)
        {
            TAVRIC_LOGD(TAG, "Not enough samples in history (%zu < %zu)", history.fill(), state.layout.sequenceLength);
            return {};
        }

        TAVRIC_LOGD(TAG, "Starting enterprise ID scan");
        state.scanner.scan(history);
        // Has to run before the correlations are forgotten, since they are what it prints.
        logScan();
        state.scanner.forgetCorrelations();
        const Detection::Scanner::_Presence_t presence = state.scanner.present(history);
        _ExtractionResult_t result;
        if (presence.present)
        {
            // Identifiers 122, 249 and 376 share code 122, so the lowest, 122, is reported. Code 0
            // gives 127, because 0 lies outside the range.
            result.enterpriseId = firstIdentifierOf(presence.code);
            result.correlation = presence.correlation;
            result.ambiguous = Detection::CodeBook::instance().ambiguous(presence.code, continuous(state.layout));
            // An ambiguous code still fills in the identifier and correlation, so callers must
            // test found before using them.
            result.found = !result.ambiguous;
            if (result.ambiguous)
                TAVRIC_LOGD(TAG, "The code of ID %u is a rotation of another's: refused as ambiguous",
                            static_cast<unsigned>(result.enterpriseId));
        }
        TAVRIC_LOGD(TAG, "Extraction complete. Found: %d, ID: %u, Correlation: %.3f", result.found ? 1 : 0,
                    static_cast<unsigned>(result.found ? result.enterpriseId : 0), result.correlation);
        return result;
    }

    // The identifiers' correlations in the windows examined since the last check, as the log shows them.
    void EnterpriseIdExtractor::logScan() const
    {
        const Detection::Scanner& scanner = _state->scanner;
        double best = 0;
        unsigned examined = 0;
        for (uint16_t identifier = kFirstEnterpriseId; identifier <= kLastEnterpriseId; ++identifier)
        {
            ++examined;
            const double correlation = std::max(0.0, scanner.correlationSinceCheck(identifier % kChips));
            if (identifier == 122)
                TAVRIC_LOGI(TAG, "Enterprise ID 122 correlation: %.3f (threshold: %.3f) - %s", correlation,
                            static_cast<double>(_config.correlationThreshold),
                            correlation >= _config.correlationThreshold ? "DETECTED!" : "below threshold");
            if (identifier >= 120 && identifier <= 125)
                TAVRIC_LOGI(TAG, "Enterprise ID %u correlation: %.3f", static_cast<unsigned>(identifier), correlation);
            // The strict comparison keeps the lowest identifier as best, since those 127 apart
            // read the same correlation.
            if (correlation > best)
            {
                best = correlation;
                TAVRIC_LOGD(TAG, "New best correlation %.3f for ID %u", best, static_cast<unsigned>(identifier));
            }
            if (best > kEarlyTermination)
            {
                TAVRIC_LOGD(TAG, "Found very high correlation (%.3f) - early termination", best);
                break;
            }
        }
        TAVRIC_LOGD(TAG, "Checked %u enterprise IDs, best correlation: %.3f", examined, best);
        // Reached with a low count when the loop stopped early: a correlation above 0.8 at
        // identifier 40 leaves examined at 40.
        if (examined < 122)
            TAVRIC_LOGW(TAG, "Enterprise ID 122 was not tested (outside search range or limit)");
    }

    void EnterpriseIdExtractor::reset()
    {
        // The scanner remembers absolute positions in the history, so the two have to be cleared
        // together.
        _state->history.clear();
        _state->scanner.reset();
    }
}
