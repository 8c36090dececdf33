#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/LoggerTestSupport.h"
#include "tavric/audio/NoisySpeechClip.h"
#include "tavric/audio/SpeechLikeSignal.h"
#include "tavric/audio/dsp/Watermarking.h"

using namespace Watermarking;

namespace
{
    Config config(uint32_t rate, float strength, float threshold, uint32_t periodMs = 2000, uint32_t chipRate = 100)
    {
        return Config{rate, strength, threshold, periodMs, chipRate};
    }

    // The speech clip marked with an identifier, split into calls of the given sizes in turn.
    std::vector<int16_t> markedSpeech(uint16_t identifier, const Config& settings, const std::vector<size_t>& splits)
    {
        std::vector<int16_t> pcm = NoisySpeechClip::samples();
        WatermarkLoopDetector marker(identifier, settings);
        size_t at = 0;
        for (size_t call = 0; at < pcm.size(); ++call)
        {
            const size_t count = std::min(splits[call % splits.size()], pcm.size() - at);
            marker.embedWatermark(pcm.data() + at, count);
            at += count;
        }
        return pcm;
    }

    // Identifiers whose code a rotation of another's by fewer than 16 chips matches nearly whole.
    const std::set<uint16_t> kAmbiguous = {4,  6,  18, 22, 36, 37,  48,  53,  56, 64,
                                           71, 81, 82, 91, 94, 101, 115, 120, 126};

    // ThreadSanitizer instruments each sample of this single-threaded work: marking and extracting
    // all 128 identifiers took 100 s of CPU there, past the test's time limit on a loaded machine.
    // Its build extracts every eighth identifier, 127 and the ambiguous ones; the others extract all.
    bool extractedInThisBuild(uint16_t identifier)
    {
#if defined(__SANITIZE_THREAD__)
        return identifier % 8 == 0 || identifier == 127 || kAmbiguous.count(identifier) != 0;
#else
        (void)identifier;
        return true;
#endif
    }

    // The speech clip at 8000 Hz, the defaults' rate: each pair of samples averaged.
    std::vector<int16_t> speechAt8000()
    {
        const std::vector<int16_t> clip = NoisySpeechClip::samples();
        std::vector<int16_t> pcm;
        for (size_t i = 0; i + 1 < clip.size(); i += 2)
            pcm.push_back(static_cast<int16_t>((clip[i] + clip[i + 1]) / 2));
        return pcm;
    }

    std::vector<int16_t> playedTwice(const std::vector<int16_t>& pcm)
    {
        std::vector<int16_t> twice = pcm;
        twice.insert(twice.end(), pcm.begin(), pcm.end());
        return twice;
    }

    struct _Reading_t
    {
        // Seconds of audio until the marked identifier was named; -1 when it was not.
        double namedAfter = -1;
        // Results that named another identifier, or refused one as ambiguous.
        int wrong = 0;
    };

    // The audio marked with an identifier (none for 0), read by an extractor in calls of 20 ms.
    _Reading_t readMarked(std::vector<int16_t> pcm, uint16_t identifier, const Config& settings)
    {
        if (identifier != 0)
            WatermarkLoopDetector(identifier, settings).embedWatermark(pcm.data(), pcm.size());
        EnterpriseIdExtractor extractor(settings);
        const size_t call = settings.sampleRate / 50;
        _Reading_t reading;
        for (size_t at = 0; at + call <= pcm.size(); at += call)
        {
            const _ExtractionResult_t result = extractor.extractEnterpriseId(pcm.data() + at, call);
            reading.wrong += (result.found || result.ambiguous) && result.enterpriseId != identifier ? 1 : 0;
            if (result.found && result.enterpriseId == identifier && reading.namedAfter < 0)
                reading.namedAfter = static_cast<double>(at + call) / settings.sampleRate;
        }
        return reading;
    }

    // The generated audio of bench/watermark_detection.cpp: 18 s of one kind from one seed.
    std::vector<int16_t> generated(const SpeechLikeSignal::_Settings_t& audio, uint32_t seed)
    {
        return SpeechLikeSignal::speech(static_cast<size_t>(18 * audio.rate), audio, seed);
    }

