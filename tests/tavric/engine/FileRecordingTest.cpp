/*
 * Runs a FileRecording against a scripted audio source and checks the WAV file, the log and the
 * result of start(). The source pushes blocks from its own thread while the test thread waits on a
 * shared atomic sample count, and unsubscribing joins that thread, so nothing is fed afterwards.
 * The samples form a ramp, so their values alone show which stretch of the audio reached the file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "shared/util/RiffUtils.h"
#include "tavric/engine/FileRecording.h"

namespace
{
    // Feeds 10 ms blocks of a rising ramp to its subscriber from a capture thread, as a
    // clock-driven microphone would, only faster.
    class FakeMicrophone : public IRecordingMicrophone
    {
    public:
        explicit FakeMicrophone(bool accepts = true) : _accepts(accepts) {}
        ~FakeMicrophone() override { halt(); }

        bool subscribe(FileRecording* recording) override
        {
            if (!_accepts)
                return false;
            // Stored before the thread starts, so the first block already finds its subscriber.
            _subscriber = recording;
            _thread = std::thread([this] {
                std::vector<int16_t> block(160);
                for (int blockIndex = 0; blockIndex < 2000 && !_halted; ++blockIndex)
                {
                    // Each sample is its own position in the stream, wrapped to 16 bits: with 320
                    // samples fed, the block holds 320 to 479.
                    for (size_t i = 0; i < block.size(); ++i)
                        block[i] = static_cast<int16_t>(_fed + i);
                    // Read once per block, because unsubscribe() may null the pointer between the
                    // check and the call.
                    FileRecording* subscriber = _subscriber.load();
                    if (subscriber != nullptr)
                    {
                        subscriber->onAudioCapturePreEncode(block.data(), block.size());
                        // Counted after delivery, so waitForSamples() returns only once the
                        // recording has been handed that many.
                        _fed += block.size();
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
            return true;
        }
        void unsubscribe(FileRecording*) override
        {
            // Clearing the pointer stops new calls and the join waits out one in progress, so this
            // must not run on the capture thread itself.
            _subscriber = nullptr;
            halt();
        }
        void waitForSamples(size_t count)
        {
            // Gives up after about five seconds without reporting it; the caller's checks have to
            // notice.
            for (int i = 0; i < 5000 && _fed < count; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        size_t fed() const { return _fed; }

    private:
        void halt()
        {
            // The flag is not reset, so one microphone serves one subscription.
            _halted = true;
            if (_thread.joinable())
                _thread.join();
        }
        const bool _accepts;
        std::atomic<FileRecording*> _subscriber{nullptr};
        std::atomic<bool> _halted{false};
        std::atomic<size_t> _fed{0};
        std::thread _thread;
    };

    bool fileExists(const std::string& path)
    {
        struct stat info;
        return stat(path.c_str(), &info) == 0;
    }
}

TEST(FileRecordingTest, RecordsTheNewestAudioUpToItsLimitIntoAWaveFile)
{
    RecordingLogger logger;
    TestFiles::TempDir dir("recording");
    const std::string path = dir.file("r.wav");
    FakeMicrophone microphone;
    {
        // 100 ms of 8000 Hz mono: the newest 800 samples survive.
        FileRecording recording(&microphone, path, 100, 8000, 1);
        ASSERT_TRUE(recording.start());
        // Five times what the recording keeps, so older samples must have made way.
        microphone.waitForSamples(4000);
        recording.stop();
        // A repeated stop must leave the finished file intact.
        recording.stop();
    }
    RiffUtils::WaveContents contents;
    ASSERT_TRUE(RiffUtils::readWaveFile(path.c_str(), nullptr, false, true, contents));
    EXPECT_EQ(8000, contents.sampleRate);
    EXPECT_EQ(1, contents.channels);
    ASSERT_EQ(800u, contents.samples.size());
    // With 4000 samples fed, the file runs from 3200 to 3999. The casts keep this true when the
    // ramp wraps.
    EXPECT_EQ(static_cast<int16_t>(microphone.fed() - 1), contents.samples.back());
    EXPECT_EQ(static_cast<int16_t>(contents.samples.front() + 799), contents.samples.back());
    EXPECT_FALSE(contents.hasJson);
}

TEST(FileRecordingTest, RefusedRequestsAndTheNullFileWriteNothing)
{
    RecordingLogger logger;
    TestFiles::TempDir dir("recording");
    struct Case
    {
        std::string fileName;
        uint32_t maxMs;
        bool microphoneAccepts;
        bool starts;
        const char* line;
    };
    // 60000 ms is the longest length accepted and 60001 the first refused.
    const Case cases[] = {
        {dir.file("a.wav"), 60000, true, true, nullptr},
        {dir.file("b.wav"), 60001, true, false, "E/Recording: no more than 60 seconds of recording is allowed"},
        {"", 1000, true, false, "E/Recording: no file name specified for recording"},
        {dir.file("c.wav"), 1000, false, false, "E/Recording: subscribeToAudioInput failed"},
        {"null", 1000, true, true, nullptr},
    };
    for (const Case& c : cases)
    {
        logger.clear();
        FakeMicrophone microphone(c.microphoneAccepts);
        {
            FileRecording recording(&microphone, c.fileName, c.maxMs, 8000, 1);
            EXPECT_EQ(c.starts, recording.start()) << c.fileName;
            // No stop() follows: the file has to exist once the recording is destroyed.
            microphone.waitForSamples(c.starts ? 1600 : 0);
        }
        if (c.line != nullptr)
        {
            EXPECT_EQ(1u, logger.linesStartingWith(c.line).size()) << c.fileName;
        }
        if (!c.starts)
        {
            EXPECT_FALSE(fileExists(c.fileName)) << c.fileName;
        }
    }
    EXPECT_TRUE(fileExists(dir.file("a.wav")));
    EXPECT_FALSE(fileExists("null"));
    EXPECT_FALSE(fileExists(dir.file("null")));
}
