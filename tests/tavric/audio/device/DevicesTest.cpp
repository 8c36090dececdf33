/*
 * Checks the file microphone, the application devices and the timed speakers on a fake engine, and
 * the cached audio resource on files alone. A device gets its engine, formats and file or control
 * function before it starts, and time passes for it when a test calls tick(). Work that belongs on
 * the audio queue goes through engine.run(), while reads come from the test's own thread or from
 * extra ones. Two tests hold the queue shut with a gate, so that a stop, a dropped mix and a
 * waiting read meet in a known order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "shared/LoggerTestSupport.h"
#include "shared/TestFiles.h"
#include "tavric/audio/AudioTestSupport.h"
#include "tavric/audio/WaveTestFiles.h"
#include "tavric/audio/device/ApplicationDevices.h"
#include "tavric/audio/device/CachedAudioResource.h"
#include "tavric/audio/device/FileMicrophone.h"
#include "tavric/audio/device/TimedSpeakers.h"

namespace
{
    // Keeps the notifications in order of arrival. The lock is needed because the loader reports
    // from another thread while the test polls.
    class Events : public IAudioEntityNotification
    {
    public:
        void onAudioEntityNotification(AudioEntity*, NotificationEvent_t event) override
        {
            std::lock_guard<std::mutex> guard(_lock);
            _events.push_back(event);
        }
        std::vector<NotificationEvent_t> events()
        {
            std::lock_guard<std::mutex> guard(_lock);
            // Returns a copy, so callers search it without holding the lock.
            return _events;
        }
        bool has(NotificationEvent_t event)
        {
            // Goes through events() without taking the lock itself: std::mutex is not recursive,
            // and locking it twice on one thread would hang.
            const auto list = events();
            return std::find(list.begin(), list.end(), event) != list.end();
        }

    private:
        std::mutex _lock;
        std::vector<NotificationEvent_t> _events;
    };

    // Copies the chunks a microphone delivers. The vector has no lock, so a test reads it only
    // after draining the engine.
    class Capture : public IAudioCapturedNotification
    {
    public:
        bool onAudioCapturePreEncode(const int16_t* pcm, size_t count, AudioUtils::Vad::VadResult_t) override
        {
            chunks.push_back(std::vector<int16_t>(pcm, pcm + count));
            return false;
        }
        void onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t) override {}
        uint32_t onAudioCaptureQueryEncoderKey() override { return key; }
        uint32_t onAudioCaptureQueryEncoderFramingSize() override { return 20; }
        int onAudioCaptureQueryEncoderBlockCount() override { return 0; }
        bool onAudioCaptureQueryEncoderAllowDtx() override { return false; }
        void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override {}

        uint32_t key = 0;
        std::vector<std::vector<int16_t>> chunks;
    };

    // The microphone is declared last and so is released first, while the engine, subscriber and
    // capture target it was given still exist.
    struct FileMicrophoneFixture
    {
        FakeAudioEngine engine;
        TestFiles::TempDir dir{"filemic"};
        Events events;
        Capture capture;
        ReferencePtr<FileMicrophone> microphone = makeReferenced<FileMicrophone>();

        // 8000 Hz mono, 60 ms chunks: 480 samples each.
        void open(const std::vector<int16_t>& samples, int repeats)
        {
            // The file has to be complete before start(), which sets the loader reading it.
            WaveTestFiles::writeWave(dir.file("clip.wav"), samples, 8000, 1);
            microphone->setEngine(&engine);
            microphone->setInternalFormat(8000, 1);
            microphone->setSamplingRate(8000);
            microphone->setChannels(1);
            microphone->setFile(dir.file("clip.wav"), repeats);
            microphone->setStreamingIntervalMs(60);
            microphone->setNotificationSubscriber(&events);
            // The key has to be in place before the target is registered, since the target is
            // where the microphone asks for it.
            capture.key = engine.keyOf(5);
            engine.run([&] {
                bool added = false;
                bool failed = false;
                microphone->registerNotificationTarget(&capture, &added, &failed);
            });
            ASSERT_TRUE(microphone->start());
            // Loading goes on after start() returns. Waiting for the announcement keeps playOut()
            // from spending its ticks before the stream exists.
            ASSERT_TRUE(eventually([&] { return events.has(IAudioEntityNotification::neStarted); }));
        }
        // Ticks until the stream ends; the number of chunks delivered.
        size_t playOut()
        {
            // The limit of 400 ticks ends the loop if completion is never announced, so a stream
            // that goes on for ever fails the test instead of hanging it.
            for (int i = 0; i < 400 && !events.has(IAudioEntityNotification::nePlaybackCompleted); ++i)
                engine.tick(FileMicrophone::kTickNs);
            // Lets work still queued after the last tick finish before the chunks are counted.
            engine.drain();
            return capture.chunks.size();
        }
        ~FileMicrophoneFixture()
        {
            // The stop comes before the targets are removed, and both before the capture object is
            // destroyed.
            microphone->stop();
            engine.run([&] { microphone->unregisterAllNotificationTargets(); });
        }
    };
}

TEST(FileMicrophone, RepeatsTheFileAndThenCompletes)
{
    // The second argument counts extra plays, not all plays: three chunks of 480 samples arrive as
    // 3 with 0 and as 6 with 1.
    for (const int repeats : {0, 1})
    {
        FileMicrophoneFixture fixture;
        std::vector<int16_t> samples(3 * 480);
        // A ramp makes each position recognizable: the last sample delivered must be 1439, the end
        // of the file, after either number of plays.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(i);
        fixture.open(samples, repeats);
        EXPECT_EQ(fixture.playOut(), repeats == 0 ? 3u : 6u);
        EXPECT_TRUE(fixture.events.has(IAudioEntityNotification::nePlaybackCompleted));
        EXPECT_EQ(fixture.capture.chunks.back().back(), 3 * 480 - 1);
    }
}

TEST(FileMicrophone, AFileShorterThanAChunkEndsAtOnceEvenWhenLooping)
{
    FileMicrophoneFixture fixture;
    // With 100 samples where a chunk takes 480, even endless repeats (-1) never fill one. The
    // stream has to complete with nothing delivered rather than rewind for ever.
    fixture.open(std::vector<int16_t>(100, 5), -1);
    EXPECT_EQ(fixture.playOut(), 0u);
    EXPECT_TRUE(fixture.events.has(IAudioEntityNotification::nePlaybackCompleted));
}

namespace
{
    // Holds the loader in its start announcement until the microphone has been stopped.
    class StopDuringStart : public IAudioEntityNotification
    {
    public:
        explicit StopDuringStart(FileMicrophone& microphone) : _microphone(microphone) {}
        void onAudioEntityNotification(AudioEntity*, NotificationEvent_t event) override
        {
            if (event != neStarted)
                return;
            // Set before the wait, because the test calls stop() only once it sees this flag. The
            // other order would leave each side waiting for the other.
            started = true;
            eventually([&] { return !_microphone.isRunning(); });
        }
        std::atomic<bool> started{false};

    private:
        FileMicrophone& _microphone;
    };
}

TEST(FileMicrophone, AStopWhileTheLoaderAnnouncesTheStartLeavesNothingOnTheTimer)
{
    FakeAudioEngine engine;
    TestFiles::TempDir dir("filemic");
    WaveTestFiles::writeWave(dir.file("clip.wav"), std::vector<int16_t>(4800, 100), 8000, 1);
    auto microphone = makeReferenced<FileMicrophone>();
    microphone->setEngine(&engine);
    microphone->setInternalFormat(8000, 1);
    microphone->setSamplingRate(8000);
    microphone->setChannels(1);
    microphone->setFile(dir.file("clip.wav"), 0);
    StopDuringStart subscriber(*microphone);
    microphone->setNotificationSubscriber(&subscriber);
    ASSERT_TRUE(microphone->start());
    ASSERT_TRUE(eventually([&] { return subscriber.started.load(); }));
    // The loader is still inside its announcement here. When it goes on, it must notice the stop
    // and not put the microphone on the tick timer.
    microphone->stop();
    EXPECT_EQ(engine.registrants(FileMicrophone::kTickNs), 0u);
}

// The caller's file may take any time to read (here a pipe nobody writes): a stop, which runs on
// the engine's watched queue, does not wait for the load, and the abandoned loader, once the file
// ends, leaves the microphone alone.
TEST(FileMicrophone, AStopWhileTheFileStillLoadsDoesNotWaitForIt)
{
    TestLogger logs;
    FakeAudioEngine engine;
    TestFiles::TempDir dir("filemic");
    const std::string path = dir.file("pipe.wav");
    // Opening a pipe for reading blocks until some writer opens it, which stands for a file that
    // takes arbitrarily long to load.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    Events events;
    auto microphone = makeReferenced<FileMicrophone>();
    microphone->setEngine(&engine);
    microphone->setInternalFormat(8000, 1);
    microphone->setSamplingRate(8000);
    microphone->setChannels(1);
    microphone->setFile(path, 0);
    microphone->setNotificationSubscriber(&events);
    ASSERT_TRUE(microphone->start());
    // Gives the loader time to get into the blocking open, so that the stop meets a load under
    // way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // After the stop, or 3 s if the stop waits for the load, ends each open of the pipe the loader
    // makes (a WAVE read, then a raw one), so that the test fails rather than hangs.
    std::atomic<bool> stopped{false};
    std::atomic<bool> loaderDone{false};
    std::thread rescue([&] {
        for (int i = 0; i < 100 && !stopped; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Repeats because the loader opens the pipe more than once, and gives up after about 10 s.
        for (int i = 0; i < 1000 && !loaderDone; ++i)
        {
            // A non-blocking open for writing fails while nobody has the pipe open for reading, so
            // a negative result just means trying again. Once it succeeds, the loader's open
            // returns, and closing the writer gives it end of file.
            const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                close(writer);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto begun = std::chrono::steady_clock::now();
    microphone->stop();
    stopped = true;
    // The limit lies below the 3 s after which the rescue thread steps in, so a stop that waited
    // for the load cannot pass by being rescued.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));

    // The log line shows that the abandoned loader has come to its end. Checked any earlier, the
    // missing events and the empty timer would prove nothing.
    EXPECT_TRUE(eventually([&] { return logs.contains("stopped while loading"); }));
    // Set before the join, or the rescue thread would run through all its remaining rounds.
    loaderDone = true;
    rescue.join();
    EXPECT_FALSE(events.has(IAudioEntityNotification::neStarted));
    EXPECT_FALSE(events.has(IAudioEntityNotification::neStartFailed));
    EXPECT_EQ(engine.registrants(FileMicrophone::kTickNs), 0u);
}

TEST(CachedAudioResource, RefusesWhatItCannotHold)
{
    TestLogger logs;
    TestFiles::TempDir dir("resource");
    // A single byte is half a 16-bit sample: the file is not empty, yet holds no sample. It is
    // refused with a different message from the empty one.
    TestFiles::writeFile(dir.file("one.raw"), {0x01});
    TestFiles::writeFile(dir.file("empty.raw"), {});
    WaveTestFiles::writeWave(dir.file("nochannels.wav"), {1, 2, 3, 4}, 8000, 0);
    WaveTestFiles::writeWave(dir.file("good.wav"), {1, 2, 3, 4}, 8000, 2);

    CachedAudioResource resource;
    EXPECT_FALSE(resource.loadRaw(dir.file("one.raw").c_str(), 8000, 1));
    EXPECT_TRUE(logs.contains("no samples in file '" + dir.file("one.raw") + "'"));
    EXPECT_FALSE(resource.loadRaw(dir.file("empty.raw").c_str(), 8000, 1));
    EXPECT_TRUE(logs.contains("ftell() failed or returned 0 for file '" + dir.file("empty.raw") + "'"));
    EXPECT_FALSE(resource.load(dir.file("nochannels.wav").c_str()));

    ASSERT_TRUE(resource.load(dir.file("good.wav").c_str()));
    // Samples are counted across the channels: the stereo file holds 4, not 2 frames.
    EXPECT_EQ(resource.getSampleCount(), 4u);
    // Counted before and after, since loading may log too: asking for the format the resource
    // already has must add no conversion warning.
    const size_t warnings = logs.count("performance hit");
    EXPECT_TRUE(resource.ensureFormatMatches(8000, 2));
    EXPECT_EQ(logs.count("performance hit"), warnings);
}

TEST(CachedAudioResource, ConvertsOnceToTheWantedFormat)
{
    TestFiles::TempDir dir("resource");
    std::vector<int16_t> samples(8000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(3000 * std::sin(2 * M_PI * 300 * static_cast<double>(i) / 8000));
    WaveTestFiles::writeWave(dir.file("tone.wav"), samples, 8000, 1);
    CachedAudioResource resource;
    ASSERT_TRUE(resource.load(dir.file("tone.wav").c_str()));
    ASSERT_TRUE(resource.ensureFormatMatches(16000, 2));
    EXPECT_EQ(resource.getChannels(), 2);
    EXPECT_EQ(resource.getSamplingRate(), 16000);
    // Twice the rate and twice the channels turn 8000 samples into at most 32000. The lower bound
    // leaves room for what the resampler holds back.
    EXPECT_GT(resource.getSampleCount(), 30000u);
    EXPECT_LE(resource.getSampleCount(), 32000u);
}

namespace
{
    std::atomic<int> g_controlCalls{0};
    int acceptingControl(int16_t, int16_t, TavricAudioDeviceCtlOp_t, uintptr_t)
    {
        ++g_controlCalls;
        // With 0 as the answer, startDevice() succeeds.
        return 0;
    }

    // A 16 kHz mono application speaker of the engine, not yet started.
    ReferencePtr<ApplicationSpeaker> speakerOn(FakeAudioEngine& engine, int channels = 1)
    {
        auto speaker = makeReferenced<ApplicationSpeaker>();
        speaker->setEngine(&engine);
        // The internal and device formats are the same, so a source's level reaches the reader
        // unchanged.
        speaker->setInternalFormat(16000, channels);
        speaker->setSamplingRate(16000);
        speaker->setChannels(channels);
        return speaker;
    }
}

TEST(ApplicationSpeaker, EachReadReturnsTheMixOfItsOwnPoll)
{
    FakeAudioEngine engine;
    auto speaker = speakerOn(engine);
    // Filled with -1 so that silence written by a mix differs from a buffer nobody touched.
    std::vector<int16_t> dst(160, -1);
    // Before the device is started, a read returns 0 at once instead of waiting for a mix.
    EXPECT_EQ(speaker->readInto(dst.data(), dst.size()), 0);

    speaker->setDeviceCtlFunc(&acceptingControl);
    ASSERT_TRUE(engine.run([&] { return speaker->startDevice(); }));
    EXPECT_EQ(speaker->readInto(dst.data(), dst.size()), 160);
    EXPECT_EQ(dst, std::vector<int16_t>(160, 0));
    // Back to back, each read ends on its own poll: a signal of the one before never ends it early.
    int shortReads = 0;
    for (int i = 0; i < 2000; ++i)
        shortReads += speaker->readInto(dst.data(), dst.size()) != 160 ? 1 : 0;
    EXPECT_EQ(shortReads, 0);

    engine.run([&] { speaker->stop(); });
}

namespace
{
    // The control function captures nothing, so it shares its state with the test through these
    // globals.
    std::atomic<bool> g_readerReturned{false};
    std::atomic<bool> g_stopSawTheReaderReturn{false};
    // An application that, told to stop, waits for its reader thread to come back.
    int controlWaitingForItsReader(int16_t, int16_t, TavricAudioDeviceCtlOp_t op, uintptr_t)
    {
        // This runs on the audio queue as part of the stop. A reader still waiting for a mix
        // behind that stop could not come back, and the loop would use up its two seconds.
        if (op == adStop)
        {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!g_readerReturned && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Keeps the outcome of the wait, false after a timeout, for the test to check once the
            // queue has drained.
            g_stopSawTheReaderReturn = g_readerReturned.load();
        }
        return 0;
    }
}

// A stop on the audio queue while a reader's mix waits behind it: the reader gets 0 before the
// application hears of the stop, and its mix never runs, so the buffer the reader frees on return
// is never written (a late mix into it aborts under ASan).
TEST(ApplicationSpeaker, AStopReleasesAWaitingReaderBeforeTheApplicationHearsOfIt)
{
    FakeAudioEngine engine;
    auto speaker = speakerOn(engine);
    speaker->setDeviceCtlFunc(&controlWaitingForItsReader);
    ASSERT_TRUE(engine.run([&] { return speaker->startDevice(); }));
    g_readerReturned = false;
    g_stopSawTheReaderReturn = false;

    TaskExecutor& queue = *engine.getAudioQueue();
    // With the queue held shut, the stop and then the reader's mix line up in this order before
    // either runs.
    Gate gate;
    gate.closeOn(queue);
    ASSERT_TRUE(queue.submit("stop", [&] { speaker->stopDevice(); }));
    // Starts at -1, which is neither the 0 of a released read nor the 160 of a served one.
    std::atomic<int> result{-1};
    std::thread reader([&] {
        auto buffer = std::make_unique<int16_t[]>(160);
        result = speaker->readInto(buffer.get(), 160);
        g_readerReturned = true;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Two waiting tasks are the stop and the mix; the task that holds the gate is already running
    // and not counted.
    while (queue.getQueuedCount() < 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(queue.getQueuedCount(), 2u) << "the reader's mix did not queue behind the stop";
    gate.open();
    reader.join();
    engine.drain();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(g_stopSawTheReaderReturn.load());
    engine.run([&] { speaker->stop(); });
}

// A mix the queue drops without running still ends the read that waits for it.
TEST(ApplicationSpeaker, AMixTheQueueDropsEndsItsRead)
{
    FakeAudioEngine engine;
    auto speaker = speakerOn(engine);
    speaker->setDeviceCtlFunc(&acceptingControl);
    ASSERT_TRUE(engine.run([&] { return speaker->startDevice(); }));
    Gate gate;
    gate.closeOn(*engine.getAudioQueue());
    std::atomic<int> result{-1};
    std::vector<int16_t> dst(160, -1);
    std::thread reader([&] { result = speaker->readInto(dst.data(), dst.size()); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (engine.getAudioQueue()->getQueuedCount() < 1 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The speaker's address is the tag under which its mixes are queued, so this drops the waiting
    // mix.
    engine.getAudioQueue()->cancelLambda(reinterpret_cast<uint64_t>(speaker.get()));
    // Joined while the gate is still shut: only the dropping of the mix can have ended the read,
    // not a later run of it.
    reader.join();
    gate.open();
    engine.drain();
    EXPECT_EQ(result.load(), 160);
    EXPECT_EQ(dst, std::vector<int16_t>(160, 0)) << "a dropped mix reads as silence";
    engine.run([&] { speaker->stop(); });
}

namespace
{
    // A talker at one steady level, so a read shows whether its own mix filled it.
    class SteadySource : public IAudioSource
    {
    public:
        // Neither 0 nor -1, so a filled buffer differs from silence and from the prefilled value.
        static constexpr int16_t kLevel = 1234;
        // Unmuted, full volume on both sides and no gain, so the mix holds exactly the source's
        // level.
        void getSourceAudioTraits(bool* muted, int* left, int* right, int* gain) override
        {
            *muted = false;
            *left = 100;
            *right = 100;
            *gain = 0;
        }
        size_t pollSourceAudio(int16_t* dst, size_t count, bool) override
        {
            std::fill(dst, dst + count, kLevel);
            return count;
        }
    };
}

namespace
{
    // A talker ruled left-only: each poll starts on a left sample.
    class LeftOnlySource : public SteadySource
    {
    public:
        size_t pollSourceAudio(int16_t* dst, size_t count, bool) override
        {
            // Relies on the poll starting at a left sample. After a read of an odd count, the
            // speaker's next sample would belong to the right side, and the pattern would shift
            // against the stream.
            for (size_t i = 0; i < count; ++i)
                dst[i] = i % 2 == 0 ? kLevel : 0;
            return count;
        }
    };
}

// Read as one stream, a stereo speaker keeps left and right in their places: every read returns
// whole frames, whatever the capacity (32767, the most a read serves, is odd).
TEST(ApplicationSpeaker, StereoReadsReturnWholeFrames)
{
    FakeAudioEngine engine;
    auto speaker = speakerOn(engine, 2);
    speaker->setDeviceCtlFunc(&acceptingControl);
    LeftOnlySource source;
    // Nothing calls startDevice() here: registering a source is enough to get the speaker serving
    // reads.
    ASSERT_TRUE(engine.run([&] { return speaker->registerSource(&source); }));
    std::vector<int16_t> stream;
    std::vector<int16_t> buffer(40000);
    // The expected counts are 1000, 0, 2, 32766 and 32766: the capacity is capped at 32767 and
    // then rounded down to an even number. A capacity of 1 holds no whole frame and returns 0.
    for (const size_t capacity : {size_t{1001}, size_t{1}, size_t{3}, size_t{32767}, size_t{40000}})
    {
        for (int i = 0; i < 3; ++i)
        {
            const int read = speaker->readInto(buffer.data(), capacity);
            EXPECT_EQ(read, static_cast<int>(std::min<size_t>(capacity, 32767) / 2 * 2)) << capacity;
            // A negative result would make the range run backwards, so it is taken as 0.
            stream.insert(stream.end(), buffer.begin(), buffer.begin() + std::max(read, 0));
        }
    }
    size_t misplaced = 0;
    // The reads are checked as one joined stream, because a single sample lost or added in any of
    // them puts every later one on the wrong side.
    for (size_t i = 0; i < stream.size(); ++i)
        misplaced += stream[i] != (i % 2 == 0 ? SteadySource::kLevel : 0) ? 1 : 0;
    EXPECT_EQ(misplaced, 0u) << "of " << stream.size();
    engine.run([&] {
        // The source is a local of the test, so the speaker has to let go of it, on the audio
        // queue, before the test returns.
        speaker->unregisterAllSources();
        speaker->stop();
    });
}

// Application threads sharing one speaker: a read returns only once the mix into its own buffer is
// done, so the buffer may go at once (a mix into a freed buffer aborts under ASan).
TEST(ApplicationSpeaker, ConcurrentReadersEachWaitForTheirOwnMix)
{
    FakeAudioEngine engine;
    auto speaker = speakerOn(engine);
    speaker->setDeviceCtlFunc(&acceptingControl);
    SteadySource source;
    ASSERT_TRUE(engine.run([&] { return speaker->registerSource(&source); }));
    for (const int readers : {2, 4})
    {
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int reader = 0; reader < readers; ++reader)
        {
            threads.emplace_back([&, reader] {
                for (int i = 0; i < 500; ++i)
                {
                    // The lengths of two readers never coincide: reader 0 asks for 160 to 166
                    // samples and reader 1 for 192 to 198. A read that ended on another reader's
                    // mix would show in its count or in unfilled samples.
                    const size_t count = 160 + 32 * static_cast<size_t>(reader) + static_cast<size_t>(i % 7);
                    // Allocated anew for each read and freed right after it, so a mix that comes
                    // late hits freed memory.
                    auto buffer = std::make_unique<int16_t[]>(count);
                    std::fill_n(buffer.get(), count, int16_t{-1});
                    const int read = speaker->readInto(buffer.get(), count);
                    const bool filled = std::all_of(buffer.get(), buffer.get() + count,
                                                    [](int16_t sample) { return sample == SteadySource::kLevel; });
                    if (read != static_cast<int>(count) || !filled)
                        ++wrong;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(wrong.load(), 0) << readers << " readers";
    }
    engine.run([&] {
        speaker->unregisterAllSources();
        speaker->stop();
    });
}

namespace
{
    // An application whose adStop waits, as it may, until each of its two readers has come back
    // from a read; it gives up after a second, which only a read stuck behind the stop takes.
    constexpr int kReaders = 2;
    // The counters only grow and are never reset; a stop compares them with its own snapshot.
    std::atomic<uint64_t> g_readsDone[kReaders];
    std::atomic<int> g_stopsGivenUp{0};
    int controlWaitingForBothReaders(int16_t, int16_t, TavricAudioDeviceCtlOp_t op, uintptr_t)
    {
        if (op != adStop)
            return 0;
        // Taken when the stop arrives: each reader has to finish one more read from here on,
        // whatever that read returns.
        uint64_t before[kReaders];
        for (int r = 0; r < kReaders; ++r)
            before[r] = g_readsDone[r].load();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        const auto allBack = [&] {
            for (int r = 0; r < kReaders; ++r)
                if (g_readsDone[r].load() == before[r])
                    return false;
            return true;
        };
        while (!allBack())
        {
            if (std::chrono::steady_clock::now() >= limit)
            {
                // Giving up still returns 0, so the stop completes and the test goes on to report
                // the count instead of hanging.
                ++g_stopsGivenUp;
                return 0;
            }
            std::this_thread::yield();
        }
        return 0;
    }
}

// Stops and starts on the audio queue under two readers: a reader that found the speaker running
// just before a stop must not queue its mix behind that stop, which waits for the reader.
TEST(ApplicationSpeaker, StopsUnderTwoReadersNeverWaitForThem)
{
    FakeAudioEngine engine;
    auto speaker = speakerOn(engine);
    speaker->setDeviceCtlFunc(&controlWaitingForBothReaders);
    g_stopsGivenUp = 0;
    ASSERT_TRUE(engine.run([&] { return speaker->startDevice(); }));

    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
    {
        readers.emplace_back([&, r] {
            std::vector<int16_t> dst(160);
            while (!done)
            {
                if (speaker->readInto(dst.data(), dst.size()) == 0)
                    std::this_thread::yield();
                // Counts reads that returned 0 as well, since the waiting stop needs the reader to
                // come back, not to get samples.
                ++g_readsDone[r];
            }
        });
    }
    // Bounded in count and in time: a stuck stop costs its second.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    int cycles = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (; cycles < 20000 && std::chrono::steady_clock::now() < end; ++cycles)
    {
        const auto before = std::chrono::steady_clock::now();
        // The stop occupies the audio queue while the application waits inside it, so a mix queued
        // behind it could not run until that wait gave up.
        engine.run([&] { speaker->stopDevice(); });
        slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
        ASSERT_TRUE(engine.run([&] { return speaker->startDevice(); }));
    }
    // Set while the speaker is running, so the last read of each reader is served or returns, and
    // the joins can finish.
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(g_stopsGivenUp.load(), 0) << "of " << cycles << " stops; slowest "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                                        << " ms";
    // Shows that the race had enough chances: if each stop were stuck for its second, the four
    // seconds would allow only about four cycles.
    EXPECT_GE(cycles, 100);
    engine.run([&] { speaker->stop(); });
}

namespace
{
    std::mutex g_opsLock;
    std::vector<TavricAudioDeviceCtlOp_t> g_ops;
    int recordingControl(int16_t, int16_t, TavricAudioDeviceCtlOp_t op, uintptr_t)
    {
        std::lock_guard<std::mutex> guard(g_opsLock);
        g_ops.push_back(op);
        return 0;
    }
    std::vector<TavricAudioDeviceCtlOp_t> takeOps()
    {
        std::lock_guard<std::mutex> guard(g_opsLock);
        // Hands over the list and leaves an empty one, so each check sees only the calls since the
        // last.
        return std::exchange(g_ops, {});
    }
}

// A device is stopped by its last user, its release and its destruction; the application hears
// one adStop after each adStart, or one before adDestroy when it never started.
TEST(ApplicationDevices, TheApplicationHearsEachStopOnce)
{
    using Ops = std::vector<TavricAudioDeviceCtlOp_t>;
    FakeAudioEngine engine;
    // Drops whatever is left in the list before the first check.
    takeOps();
    const auto makeMicrophone = [] {
        auto microphone = makeReferenced<ApplicationMicrophone>();
        microphone->setInternalFormat(16000, 1);
        microphone->setSamplingRate(16000);
        microphone->setChannels(1);
        microphone->setDeviceId(3);
        microphone->setInstanceId(1);
        microphone->setDeviceCtlFunc(&recordingControl);
        return microphone;
    };
    {
        // The scope holds the only reference, so its closing brace destroys the microphone and
        // brings the adDestroy. The second of two stops in a row must add nothing to the list.
        auto microphone = makeMicrophone();
        ASSERT_TRUE(microphone->start());
        microphone->stop();
        microphone->stop();
        ASSERT_TRUE(microphone->start());
        microphone->stop();
    }
    EXPECT_EQ(takeOps(), (Ops{adStart, adStop, adStart, adStop, adDestroy}));
    makeMicrophone(); // released at once, never started
    EXPECT_EQ(takeOps(), (Ops{adStop, adDestroy})) << "never started";
    {
        auto speaker = speakerOn(engine);
        speaker->setDeviceId(4);
        speaker->setInstanceId(1);
        speaker->setDeviceCtlFunc(&recordingControl);
        ASSERT_TRUE(engine.run([&] { return speaker->startDevice(); }));
        engine.run([&] { speaker->stop(); });
        // The device is already stopped, so this adds no second adStop, and neither does the
        // destruction that follows.
        engine.run([&] { speaker->stop(); });
    }
    EXPECT_EQ(takeOps(), (Ops{adStart, adStop, adDestroy}));
}

TEST(TimedSpeakers, NullMixesAndTheFrontDevicePushesIntoItsSpeaker)
{
    FakeAudioEngine engine;
    auto null = makeReferenced<NullSpeaker>();
    auto front = makeReferenced<AbstractedSpeaker>();
    // The two devices have different types, and the braced list needs one common type, hence the
    // casts.
    for (AudioOutput* device : {static_cast<AudioOutput*>(null.get()), static_cast<AudioOutput*>(front.get())})
    {
        device->setEngine(&engine);
        device->setInternalFormat(8000, 1);
        device->setSamplingRate(8000);
        device->setChannels(1);
    }
    front->setHardwareSpeaker(null.get());
    EXPECT_TRUE(null->isPullMode());
    ASSERT_TRUE(engine.run([&] { return front->startDevice(); }));
    // Only the front device was started, yet two devices are on the timer: it starts its hardware
    // speaker along with itself, and both use the same interval.
    EXPECT_EQ(engine.registrants(AbstractedSpeaker::kTickNs), 2u);
    engine.tick(AbstractedSpeaker::kTickNs);
    // Larger than one tick's worth, so the 800 comes from what the FIFO held and not from the
    // buffer's size.
    std::vector<int16_t> pulled(2000);
    // 8000 Hz mono: 800 samples a tick reach the speaker's FIFO.
    EXPECT_EQ(null->pullSamples(pulled.data(), pulled.size()), 800u);
    // Stopping the front device also takes its speaker off the timer, which brings the count from
    // 2 to 0.
    engine.run([&] { front->stopDevice(); });
    EXPECT_EQ(engine.registrants(AbstractedSpeaker::kTickNs), 0u);
}