    const SpeechLikeSignal::_Settings_t kBabble{8000, 3, 100};
    const SpeechLikeSignal::_Settings_t kBabble16000{16000, 3, 100};
    const SpeechLikeSignal::_Settings_t kBabble48000{48000, 3, 100};
    const SpeechLikeSignal::_Settings_t kSyllables8000{8000, 1, 0};
    const SpeechLikeSignal::_Settings_t kSyllables16000{16000, 1, 0};
}

TEST(Watermarking, ConfigurationsAreCheckedInOrder)
{
    const struct
    {
        Config settings;
        const char* refusal;
    } rows[] = {
        {config(16000, 0.3f, 0.1f), nullptr},
        {config(44100, 0.005f, 0.9f), "Sample rate must be 8000, 16000, or 48000 Hz"},
        {config(8000, 0.005f, 0.9f), "Signature strength must be 0.01-0.30"},
        {config(8000, 0.3f, 0.55f), "Correlation threshold must be 0.10-0.50"},
        {config(8000, 0.1f, 0.3f, 2000, 0), "Chip rate must give chips of at least 2 samples"},
        {config(8000, 0.1f, 0.3f, 2000, 5000), "Chip rate must give chips of at least 2 samples"},
        {config(8000, 0.1f, 0.3f, 0, 100), "Period must be at least one sample"},
        {config(8000, 0.1f, 0.3f, 2000, 10), "Code sequence must fit 32768 samples"},
        // A window is read with a chip either side: 129 chips of 250 samples fit, of 258 do not.
        {config(8000, 0.1f, 0.3f, 2000, 32), nullptr},
        {config(8000, 0.1f, 0.3f, 2000, 31), "Code sequence must fit 32768 samples"},
    };
    for (const auto& row : rows)
    {
        for (const bool detector : {true, false})
        {
            try
            {
                if (detector)
                    WatermarkLoopDetector(1, row.settings);
                else
                    EnterpriseIdExtractor{row.settings};
                EXPECT_EQ(row.refusal, nullptr);
            }
            catch (const std::invalid_argument& error)
            {
                ASSERT_NE(row.refusal, nullptr) << error.what();
                EXPECT_STREQ(error.what(), row.refusal);
            }
        }
    }
    WatermarkLoopDetector detector(1, config(8000, 0.1f, 0.3f));
    EnterpriseIdExtractor extractor(config(8000, 0.1f, 0.3f));
    EXPECT_THROW(detector.embedWatermark(nullptr, 4), std::invalid_argument);
    EXPECT_THROW(detector.detectLoop(nullptr, 4), std::invalid_argument);
    EXPECT_THROW(extractor.extractEnterpriseId(nullptr, 4), std::invalid_argument);
}

TEST(Watermarking, CodesComeFromTwoFullPeriodRegisters)
{
    for (const uint8_t taps : {kTapsA, kTapsB})
    {
        std::set<uint8_t> states;
        uint8_t state = 1;
        do
        {
            states.insert(state);
            state = stepRegister(state, taps);
        } while (state != 1 && states.size() < 200);
        EXPECT_EQ(states.size(), 127u) << static_cast<int>(taps);
    }
    // Seeds taken modulo 127: multiples of 127 and identifiers 127 apart share a code.
    EXPECT_EQ(spreadingCode(0), spreadingCode(127));
    EXPECT_EQ(spreadingCode(0), spreadingCode(254));
    EXPECT_EQ(spreadingCode(122), spreadingCode(249));
    std::set<Code> distinct;
    for (uint16_t identifier = 1; identifier < 127; ++identifier)
        distinct.insert(spreadingCode(identifier));
    EXPECT_EQ(distinct.size(), 126u);
}

