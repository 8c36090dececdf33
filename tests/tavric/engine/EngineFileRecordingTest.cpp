// File recordings on a real engine: the default microphone (the virtual input, fed a ramp or a
// file) records through the engine's operations and through the public calls.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "shared/ExecutorTestSupport.h"
#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "shared/util/RiffUtils.h"
#include "shared/util/UtilsFiles.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/Tavric.h"
#include "tavric/audio/device/VirtualAudioQueue.h"

namespace
{
    // Audio arrives in real time: a loaded machine may take a while.
    constexpr std::chrono::milliseconds kWaitLimit{10000};

    // False stands for every way stat can fail, so a file in a missing directory also counts as
    // absent.
    bool exists(const std::string& path)
    {
        struct stat info;
        return stat(path.c_str(), &info) == 0;
    }

    // Turns each callback into a short "kind:id" string, so a test can compare a whole sequence of
    // events with one vector. The callbacks' second argument is dropped. The lock is needed
    // because callbacks and the test's reads happen on different threads.
    class RecordingEvents : public IAudioRecordingNotifications
    {
    public:
        void onAudioRecordingStarted(const char* id, const char*) override { add("started:" + std::string(id)); }
        void onAudioRecordingFailed(const char* id, const char*) override { add("failed:" + std::string(id)); }
        void onAudioRecordingEnded(const char* id, const char*) override { add("ended:" + std::string(id)); }

        // Returns a copy made under the lock, so a caller can compare or index the list while
        // further events are added.
        std::vector<std::string> all()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _events;
        }
        void clear()
        {
            std::lock_guard<std::mutex> guard(_lock);
            _events.clear();
        }

    private:
        void add(std::string event)
        {
            std::lock_guard<std::mutex> guard(_lock);
            _events.push_back(std::move(event));
        }
        std::mutex _lock;
        std::vector<std::string> _events;
    };

    // Audio straight through: no denoiser, gain control or detector changes the samples, and the
    // microphone closes with its last subscriber.
    nlohmann::json audioPolicy(int rate, int channels)
    {
        nlohmann::json policy = EngineTest::basePolicy();
        policy["audio"]["enabled"] = true;
        policy["audio"]["internalRate"] = rate;
        policy["audio"]["internalChannels"] = channels;
        policy["audio"]["denoiseInput"] = false;
        policy["audio"]["inputAgc"]["enabled"] = false;
        policy["audio"]["vad"]["enabled"] = false;
        // The tests check that the microphone is closed right after a recording ends. A closure
        // delay above zero would leave it open at that moment.
        policy["internals"]["delayedMicrophoneClosureSecs"] = 0;
        return policy;
    }

    // Each sample one more than the one before, as the ramp source makes them.
    bool isContiguousRamp(const std::vector<int16_t>& samples)
    {
        // Starting at 1 means an empty or one-sample vector passes, so the tests check the number
        // of samples separately.
        for (size_t i = 1; i < samples.size(); ++i)
        {
            // The addition is done as int and cast back, so the ramp may wrap: after 32767 comes
            // 32768, which the cast turns into -32768, just as the source's own cast does.
            if (static_cast<int16_t>(samples[i - 1] + 1) != samples[i])
                return false;
        }
        return true;
    }

    class EngineFileRecordingTest : public ::testing::Test
    {
    protected:
        // The virtual source is in place before the engine starts, so any microphone the engine
        // opens reads the ramp from the beginning.
        void SetUp() override
        {
            VirtualAudio::Settings settings;
            // Each sample is the running count cut to 16 bits, so a sample's value tells its
            // position in the capture. The counter is atomic because the test thread reads it
            // while audio is being produced.
            settings.source = [this](int16_t* pcm, size_t count) {
                for (size_t i = 0; i < count; ++i)
                    pcm[i] = static_cast<int16_t>(_captured++);
            };
            VirtualAudio::configure(std::move(settings));
            engine.performInitialization();
            ASSERT_TRUE(engine.setPolicy(audioPolicy(8000, 1).dump().c_str()));
            engine.start();
            engine.setAudioRecordingNotificationSubscriber(&events);
        }
        void TearDown() override
        {
            // The engine stops before the settings are replaced. The source holds this fixture's
            // pointer, so it has to be gone before the fixture's members are destroyed.
            engine.stop();
            engine.performCleanup();
            VirtualAudio::configure({});
        }
        // Waits until the virtual microphone has captured `count` more samples.
        void captureMore(size_t count)
        {
            // The target is relative to the count at the time of the call, so waits can follow one
            // another in a test. The count is of samples the source has produced, not of samples a
            // recording has taken. A timeout marks the test as failed but returns only from this
            // helper.
            const size_t target = _captured + count;
            ASSERT_TRUE(eventually([&] { return _captured >= target; }, kWaitLimit));
        }
        bool microphoneIsOpen()
        {
            return EngineTest::onMainQueue(engine, [this] { return engine.getMicrophone(0, 0) != nullptr; });
        }
        // Events reach the subscriber on "engineMainQ".
        std::vector<std::string> settledEvents()
        {
            // The flush comes before the copy, so events queued by the test's earlier calls are in
            // the result.
            EngineTestAccess::flush(engine);
            return events.all();
        }

        // Members are destroyed in reverse order: the engine goes first, while the host, the
        // counter, the subscriber, the temporary directory and the logger still exist.
        RecordingLogger logger;
        TestFiles::TempDir dir{"engine-recording"};
        RecordingEvents events;
        std::atomic<size_t> _captured{0};
        EngineTest::Host host;
        Engine engine{host};
    };
}

