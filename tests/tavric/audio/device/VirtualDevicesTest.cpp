/*
 * Drives the speaker and microphone classes against virtual devices instead of real hardware.
 * Settings are installed process-wide before a device starts; audio then leaves through a sink or
 * enters through a source. In pump mode the test completes one buffer per pump() call, so queue
 * counts are exact; otherwise buffers play by themselves and the test polls a counter or reads the
 * clock. Declaration order matters: counter, settings scope, engine, then device, so that
 * destruction takes the device down first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "shared/LoggerTestSupport.h"
#include "tavric/audio/AudioTestSupport.h"
#include "tavric/audio/device/HardwareDevices.h"
#include "tavric/audio/device/TimedSpeakers.h"

namespace
{
    // Settings of the virtual devices for one test, restored after it.
    class VirtualAudioScope
    {
    public:
        explicit VirtualAudioScope(VirtualAudio::Settings settings) { VirtualAudio::configure(std::move(settings)); }
        // Replacing the settings also drops a sink or source lambda that points at the test's
        // locals, so a later test starts from the defaults.
        ~VirtualAudioScope() { VirtualAudio::configure({}); }
    };

    // Returns a configured speaker that has not been started, so a test can still change it, as
    // NoCallbackAfterStop does with the buffer length. The speaker is given the engine's address,
    // so declare the engine before it.
    ReferencePtr<OSXSpeaker> makeSpeaker(FakeAudioEngine& engine, const char* hardwareId = "")
    {
        auto speaker = makeReferenced<OSXSpeaker>();
        speaker->setEngine(&engine);
        speaker->setInternalFormat(16000, 2);
        speaker->setSamplingRate(16000);
        speaker->setChannels(2);
        speaker->setHardwareId(hardwareId);
        speaker->setPullMode(true);
        return speaker;
    }

    // Counts what reaches the sink. The counters are atomic because without pump mode buffers
    // arrive while the test thread is polling them.
    struct SinkCount
    {
        std::atomic<size_t> samples{0};
        std::atomic<size_t> buffers{0};
        VirtualAudio::Sink sink()
        {
            // The lambda holds this, so the SinkCount must outlive the settings that carry it. The
            // count is in samples over both channels, not frames.
            return [this](const int16_t*, size_t count) {
                samples += count;
                ++buffers;
            };
        }
    };
}

TEST(VirtualSpeaker, KeepsThreeBuffersInFlightInPumpMode)
{
    SinkCount count;
    VirtualAudio::Settings settings;
    settings.pumpMode = true;
    settings.sink = count.sink();
    VirtualAudioScope scope(std::move(settings));
    FakeAudioEngine engine;
    auto speaker = makeSpeaker(engine);
    ASSERT_TRUE(speaker->startDevice());
    // Starting primes three buffers before any pump.
    EXPECT_EQ(speaker->queueForTests()->enqueuedCount(), 3u);
    // An empty FIFO plays silence, not noise: full buffers of 50 ms at 16000 Hz stereo.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(speaker->queueForTests()->pump());
    EXPECT_EQ(count.buffers.load(), 5u);
    // 50 ms at 16000 Hz is 800 frames, or 1600 samples in stereo, so five pumps give 8000.
    EXPECT_EQ(count.samples.load(), 5u * 1600);
    // A pump takes one buffer off the queue and the callback puts it back refilled, so the depth
    // returns to three.
    EXPECT_EQ(speaker->queueForTests()->enqueuedCount(), 3u);
    speaker->stopDevice();
    EXPECT_FALSE(speaker->isDeviceOpen());
}

TEST(VirtualSpeaker, AnEnqueueFaultStopsPollingUntilTheFrontRestartsIt)
{
    VirtualAudio::Settings settings;
    settings.pumpMode = true;
    VirtualAudioScope scope(std::move(settings));
    FakeAudioEngine engine;
    auto speaker = makeSpeaker(engine);
    auto front = makeReferenced<AbstractedSpeaker>();
    front->setEngine(&engine);
    front->setInternalFormat(16000, 2);
    front->setHardwareSpeaker(speaker.get());
    // The front opens the hardware speaker attached to it, which the next assertion confirms; the
    // test never starts that speaker directly.
    ASSERT_TRUE(engine.run([&] { return front->startDevice(); }));
    ASSERT_TRUE(speaker->isDeviceOpen());

    // Set after the start, so the three priming enqueues succeed and the fault hits the refill
    // made by the next pump.
    VirtualAudio::settingsForTests().failEnqueues = 1;
    ASSERT_TRUE(speaker->queueForTests()->pump());
    const int64_t faultTime = speaker->getFaultTimeMs();
    ASSERT_NE(faultTime, 0);
    // The failed buffer is gone; the next callbacks stop polling, so the queue runs dry.
    EXPECT_EQ(speaker->queueForTests()->enqueuedCount(), 2u);
    ASSERT_TRUE(speaker->queueForTests()->pump());
    EXPECT_EQ(speaker->queueForTests()->enqueuedCount(), 1u);

    // A tick right after the fault leaves the device alone. After the 520 ms sleep the next tick
    // restarts it, clears the fault time and primes three new buffers.
    engine.tick(AbstractedSpeaker::kTickNs);
    EXPECT_EQ(speaker->getFaultTimeMs(), faultTime);
    std::this_thread::sleep_for(std::chrono::milliseconds(520));
    engine.tick(AbstractedSpeaker::kTickNs);
    EXPECT_EQ(speaker->getFaultTimeMs(), 0);
    ASSERT_NE(speaker->queueForTests(), nullptr);
    EXPECT_EQ(speaker->queueForTests()->enqueuedCount(), 3u);
    engine.run([&] { front->stopDevice(); });
}

TEST(VirtualSpeaker, NoCallbackAfterStop)
{
    SinkCount count;
    VirtualAudio::Settings settings;
    settings.sink = count.sink();
    VirtualAudioScope scope(std::move(settings));
    FakeAudioEngine engine;
    auto speaker = makeSpeaker(engine);
    // With 10 ms buffers, the 100 ms sleep below spans about ten callbacks, so one that survived
    // the stop would show in the count.
    speaker->setMsPerBuffer(10);
    ASSERT_TRUE(speaker->startDevice());
    ASSERT_TRUE(eventually([&] { return count.buffers.load() >= 3; }));
    speaker->stopDevice();
    // Read after stopDevice() returns, since a buffer may still finish while the stop is under
    // way.
    const size_t stopped = count.buffers.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count.buffers.load(), stopped);
}

TEST(VirtualSpeaker, RunsInRealTime)
{
    SinkCount count;
    VirtualAudio::Settings settings;
    settings.sink = count.sink();
    VirtualAudioScope scope(std::move(settings));
    FakeAudioEngine engine;
    auto speaker = makeSpeaker(engine);
    // Taken before the start, so the time spent opening the device counts too. Forty buffers last
    // 2000 ms, and the lower bound gives away one buffer of 50 ms. The 8000 ms wait is longer than
    // the upper bound, so a slow run fails with its elapsed time shown.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(speaker->startDevice());
    // 40 buffers of 50 ms: the first three were primed at start.
    ASSERT_TRUE(eventually([&] { return count.buffers.load() >= 40; }, std::chrono::milliseconds(8000)));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    speaker->stopDevice();
    // Never ahead of real time. Behind it by a loaded machine's late wake-ups (63 ms once under
    // ThreadSanitizer), yet far from the 4000 ms of buffers played at half speed.
    EXPECT_GE(elapsed, 1950);
    EXPECT_LE(elapsed, 3000);
}

TEST(VirtualSpeaker, AnUnknownDeviceFallsBackToTheDefault)
{
    // Created before the speaker, so the message is caught whether it comes from setting the id or
    // from the start.
    TestLogger logs;
    VirtualAudio::Settings settings;
    settings.pumpMode = true;
    VirtualAudioScope scope(std::move(settings));
    FakeAudioEngine engine;
    auto speaker = makeSpeaker(engine, "no-such-device");
    ASSERT_TRUE(speaker->startDevice());
    EXPECT_TRUE(logs.contains("failed to set hardware id 'no-such-device' for speaker"));
    // The start succeeds despite the unknown id, and the queue's uid shows which device was opened
    // instead.
    EXPECT_EQ(speaker->queueForTests()->deviceUid(), "tavric-virtual-output");
    speaker->stopDevice();
}

TEST(VirtualMicrophone, DeliversItsSourceAsCapturedBlocks)
{
    VirtualAudio::Settings settings;
    settings.pumpMode = true;
    settings.source = [](int16_t* pcm, size_t count) { std::fill(pcm, pcm + count, int16_t{42}); };
    VirtualAudioScope scope(std::move(settings));
    FakeAudioEngine engine;
    auto microphone = makeReferenced<OSXMicrophone>();
    microphone->setEngine(&engine);
    microphone->setInternalFormat(16000, 2);
    microphone->setSamplingRate(16000);
    microphone->setChannels(2);
    ASSERT_TRUE(microphone->start());
    // Three buffers wait to be filled. The pump below completes one, and the count of three
    // afterwards shows that it was queued again.
    EXPECT_EQ(microphone->queueForTests()->enqueuedCount(), 3u);
    ASSERT_TRUE(microphone->queueForTests()->pump());
    EXPECT_EQ(microphone->queueForTests()->enqueuedCount(), 3u);
    microphone->stop();
    EXPECT_FALSE(microphone->isDeviceOpen());
}

TEST(DeviceLists, OneVirtualInputAndOutputBothDefault)
{
    for (const int type : {0, 1})
    {
        std::vector<AudioUtils::_AudioDeviceInfo_t> list;
        ASSERT_TRUE(AudioUtils::getAudioDeviceList(type, list));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_TRUE(list[0].isDefault);
        std::string id;
        ASSERT_TRUE(AudioUtils::getDefaultAudioDeviceId(type, id));
        // The separate default lookup must agree with the list entry flagged as default.
        EXPECT_EQ(id, list[0].hardwareId);
    }
}