TEST(Watermarking, EmbeddingFollowsTheSampleAndStaysAlignedAcrossCalls)
{
    const Config settings = config(8000, 0.3f, 0.3f, 2000, 100);
    // Zero stays zero: the gain is proportional to the sample.
    std::vector<int16_t> zeros(3000, 0);
    WatermarkLoopDetector(5, settings).embedWatermark(zeros.data(), zeros.size());
    EXPECT_EQ(zeros, std::vector<int16_t>(3000, 0));

    // One call or many of odd sizes mark the same samples the same way.
    std::vector<int16_t> whole(40000, 12000);
    std::vector<int16_t> pieces = whole;
    WatermarkLoopDetector(5, settings).embedWatermark(whole.data(), whole.size());
    WatermarkLoopDetector split(5, settings);
    for (size_t at = 0, size = 1; at < pieces.size(); at += size, size = size * 3 % 997 + 1)
        split.embedWatermark(pieces.data() + at, std::min(size, pieces.size() - at));
    EXPECT_EQ(whole, pieces);
    // The code fills the first 10160 samples of each 16000-sample period; the rest is untouched,
    // and each period's code starts again at the first chip.
    EXPECT_NE(whole[0], 12000);
    EXPECT_EQ(whole[10160], 12000);
    EXPECT_EQ(whole[15999], 12000);
    EXPECT_EQ(whole[16000], whole[0]);
    // Full-scale samples are limited, not wrapped.
    std::vector<int16_t> loud(200, 32767);
    WatermarkLoopDetector(5, settings).embedWatermark(loud.data(), loud.size());
    for (const int16_t sample : loud)
        EXPECT_TRUE(sample == 32767 || sample < 32767 - 1000);

    // A period shorter than the code marks every sample: the code never restarts early.
    std::vector<int16_t> shortPeriod(12000, 12000);
    WatermarkLoopDetector(5, config(8000, 0.3f, 0.3f, 100, 100)).embedWatermark(shortPeriod.data(), shortPeriod.size());
    EXPECT_EQ(std::count(shortPeriod.begin(), shortPeriod.end(), int16_t{12000}), 0);
    EXPECT_EQ(shortPeriod[10160], whole[0]);
}

TEST(Watermarking, DetectorDecidesOnlyOnceEnoughAudioArrived)
{
    WatermarkLoopDetector detector(9, config(8000, 0.2f, 0.3f, 2000, 100));
    const std::vector<int16_t> silence(800, 0);
    for (int call = 0; call < 12; ++call)
        EXPECT_FALSE(detector.detectLoop(silence.data(), 799).detected);
    // 9588 samples: not a whole code yet. An all-zero history has no energy.
    const _LoopResult_t result = detector.detectLoop(silence.data(), 800);
    EXPECT_FALSE(result.detected);
    EXPECT_EQ(result.confidence, 0.0);
    EXPECT_EQ(detector.getConfidence(), 0.0);
}

// Whatever sizes the calls have, the detector finds a whole code somewhere in its history.
TEST(Watermarking, DetectorFindsItsOwnCodeHoweverTheCallsSplitTheAudio)
{
    const Config settings = config(16000, 0.3f, 0.45f, 2000, 100);
    const std::vector<int16_t> marked = markedSpeech(77, settings, {320});
    const std::vector<int16_t> clean = NoisySpeechClip::samples();
    for (const size_t split : {160u, 441u, 1000u, 4000u})
    {
        WatermarkLoopDetector own(77, settings);
        WatermarkLoopDetector other(80, settings);
        WatermarkLoopDetector unmarked(77, settings);
        int ownHits = 0;
        int otherHits = 0;
        int cleanHits = 0;
        for (size_t at = 0; at + split <= marked.size(); at += split)
        {
            ownHits += own.detectLoop(marked.data() + at, split).detected ? 1 : 0;
            otherHits += other.detectLoop(marked.data() + at, split).detected ? 1 : 0;
            cleanHits += unmarked.detectLoop(clean.data() + at, split).detected ? 1 : 0;
        }
        EXPECT_GT(ownHits, 5) << split;
        EXPECT_EQ(otherHits, 0) << split;
        EXPECT_EQ(cleanHits, 0) << split;
    }
}