TEST_F(EngineFileRecordingTest, RecordsTheNewestAudioOfTheDefaultMicrophoneAndClosesIt)
{
    const std::string path = dir.file("a.wav");
    // At 8000 Hz mono, 500 ms is 4000 samples, the exact size checked in the file below.
    engine.beginFileRecording(nlohmann::json{{"id", "a"}, {"fileName", path}, {"maxMs", 500}}.dump().c_str());
    EXPECT_EQ(settledEvents(), std::vector<std::string>{"started:a"});
    EXPECT_TRUE(microphoneIsOpen());
    // Past the 500 ms the buffer holds: the newest 4000 samples are kept.
    captureMore(8000);
    engine.endFileRecording("a");
    EXPECT_EQ(settledEvents(), (std::vector<std::string>{"started:a", "ended:a"}));
    EXPECT_FALSE(microphoneIsOpen());

    RiffUtils::WaveContents contents;
    ASSERT_TRUE(RiffUtils::readWaveFile(path.c_str(), nullptr, false, true, contents));
    EXPECT_EQ(8000, contents.sampleRate);
    EXPECT_EQ(1, contents.channels);
    ASSERT_EQ(4000u, contents.samples.size());
    EXPECT_TRUE(isContiguousRamp(contents.samples)) << "a block was lost, repeated or reordered on the way";
    // The first sample's value is its position in the capture. With 8000 or more captured and 4000
    // kept, it should be near 4000, while a recording that kept its oldest audio would start near
    // 0. The limit of 1000 leaves room for delay, and the uint16_t cast keeps positions above
    // 32767 from turning negative.
    EXPECT_GE(static_cast<size_t>(static_cast<uint16_t>(contents.samples.front())), size_t{1000})
        << "the oldest audio was kept";
}

TEST_F(EngineFileRecordingTest, RefusedAndNullRecordingsWriteNothingAndEndCleanly)
{
    struct Case
    {
        std::string request;
        std::vector<std::string> eventsAtBegin;
        const char* line;
    };
    const std::string file = dir.file("f.wav");
    // The first request is one millisecond over the limit. The second has neither file name nor
    // id, so its event carries an empty id. The third names its file with the string "null": it
    // starts and ends like any other recording but writes no file.
    const Case cases[] = {
        {nlohmann::json{{"id", "long"}, {"fileName", file}, {"maxMs", 60001}}.dump(),
         {"failed:long"},
         "E/Recording: no more than 60 seconds of recording is allowed"},
        {R"({"id":"noname"})", {"failed:"}, "E/Recording: no file name specified for recording"},
        {R"({"id":"n","fileName":"null","maxMs":1000})", {"started:n"}, nullptr},
    };
    for (const Case& c : cases)
    {
        logger.clear();
        events.clear();
        engine.beginFileRecording(c.request.c_str());
        EXPECT_EQ(settledEvents(), c.eventsAtBegin) << c.request;
        if (c.line != nullptr)
        {
            EXPECT_EQ(1u, logger.linesStartingWith(c.line).size()) << c.request;
        }
        // Only a recording that started runs the microphone.
        if (c.eventsAtBegin[0].rfind("started:", 0) == 0)
        {
            // 400 samples are 50 ms at 8000 Hz. A refused request opens no microphone, so waiting
            // here for one would run into the time limit.
            captureMore(400);
        }
        // Takes what follows the colon: "started:n" gives "n", and "failed:" gives the empty id.
        const std::string id = c.eventsAtBegin[0].substr(c.eventsAtBegin[0].find(':') + 1);
        engine.endFileRecording(id.c_str());
        // A refused recording is also expected to report its end, unlike the id that was never
        // begun at the end of this test.
        EXPECT_EQ(settledEvents().back(), "ended:" + id) << c.request;
        EXPECT_FALSE(microphoneIsOpen()) << c.request;
    }
    EXPECT_FALSE(exists(file));
    EXPECT_FALSE(exists("null"));

    // An unknown id does nothing.
    events.clear();
    engine.endFileRecording("nobody");
    EXPECT_TRUE(settledEvents().empty());
}

