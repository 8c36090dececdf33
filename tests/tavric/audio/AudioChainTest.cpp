/*
 * Sends a noisy speech clip through capture, encoding, decoding and playback, and measures how
 * much of it survives each codec. runChain wires the devices together, moves time forward by hand
 * and returns the mono output, with Talker as both the capture target and the speaker's source.
 * The output arrives late, so the comparisons first find its delay with alignment. Waveform codecs
 * are then compared sample by sample, vocoders only by loudness over time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include "tavric/audio/AudioTestSupport.h"
#include "tavric/audio/NoisySpeechClip.h"
#include "tavric/audio/device/FileMicrophone.h"
#include "tavric/audio/device/HardwareDevices.h"
#include "tavric/audio/device/TimedSpeakers.h"
#include "tavric/audio/dsp/AudioUtils.h"

// The whole chain at the default engine format (16000 Hz stereo): a WAVE file through the file
// microphone, the capture chain and its shared encoder, a decoder, a talker source and the front
// device into a tap on the virtual speaker.
namespace
{
    // Stands in for one remote talker: decoded PCM waits here until the front device mixes it.
    class Talker : public IAudioCapturedNotification, public IAudioSource
    {
    public:
        // The decoder must be started before the first frame arrives. _area is scratch space for
        // one decoded frame, reused for each call.
        Talker(uint32_t key, std::unique_ptr<IDecoder> decoder, uint16_t framing)
            : _key(key), _decoder(std::move(decoder)), _framing(framing), _area(40000)
        {
            _decoder->start();
        }

        bool onAudioCapturePreEncode(const int16_t*, size_t, AudioUtils::Vad::VadResult_t) override { return true; }
        // Decodes each frame as soon as it is captured and queues the samples for pollSourceAudio.
        // A negative result from the decoder is raised to 0, so a failed frame adds nothing.
        void onEncodedAudioCaptured(const uint8_t* frame, size_t size, size_t, AudioUtils::Vad::VadResult_t) override
        {
            const int samples = _decoder->decode(frame, size, _area.data(), _area.size());
            _pending.insert(_pending.end(), _area.begin(), _area.begin() + std::max(samples, 0));
        }
        uint32_t onAudioCaptureQueryEncoderKey() override { return _key; }
        uint32_t onAudioCaptureQueryEncoderFramingSize() override { return _framing; }
        int onAudioCaptureQueryEncoderBlockCount() override { return 0; }
        bool onAudioCaptureQueryEncoderAllowDtx() override { return false; }
        void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override {}

        void getSourceAudioTraits(bool* muted, int* left, int* right, int* gain) override
        {
            *muted = false;
            *left = *right = 100;
            *gain = 0;
        }
        // Hands out at most what is queued and removes it; when less than count is there, the rest
        // of dst stays untouched and the return value tells how much was written. Mixing clamps
        // the sum instead of wrapping: 30000 plus 5000 becomes 32767.
        size_t pollSourceAudio(int16_t* dst, size_t count, bool mixInto) override
        {
            const size_t n = std::min(count, _pending.size());
            for (size_t i = 0; i < n; ++i)
                dst[i] = mixInto ? static_cast<int16_t>(std::clamp(dst[i] + _pending[i], -32768, 32767)) : _pending[i];
            _pending.erase(_pending.begin(), _pending.begin() + static_cast<ptrdiff_t>(n));
            return n;
        }

    private:
        uint32_t _key;
        std::unique_ptr<IDecoder> _decoder;
        uint16_t _framing;
        std::vector<int16_t> _area;
        std::deque<int16_t> _pending;
    };

    // The policy and manager are gone when this returns; the caller owns the decoder.
    std::unique_ptr<IDecoder> decoderFor(const char* name)
    {
        ConfigurationObjects::EnginePolicy policy;
        nlohmann::json::parse(ConfigurationObjects::DEFAULT_RTP_MAP_JSON).get_to(policy.rtpMap);
        RtpPayloadManager manager;
        manager.applyPolicy(policy);
        return manager.getDecoderByName(name);
    }

    // What the tap heard, as mono, for one codec.
    std::vector<int16_t> runChain(int32_t codec, const char* name, uint16_t framing)
    {
        VirtualAudio::Settings settings;
        settings.pumpMode = true;
        std::vector<int16_t> tap;
        // count covers both channels, so each step takes one left and right pair and stores their
        // average: 100 and 200 give 150.
        settings.sink = [&tap](const int16_t* pcm, size_t count) {
            for (size_t i = 0; i + 1 < count; i += 2)
                tap.push_back(static_cast<int16_t>((pcm[i] + pcm[i + 1]) / 2));
        };
        VirtualAudio::configure(std::move(settings));

        FakeAudioEngine engine;
        Talker talker(engine.keyOf(codec), decoderFor(name), framing);
        auto microphone = makeReferenced<FileMicrophone>();
        auto front = makeReferenced<AbstractedSpeaker>();
        auto speaker = makeReferenced<OSXSpeaker>();
        // All three devices run at the clip's 16000 Hz, so input and output can be compared
        // without converting the rate.
        for (AudioEntity* device : std::initializer_list<AudioEntity*>{microphone.get(), front.get(), speaker.get()})
        {
            device->setInternalFormat(16000, 2);
            device->setSamplingRate(16000);
            device->setChannels(2);
        }
        microphone->setEngine(&engine);
        front->setEngine(&engine);
        speaker->setEngine(&engine);
        microphone->setFile(NoisySpeechClip::wavePath(), 0);
        front->setHardwareSpeaker(speaker.get());
        engine.run([&] {
            bool added = false;
            bool failed = false;
            microphone->registerNotificationTarget(&talker, &added, &failed);
            EXPECT_TRUE(front->registerSource(&talker));
        });
        EXPECT_TRUE(microphone->start());
        // Ticks are sent by hand, so any sent before the microphone has registered for its timer
        // would be lost.
        EXPECT_TRUE(eventually([&] { return engine.registrants(FileMicrophone::kTickNs) == 1; }));

        // At 16000 Hz a millisecond is 16 mono samples.
        const size_t clipMs = NoisySpeechClip::samples().size() / 16;
        // Each pass stands for 100 ms: ten microphone ticks, one front device tick and two pumps
        // of the speaker queue. The extra 500 ms flush out audio still held in the chain, so a
        // 3000 ms clip takes 35 passes.
        for (size_t ms = 0; ms < clipMs + 500; ms += 100)
        {
            for (int i = 0; i < 10; ++i)
                engine.tick(FileMicrophone::kTickNs);
            engine.tick(AbstractedSpeaker::kTickNs);
            speaker->queueForTests()->pump();
            speaker->queueForTests()->pump();
        }
        microphone->stop();
        // Talker is a local object, so both devices must let go of it before the function returns.
        engine.run([&] {
            microphone->unregisterAllNotificationTargets();
            front->unregisterAllSources();
            front->stopDevice();
        });
        // The sink refers to the local tap, so it is replaced before tap goes out of scope.
        VirtualAudio::configure({});
        return tap;
    }

    // Normalized correlation of a with b read from lag onwards, from -1 to 1. Only the overlap
    // counts: with 5 and 8 values and a lag of 4, n is 4. No overlap, or a constant stretch on
    // either side, gives 0 instead of a division by zero.
    double correlation(const std::vector<double>& a, const std::vector<double>& b, size_t lag)
    {
        double ab = 0, aa = 0, bb = 0, ma = 0, mb = 0;
        const size_t n = std::min(a.size(), b.size() > lag ? b.size() - lag : 0);
        if (n == 0)
            return 0;
        for (size_t i = 0; i < n; ++i)
        {
            ma += a[i];
            mb += b[i + lag];
        }
        ma /= n;
        mb /= n;
        for (size_t i = 0; i < n; ++i)
        {
            ab += (a[i] - ma) * (b[i + lag] - mb);
            aa += (a[i] - ma) * (a[i] - ma);
            bb += (b[i + lag] - mb) * (b[i + lag] - mb);
        }
        return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
    }

    // One loudness value for each full window; a shorter rest is dropped, so 1000 samples in
    // windows of 320 give 3 values.
    std::vector<double> envelope(const std::vector<int16_t>& pcm, size_t window)
    {
        std::vector<double> result;
        for (size_t at = 0; at + window <= pcm.size(); at += window)
            result.push_back(std::sqrt(NoisySpeechClip::power(pcm, at, at + window)));
        return result;
    }

    // The delay of the output against the input, found on 1 ms envelopes.
    size_t alignment(const std::vector<int16_t>& input, const std::vector<int16_t>& output)
    {
        const std::vector<double> a = envelope(input, 16);
        const std::vector<double> b = envelope(output, 16);
        size_t best = 0;
        // Below any possible correlation, so lag 0 is always taken as the first candidate.
        double bestValue = -2;
        for (size_t lag = 0; lag < 600; ++lag)
        {
            const double value = correlation(a, b, lag);
            if (value > bestValue)
            {
                bestValue = value;
                best = lag;
            }
        }
        // Turns milliseconds back into samples: a lag of 120 becomes 1920. The search covers
        // delays from 0 to 599 ms.
        return best * 16;
    }

    // The envelope delay is only good to a millisecond, too coarse for comparing samples, so each
    // lag within about 32 samples of it is tried. A coarse value of 1920 tries 1888 to 1951; one
    // of 32 or less starts at 0.
    double sampleCorrelation(const std::vector<int16_t>& input, const std::vector<int16_t>& output)
    {
        const size_t coarse = alignment(input, output);
        const std::vector<double> a(input.begin(), input.end());
        const std::vector<double> b(output.begin(), output.end());
        double best = -1;
        for (size_t lag = coarse > 32 ? coarse - 32 : 0; lag < coarse + 32; ++lag)
            best = std::max(best, correlation(a, b, lag));
        return best;
    }

    double envelopeCorrelation(const std::vector<int16_t>& input, const std::vector<int16_t>& output)
    {
        const size_t lag = alignment(input, output);
        // The cut is limited to the output's length, so a delay beyond its end leaves an empty
        // vector and a correlation of 0.
        const std::vector<int16_t> aligned(output.begin() + static_cast<ptrdiff_t>(std::min(lag, output.size())),
                                           output.end());
        return correlation(envelope(input, 320), envelope(aligned, 320), 0);
    }
}

TEST(AudioChain, WaveformCodecsCarryTheSignal)
{
    const std::vector<int16_t> input = NoisySpeechClip::samples();
    for (const auto& [codec, name] : {std::pair{5, "ctPcm"}, std::pair{1, "ctG711ulaw"}})
    {
        const std::vector<int16_t> output = runChain(codec, name, 20);
        // Correlation looks only at the overlap, so a short fragment could score well; the length
        // check rules that out.
        ASSERT_GT(output.size(), input.size() / 2) << name;
        EXPECT_GE(sampleCorrelation(input, output), 0.95) << name;
    }
}

// Low-rate speech coders need not keep the waveform itself, so this compares loudness in 20 ms
// windows.
TEST(AudioChain, VocodersCarryTheEnvelope)
{
    const std::vector<int16_t> input = NoisySpeechClip::samples();
    const struct
    {
        int32_t codec;
        const char* name;
        uint16_t framing;
    } rows[] = {{33, "ctSpxNb8000", 20},
                {17, "ctAmrNb12200", 20},
                {3, "ctGsm610", 20},
                {4, "ctG729a", 20},
                {25, "ctOpus16000", 60}};
    for (const auto& row : rows)
    {
        const std::vector<int16_t> output = runChain(row.codec, row.name, row.framing);
        ASSERT_GT(output.size(), input.size() / 2) << row.name;
        EXPECT_GE(envelopeCorrelation(input, output), 0.8) << row.name;
    }
}