TEST(Watermarking, ExtractorFindsIdentifier122InSpeech)
{
    TestLogger logs;
    const Config settings = config(16000, 0.3f, 0.4f, 2000, 100);
    const std::vector<int16_t> marked = markedSpeech(122, settings, {320, 160, 999});
    EnterpriseIdExtractor extractor(settings);
    int found = 0;
    for (size_t at = 0; at + 800 <= marked.size(); at += 800)
    {
        const _ExtractionResult_t result = extractor.extractEnterpriseId(marked.data() + at, 800);
        if (result.found)
        {
            EXPECT_EQ(result.enterpriseId, 122);
            EXPECT_GT(result.correlation, 0.4);
            ++found;
        }
    }
    EXPECT_GT(found, 3);
    EXPECT_TRUE(logs.contains("Enterprise ID 122 correlation:"));
    EXPECT_TRUE(logs.contains("DETECTED!"));
    EXPECT_TRUE(logs.contains("Not enough samples in history (8000 < 20320)"));

    // Unmarked speech names no identifier above the threshold.
    EnterpriseIdExtractor plain(settings);
    const std::vector<int16_t> clean = NoisySpeechClip::samples();
    for (size_t at = 0; at + 8000 <= clean.size(); at += 8000)
        EXPECT_FALSE(plain.extractEnterpriseId(clean.data() + at, 8000).found) << at;
}

// A mark made at the defaults is found in speech within seconds, in calls of 20 ms, and named
// right: 20 and 98 have codes of which another's (83, 96) is a rotation, whose window matches part
// of the mark before the marked code's own window is complete.
TEST(Watermarking, MarkMadeAtTheDefaultsIsFoundInSpeechWithinSeconds)
{
    const Config defaults;
    const std::vector<int16_t> clean = speechAt8000();
    const size_t call = defaults.sampleRate / 50;
    const size_t fewSeconds = 7 * defaults.sampleRate;
    for (const uint16_t identifier : {1, 20, 98, 122})
    {
        std::vector<int16_t> marked = clean;
        WatermarkLoopDetector(identifier, defaults).embedWatermark(marked.data(), marked.size());
        EnterpriseIdExtractor extractor(defaults);
        WatermarkLoopDetector detector(identifier, defaults);
        size_t namedAfter = 0;
        size_t loopAfter = 0;
        int wrong = 0;
        for (size_t at = 0; at + call <= marked.size(); at += call)
        {
            const _ExtractionResult_t result = extractor.extractEnterpriseId(marked.data() + at, call);
            wrong += result.found && result.enterpriseId != identifier ? 1 : 0;
            if (result.found && namedAfter == 0)
                namedAfter = at + call;
            if (detector.detectLoop(marked.data() + at, call).detected && loopAfter == 0)
                loopAfter = at + call;
        }
        EXPECT_EQ(wrong, 0) << identifier;
        EXPECT_TRUE(namedAfter > 0 && namedAfter <= fewSeconds) << identifier << " named after " << namedAfter;
        EXPECT_TRUE(loopAfter > 0 && loopAfter <= fewSeconds) << identifier << " looped after " << loopAfter;
    }
}

// At the defaults (8000 Hz, threshold 0.4) neither detector names a code in white noise or in
// speech-like audio that carries no mark: pauses over a faint floor, digitally silent pauses, babble.
TEST(Watermarking, UnmarkedAudioShowsNoCodeAtTheDefaults)
{
    const Config defaults;
    const size_t minute = 60 * defaults.sampleRate;
    const std::vector<int16_t> inputs[] = {
        SpeechLikeSignal::whiteNoise(minute, 3000, 7), SpeechLikeSignal::speech(minute, {8000, 1, 30}, 11),
        SpeechLikeSignal::speech(minute / 2, kSyllables8000, 13), SpeechLikeSignal::speech(minute / 2, kBabble, 17)};
    for (const std::vector<int16_t>& unmarked : inputs)
    {
        EnterpriseIdExtractor extractor(defaults);
        WatermarkLoopDetector detector(77, defaults);
        int named = 0;
        int loops = 0;
        for (size_t at = 0; at + 800 <= unmarked.size(); at += 800)
        {
            const _ExtractionResult_t result = extractor.extractEnterpriseId(unmarked.data() + at, 800);
            named += result.found || result.ambiguous ? 1 : 0;
            loops += detector.detectLoop(unmarked.data() + at, 800).detected ? 1 : 0;
        }
        EXPECT_EQ(named, 0);
        EXPECT_EQ(loops, 0);
    }
}