TEST_F(EngineFileRecordingTest, ASecondBeginWithARunningIdIsRefusedAndTheFirstKeepsRecording)
{
    const std::string first = dir.file("first.wav");
    const std::string second = dir.file("second.wav");
    engine.beginFileRecording(nlohmann::json{{"id", "r"}, {"fileName", first}, {"maxMs", 1000}}.dump().c_str());
    // Same id but another file, so the file found on disk shows which of the two requests
    // recorded.
    engine.beginFileRecording(nlohmann::json{{"id", "r"}, {"fileName", second}, {"maxMs", 1000}}.dump().c_str());
    EXPECT_EQ(settledEvents(), (std::vector<std::string>{"started:r", "failed:r"}));
    captureMore(1600);
    engine.endFileRecording("r");
    EXPECT_EQ(settledEvents().back(), "ended:r");
    EXPECT_FALSE(microphoneIsOpen()) << "the refused request gave its use of the microphone back";
    EXPECT_FALSE(exists(second));
    RiffUtils::WaveContents contents;
    ASSERT_TRUE(RiffUtils::readWaveFile(first.c_str(), nullptr, false, true, contents));
    // At least 1600, because the microphone goes on capturing between the wait and the end. The
    // buffer holds 8000 samples, so a short delay drops nothing.
    EXPECT_GE(contents.samples.size(), 1600u);
    EXPECT_TRUE(isContiguousRamp(contents.samples));
}

TEST_F(EngineFileRecordingTest, StoppingTheEngineWritesTheRecordingsLeftRunning)
{
    const std::string path = dir.file("left.wav");
    engine.beginFileRecording(nlohmann::json{{"id", "left"}, {"fileName", path}, {"maxMs", 1000}}.dump().c_str());
    captureMore(800);
    // No end call is made for this recording. The file is read as soon as stop returns, so stop
    // must have finished writing it by then. TearDown later stops the engine a second time.
    engine.stop();
    RiffUtils::WaveContents contents;
    ASSERT_TRUE(RiffUtils::readWaveFile(path.c_str(), nullptr, false, true, contents));
    EXPECT_GE(contents.samples.size(), 800u);
    EXPECT_TRUE(isContiguousRamp(contents.samples));
}