// Marks whose code a rotation of another's matches over all but 17 to 23 chips: over babble, the
// extractor once took 62 for 54 and 108 for 38, the twin's window beating the mark's own where it
// overlaps the mark, and 41 for 15 from 5.0 to 6.5 s: the mark started the audio, so 15's first
// sighting had no window of 41 to lead, and its second led by half a deviation. At 16000 Hz it
// took 79 for 16 (79 rotated by 85 chips) from 9.0 to 10.0 s: a speech onset just after 79's mark
// made the last chip of 79's window, read against its inner neighbour alone, jump by 225 %, which
// the same chip inside 16's window did not, so 16 seemed to lead 79 in the chips only 79 holds. At
// 48000 Hz with 300 chips per second it took 87 for 105 (87 rotated by 104 chips) from 5.0 to 6.5 s:
// neither of 87's marks at 2 and 4 s was sighted, 105's windows 23 chips into them led 87's by 1.69
// deviations together by chance, and 87's clear sighting at 0 s, the period before, was not heard
// against them. It names the mark, and never the twin.
TEST(Watermarking, ExtractorNeverNamesTheTwinOfAMark)
{
    const Config defaults;
    const struct
    {
        SpeechLikeSignal::_Settings_t audio;
        uint16_t identifier;
        uint32_t seed;
        bool named;
        uint32_t chipRate = Config{}.chipRate;
    } rows[] = {
        {kBabble, 62, 1062, true},
        {kBabble, 108, 3108, true},
        {kSyllables16000, 38, 1038, false},
        {kBabble, 41, 19041, true},
        {kBabble16000, 79, 163079, true},
        {kBabble48000, 87, 6087, true, 300},
    };
    for (const auto& row : rows)
    {
        Config settings = defaults;
        settings.sampleRate = static_cast<uint32_t>(row.audio.rate);
        settings.chipRate = row.chipRate;
        const _Reading_t reading = readMarked(generated(row.audio, row.seed), row.identifier, settings);
        EXPECT_EQ(reading.wrong, 0) << row.identifier;
        if (row.named)
        {
            EXPECT_GT(reading.namedAfter, 0) << row.identifier;
        }
    }
}

// Every window of the audio is examined once, whatever the rate, where the mark starts and however
// long the calls: the history holds 32768 samples, so a window left for the next check may be gone
// by then. At 48000 Hz a check comes every 24000 samples, and only windows starting in the 12448
// of them that still held a whole code were examined: a mark starting 10000 samples in was never
// named. Calls of 4 s at 16000 Hz left each check one window of the mark, two periods from the
// last, so neither detector ever saw it twice one period apart.
TEST(Watermarking, MarkIsFoundWhereverItStartsAndHoweverLongTheCalls)
{
    const struct
    {
        uint32_t rate;
        uint32_t chipRate;
        size_t offset;
        size_t callMs;
    } rows[] = {
        {48000, 300, 10000, 20},
        {16000, 100, 0, 4000},
    };
    constexpr uint16_t kIdentifier = 5;
    for (const auto& row : rows)
    {
        Config settings;
        settings.sampleRate = row.rate;
        settings.chipRate = row.chipRate;
        const SpeechLikeSignal::_Settings_t audio{static_cast<double>(row.rate), 3, 100};
        std::vector<int16_t> pcm = SpeechLikeSignal::speech(18 * row.rate + row.offset, audio, 5005);
        WatermarkLoopDetector(kIdentifier, settings).embedWatermark(pcm.data(), pcm.size());
        EnterpriseIdExtractor extractor(settings);
        WatermarkLoopDetector detector(kIdentifier, settings);
        const size_t call = row.rate * row.callMs / 1000;
        int named = 0;
        int wrong = 0;
        int loops = 0;
        for (size_t at = row.offset; at + call <= pcm.size(); at += call)
        {
            const _ExtractionResult_t result = extractor.extractEnterpriseId(pcm.data() + at, call);
            named += result.found && result.enterpriseId == kIdentifier ? 1 : 0;
            wrong += (result.found || result.ambiguous) && result.enterpriseId != kIdentifier ? 1 : 0;
            loops += detector.detectLoop(pcm.data() + at, call).detected ? 1 : 0;
        }
        EXPECT_GT(named, 0) << row.rate;
        EXPECT_EQ(wrong, 0) << row.rate;
        EXPECT_GT(loops, 0) << row.rate;
    }
}

// Speech whose syllables have digital silence between them: the chips around each silence, where
// the level jumps from nothing, are left out rather than drowning the mark's small steps. Before,
// none of these was found within 18 s.
TEST(Watermarking, MarkIsFoundInSpeechWithDigitalSilence)
{
    for (const SpeechLikeSignal::_Settings_t& audio : {kSyllables8000, kSyllables16000})
    {
        Config settings;
        settings.sampleRate = static_cast<uint32_t>(audio.rate);
        int found = 0;
        for (const uint16_t identifier : {1, 2, 3, 5, 7, 8, 9, 10})
        {
            const _Reading_t reading = readMarked(generated(audio, 1000 + identifier), identifier, settings);
            EXPECT_EQ(reading.wrong, 0) << identifier;
            found += reading.namedAfter > 0 ? 1 : 0;
        }
        EXPECT_GE(found, 4) << audio.rate;
    }
}

// At the extractor test's settings every identifier 0 to 127 marked on the speech clip (played
// twice, 18 s) is named right, or, for those listed in docs/audio-watermark.md, refused as
// ambiguous; none is ever taken for another. 0 and 127 share one code, which the extractor names
// 127. One identifier (44) waits for the second playing: in its first 9 s the chips that tell it
// from its twins carry too little of the mark.
TEST(Watermarking, EveryIdentifierIsNamedRightOrRefusedAsAmbiguous)
{
    const Config settings = config(16000, 0.3f, 0.4f);
    const std::vector<int16_t> clean = playedTwice(NoisySpeechClip::samples());
    for (uint16_t identifier = 0; identifier <= 127; ++identifier)
    {
        const bool ambiguous = kAmbiguous.count(identifier) != 0;
        EXPECT_EQ(isAmbiguous(identifier, settings), ambiguous) << identifier;
        if (!extractedInThisBuild(identifier))
            continue;
        std::vector<int16_t> marked = clean;
        WatermarkLoopDetector(identifier, settings).embedWatermark(marked.data(), marked.size());
        EnterpriseIdExtractor extractor(settings);
        const uint16_t named = identifier == 0 ? 127 : identifier;
        int right = 0;
        int wrong = 0;
        for (size_t at = 0; at + 8000 <= marked.size(); at += 8000)
        {
            const _ExtractionResult_t result = extractor.extractEnterpriseId(marked.data() + at, 8000);
            right += result.found && result.enterpriseId == named ? 1 : 0;
            wrong += result.found && result.enterpriseId != named ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0) << identifier;
        if (ambiguous)
            EXPECT_EQ(right, 0) << identifier;
        else
            EXPECT_GT(right, 0) << identifier;
    }
}

// 16 and 49 have codes that are rotations of one another by 44 chips: each detector tells its own
// audio from the other's.
TEST(Watermarking, ALoopDetectorDoesNotTakeARotationOfItsCodeForItsOwn)
{
    const Config settings = config(16000, 0.3f, 0.4f);
    const struct
    {
        uint16_t markedWith;
        uint16_t listening;
        bool loops;
    } rows[] = {{49, 16, false}, {16, 49, false}, {49, 49, true}};
    for (const auto& row : rows)
    {
        const std::vector<int16_t> marked = markedSpeech(row.markedWith, settings, {441});
        WatermarkLoopDetector detector(row.listening, settings);
        int hits = 0;
        for (size_t at = 0; at + 441 <= marked.size(); at += 441)
            hits += detector.detectLoop(marked.data() + at, 441).detected ? 1 : 0;
        EXPECT_EQ(hits > 0, row.loops) << row.markedWith << " heard by " << row.listening;
    }
}