TEST_F(EngineFileRecordingTest, AFileMicrophoneFeedsARecordingTheFileInOrder)
{
    // Three seconds of ramp at 8000 Hz mono, raw, played once.
    const std::string source = dir.file("ramp.raw");
    {
        std::vector<int16_t> ramp(24000);
        for (size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = static_cast<int16_t>(i);
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before the microphone opens it.
        std::ofstream(source, std::ios::binary)
            .write(reinterpret_cast<const char*>(ramp.data()), static_cast<std::streamsize>(ramp.size() * 2));
    }
    const std::string path = dir.file("from-file.wav");
    AudioInput* microphone =
        EngineTest::onMainQueue(engine, [&] { return engine.createAudioInput(("file://" + source).c_str(), 0); });
    ASSERT_NE(microphone, nullptr);
    const uint32_t pcmKey =
        EngineTest::onMainQueue(engine, [this] { return engine.getPayloadManager().keyOfCoderCode(5); });
    {
        // The recording is declared after the feed it points to, so it is destroyed first. The
        // inner scope ends both before the microphone they use is destroyed.
        RecordingMicrophoneFeed feed(engine, microphone, pcmKey);
        FileRecording recording(&feed, path, 2000, 8000, 1);
        ASSERT_TRUE(recording.start());
        // 700 ms is about 5600 samples, well inside the 16000 the 2000 ms buffer holds. The start
        // of the file is therefore still there for the check that the first sample is 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        recording.stop();
    }
    EngineTest::onMainQueue(engine, [&] {
        engine.destroyAudioInput(microphone);
        return true;
    });
    RiffUtils::WaveContents contents;
    ASSERT_TRUE(RiffUtils::readWaveFile(path.c_str(), nullptr, false, true, contents));
    // The file's chunks arrive every 60 ms from its start.
    ASSERT_GE(contents.samples.size(), 480u);
    EXPECT_EQ(0, contents.samples.front());
    EXPECT_TRUE(isContiguousRamp(contents.samples));
}

// What an application sees: the public calls record two seconds from the default microphone,
// here the virtual input playing a file, and sox and Python's wave module read the result.
TEST(PublicFileRecordingTest, TwoSecondsRecordedThroughThePublicCallsReadBackInSoxAndPython)
{
    TestFiles::TempDir dir("public-recording");
    // A second of a rising tone in the default internal format (16000 Hz stereo), looped.
    const std::string source = dir.file("tone.raw");
    {
        std::vector<int16_t> tone(32000);
        // Dividing by 2 gives both channels of a frame the same value. It climbs from -10000 to
        // 9500 in steps of 500 and repeats every 40 frames, which is 400 Hz at 16000 Hz.
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<int16_t>((i / 2 % 40) * 500 - 10000);
        std::ofstream(source, std::ios::binary)
            .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 2));
    }
    VirtualAudio::Settings settings;
    settings.source = VirtualAudio::loopedRawFileSource(source);
    VirtualAudio::configure(std::move(settings));

    // Static, because the callbacks are plain function pointers made from lambdas that capture
    // nothing. They are set to zero by hand so that a repeated run in the same process starts
    // afresh.
    static std::atomic<int> started{0};
    static std::atomic<int> stopped{0};
    started = 0;
    stopped = 0;
    TavricEvents_t callbacks{};
    callbacks.onEngineStarted = [](const char*) { ++started; };
    callbacks.onEngineStopped = [](const char*) { ++stopped; };
    ASSERT_EQ(0, tavricRegisterEventCallbacks(&callbacks));
    nlohmann::json policy = EngineTest::basePolicy();
    policy["audio"]["enabled"] = true;
    policy["dataDirectory"] = dir.path();
    ASSERT_EQ(0, tavricInitialize(policy.dump().c_str(), "{}", nullptr));
    ASSERT_EQ(0, tavricStart());
    // A zero from tavricStart is not taken as proof that the engine runs; the test waits for the
    // started event before it records.
    ASSERT_TRUE(eventually([] { return started == 1; }, kWaitLimit));

    const std::string path = dir.file("two-seconds.wav");
    ASSERT_EQ(
        0, tavricBeginFileRecording(nlohmann::json{{"id", "two"}, {"fileName", path}, {"maxMs", 2000}}.dump().c_str()));
    // A little over two seconds, so the two-second buffer is full.
    std::this_thread::sleep_for(std::chrono::milliseconds(2400));
    ASSERT_EQ(0, tavricEndFileRecording("two"));
    // The calls run in order on one queue: after the stop the file is whole.
    ASSERT_EQ(0, tavricStop());
    ASSERT_TRUE(eventually([] { return stopped == 1; }, kWaitLimit));
    EXPECT_EQ(0, tavricShutdown());
    VirtualAudio::configure({});
    ASSERT_TRUE(exists(path));

    auto output = [](const std::string& command) {
        std::string text = Utils::getOutputOfSystemCmd(nullptr, "test", command.c_str(), 20000);
        // The tools end their output with a newline, which would break the exact comparisons
        // below.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    };
    const std::string quoted = "'" + path + "'";
    EXPECT_EQ("16000", output("sox --i -r " + quoted));
    EXPECT_EQ("2", output("sox --i -c " + quoted));
    // sox counts samples per channel: two seconds at 16000 Hz are 32000, not 64000.
    EXPECT_EQ("32000", output("sox --i -s " + quoted));
    EXPECT_EQ("16", output("sox --i -b " + quoted));
    // The third number is the sample width in bytes, so 2 agrees with the 16 bits sox reports.
    EXPECT_EQ("16000 2 2 32000",
              output("python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); "
                     "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes())' " +
                     quoted));
}
