/*
 * Drives the engine's audio device side: the device registry, shared speakers, microphones with
 * their subscribers, and audio groups that open devices. Virtual devices stand in for hardware,
 * and small control functions play the application's devices, answering creation with an instance
 * number that later reads and writes must name. A test prepares its policy, calls startEngine()
 * and then registers devices. Work on engine objects goes through onMain(), and results of queued
 * work are read only after a flush or a wait. The control functions keep their state in globals
 * that outlive a test, so tests reset what they depend on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/ExecutorTestSupport.h"
#include "shared/LoggerTestSupport.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/audio/CountingCaptureListener.h"
#include "tavric/audio/device/TimedSpeakers.h"
#include "tavric/audio/device/VirtualAudioQueue.h"

namespace
{
    // The instance number the next device creation reports. A test sets it before opening a
    // device; SetUp puts it back to 1.
    std::atomic<int32_t> g_nextDeviceInstance{0};
    // Counts stops of every device using appControl, across tests too, so a test must zero it
    // before counting.
    std::atomic<int> g_stops{0};
    int appControl(int16_t, int16_t, TavricAudioDeviceCtlOp_t op, uintptr_t)
    {
        g_stops += op == adStop ? 1 : 0;
        return op == adCreate ? g_nextDeviceInstance.load() : 0;
    }
    std::mutex g_deviceOpsLock;
    std::vector<TavricAudioDeviceCtlOp_t> g_deviceOps;
    // Notes each operation in order and always gives instance 4, the number the reads must then
    // pass.
    int recordingDeviceControl(int16_t, int16_t, TavricAudioDeviceCtlOp_t op, uintptr_t)
    {
        std::lock_guard<std::mutex> guard(g_deviceOpsLock);
        g_deviceOps.push_back(op);
        return op == adCreate ? 4 : 0;
    }
    std::vector<TavricAudioDeviceCtlOp_t> recordedOps()
    {
        std::lock_guard<std::mutex> guard(g_deviceOpsLock);
        return g_deviceOps;
    }
    // Creation succeeds and only the start fails, so a test gets an opened device that will not
    // run.
    int refusingStart(int16_t, int16_t, TavricAudioDeviceCtlOp_t op, uintptr_t)
    {
        return op == adCreate ? g_nextDeviceInstance.load() : op == adStart ? -1 : 0;
    }

    class EngineAudio : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            VirtualAudio::Settings settings;
            settings.pumpMode = true;
            // Set before the engine starts and put back to the defaults only after its cleanup, so
            // the settings do not change under a running engine.
            VirtualAudio::configure(std::move(settings));
            g_nextDeviceInstance = 1;
        }
        // Takes the policy by value, so switching audio on leaves the caller's copy alone. The
        // policy is set between initialization and start.
        void startEngine(nlohmann::json policy = EngineTest::basePolicy())
        {
            policy["audio"]["enabled"] = true;
            engine.performInitialization();
            ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
            engine.start();
        }
        void TearDown() override
        {
            // One test has already stopped the engine when this runs, so a second stop has to be
            // harmless.
            engine.stop();
            engine.performCleanup();
            VirtualAudio::configure({});
        }
        // Fetches the list anew on each call; a list kept from earlier does not show later
        // registrations.
        nlohmann::json devices() { return nlohmann::json::parse(engine.getAudioDevicesJson())["list"]; }
        template <typename Call>
        auto onMain(Call call)
        {
            // Runs the call on the engine's main queue and hands back its result. The blocks with
            // nothing to report return 0 for that reason.
            return EngineTest::onMainQueue(engine, call);
        }

        // Declared before the engine, which is built on it, and therefore destroyed after it.
        EngineTest::Host host;
        Engine engine{host};
    };

    // The format has to equal the engine's own, or registration refuses the device. Direction 1 is
    // an input, 2 an output.
    constexpr const char* kInput16k = R"({"samplingRate":16000,"channels":2,"direction":1,"name":"app mic"})";
    constexpr const char* kOutput16k = R"({"samplingRate":16000,"channels":2,"direction":2,"name":"app spk"})";
}

TEST_F(EngineAudio, TheRegistryListsVirtualNullAndApplicationDevices)
{
    startEngine();
    auto list = devices();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["hardwareId"], "tavric-virtual-input");
    EXPECT_EQ(list[1]["hardwareId"], "tavric-virtual-output");
    EXPECT_EQ(list[2]["name"], Engine::kNullAudioDeviceName);

    const int id = engine.audioDeviceRegister(kInput16k, &appControl);
    // Three devices are listed already, so the new one gets 4.
    EXPECT_EQ(id, 4);
    list = devices();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_TRUE(list[3]["isAdad"].get<bool>());
}

TEST_F(EngineAudio, RegistrationIdsAndRefusals)
{
    TestLogger logs;
    nlohmann::json policy = EngineTest::basePolicy();
    // Without hardware the two virtual devices are not listed: the four named ones and one more
    // make five.
    policy["audio"]["hardwareEnabled"] = false;
    policy["namedAudioDevices"]["inputs"] = {{{"name", "n1"}}, {{"name", "n2"}}};
    policy["namedAudioDevices"]["outputs"] = {{{"name", "n3"}}, {{"name", "n4"}}};
    startEngine(policy);
    ASSERT_EQ(devices().size(), 5u);
    EXPECT_EQ(engine.audioDeviceRegister(kInput16k, &appControl), 6);
    EXPECT_EQ(engine.audioDeviceUnregister(6), 0);
    // The id 6 just given up is not handed out again.
    EXPECT_EQ(engine.audioDeviceRegister(kInput16k, &appControl), 7);

    // The rate and the channel count are both unacceptable, but checking ends at the first error,
    // so only the rate is logged.
    EXPECT_EQ(engine.audioDeviceRegister(R"({"samplingRate":48000,"channels":5,"direction":7})", &appControl), -2);
    EXPECT_TRUE(logs.contains("audio device descriptor has an invalid sampling rate"));
    EXPECT_FALSE(logs.contains("invalid channel count"));
    EXPECT_EQ(engine.audioDeviceRegister("{not json", &appControl), -2);

    // Returns 0 although nothing is removed: the engine's own devices stay, and only the log
    // tells. The six devices below are the original five and number 7.
    EXPECT_EQ(engine.audioDeviceUnregister(1), 0);
    EXPECT_TRUE(logs.contains("audioDeviceUnregister attempted to unregister a non-adad device 1"));
    EXPECT_EQ(devices().size(), 6u);
}

// Application devices carry the engine's format unconverted, so a device of any other format would
// play at the wrong speed: its registration is refused.
TEST_F(EngineAudio, ApplicationDevicesMustHaveTheEngineFormat)
{
    TestLogger logs;
    nlohmann::json policy = EngineTest::basePolicy();
    // With the engine at 8000 Hz and one channel, the refused descriptors differ in rate, in
    // channels and in both.
    policy["audio"]["internalRate"] = 8000;
    policy["audio"]["internalChannels"] = 1;
    startEngine(policy);
    EXPECT_GT(engine.audioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1})", &appControl), 0);
    EXPECT_GT(engine.audioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":2})", &appControl), 0);
    for (const char* refused :
         {R"({"samplingRate":16000,"channels":1,"direction":1})", R"({"samplingRate":8000,"channels":2,"direction":2})",
          R"({"samplingRate":16000,"channels":2,"direction":2})"})
        EXPECT_EQ(engine.audioDeviceRegister(refused, &appControl), -2) << refused;
    EXPECT_TRUE(logs.contains("audio device descriptor has 16000 Hz and 1 channels; application devices must have "
                              "the engine's format, 8000 Hz and 1 channels"));
    // The engine's threads log until it stops: the logger goes after them.
    engine.stop();
}

TEST_F(EngineAudio, AChangedSerialNumberIsANewDevice)
{
    nlohmann::json policy = EngineTest::basePolicy();
    policy["audio"]["registry"]["inputs"] = {{{"hardwareId", "h1"}, {"serialNumber", "s1"}, {"isDefault", true}}};
    startEngine(policy);
    ASSERT_EQ(devices().size(), 3u);
    onMain([&] {
        std::vector<AudioUtils::_AudioDeviceInfo_t> inputs(1);
        inputs[0].hardwareId = "h1";
        inputs[0].serialNumber = "s2";
        // The hardware id is the same but the serial number differs, so the entry is not updated.
        // The old one stays at index 0 marked as absent, and the new one is appended at index 3.
        engine.mergeAudioDeviceRegistry(inputs, {});
        return 0;
    });
    const auto list = devices();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_FALSE(list[0]["isPresent"].get<bool>());
    EXPECT_EQ(list[3]["serialNumber"], "s2");
    EXPECT_TRUE(list[3]["isPresent"].get<bool>());
}

TEST_F(EngineAudio, SpeakersAreSharedFrontedAndClosedWithTheirLastUse)
{
    startEngine();
    const int app = engine.audioDeviceRegister(kOutput16k, &appControl);
    onMain([&] {
        AudioOutput* first = engine.createAudioOutput(0);
        // The same device again gives the same object with its usage count raised, so every create
        // needs its own destroy.
        AudioOutput* second = engine.createAudioOutput(0);
        EXPECT_EQ(first, second);
        EXPECT_EQ(first->getUsageCount(), 2);
        EXPECT_NE(dynamic_cast<AbstractedSpeaker*>(first), nullptr);

        // The null device sits behind a front device too; an application output does not.
        AudioOutput* null = engine.createAudioOutputByName(Engine::kNullAudioDeviceName);
        EXPECT_NE(dynamic_cast<AbstractedSpeaker*>(null), nullptr);
        // The front device is what callers get; the speaker that does the work is reached through
        // it.
        EXPECT_NE(dynamic_cast<NullSpeaker*>(static_cast<AbstractedSpeaker*>(null)->getHardwareSpeaker()), nullptr);
        AudioOutput* application = engine.createAudioOutput(app);
        EXPECT_NE(dynamic_cast<ApplicationSpeaker*>(application), nullptr);

        engine.destroyAudioOutput(first);
        EXPECT_TRUE(engine.getSpeaker(0, 0));
        // first and second are one object, so this second destroy gives up the last use and closes
        // the speaker.
        engine.destroyAudioOutput(first);
        EXPECT_FALSE(engine.getSpeaker(0, 0));
        engine.destroyAudioOutput(null);
        engine.destroyAudioOutput(application);
        return 0;
    });
}

// The policy's receive limit is read and kept, but speakers play receptions without a limit.
TEST_F(EngineAudio, SpeakersGetNoReceiveLimitWhateverThePolicySays)
{
    nlohmann::json policy = EngineTest::basePolicy();
    policy["internals"]["maxRxSecs"] = 7;
    startEngine(policy);
    const int app = engine.audioDeviceRegister(kOutput16k, &appControl);
    onMain([&] {
        auto* front = static_cast<AbstractedSpeaker*>(engine.createAudioOutput(0));
        AudioOutput* application = engine.createAudioOutput(app);
        // Checks the front device, the speaker behind it and an application speaker, since a limit
        // could be set on any of them. The 7 seconds of the policy must reach none.
        for (const AudioOutput* speaker : {static_cast<AudioOutput*>(front), front->getHardwareSpeaker(), application})
            EXPECT_EQ(speaker->getMaxRxMs(), 0);
        engine.destroyAudioOutput(front);
        engine.destroyAudioOutput(application);
        return 0;
    });
}

TEST_F(EngineAudio, ApplicationMicrophonePcmReachesASubscriberAndReadsNeedAnApplicationSpeaker)
{
    startEngine();
    // Both application devices will report instance 3, so the device id has to tell the microphone
    // from the speaker.
    g_nextDeviceInstance = 3;
    const int micId = engine.audioDeviceRegister(kInput16k, &appControl);
    const int spkId = engine.audioDeviceRegister(kOutput16k, &appControl);

    CountingCaptureListener listener;

    AudioInput* microphone = onMain([&] {
        listener.key = engine.getPayloadManager().keyOfCoderCode(1);
        AudioInput* made = engine.createAudioInput(micId);
        EXPECT_TRUE(engine.subscribeToAudioInput(made, &listener));
        return made;
    });
    // The key keeps the file microphone (base id 1) and the application microphone (instance 3)
    // apart: both exist at once.
    AudioInput* file = onMain([&] { return engine.createAudioInput("file:///nonexistent.wav", 0); });
    EXPECT_NE(file, microphone);

    const std::vector<int16_t> pcm(640, 9);
    // 640 samples are 20 ms at 16000 Hz and two channels: 16000 * 2 * 0.02. They reach the
    // listener on another thread, hence the wait for the count.
    ASSERT_EQ(engine.audioDeviceWriteBuffer(static_cast<int16_t>(micId), 3, pcm.data(), pcm.size()), 0);
    ASSERT_TRUE(eventually([&] { return listener.received.load() == 640; }));

    std::vector<int16_t> out(320);
    // Device 1 is not an application speaker, so the read is refused with -5.
    EXPECT_EQ(engine.audioDeviceReadBuffer(1, 0, out.data(), out.size()), -5);
    // The device is registered, but no speaker has been opened on it yet, so there is no instance
    // 3 to read from.
    EXPECT_EQ(engine.audioDeviceReadBuffer(static_cast<int16_t>(spkId), 3, out.data(), out.size()), -5);
    AudioOutput* speaker = onMain([&] {
        AudioOutput* made = engine.createAudioOutput(spkId);
        made->startDevice();
        return made;
    });
    // Once the speaker is created and started, a read gets all 320 samples it asked for, even with
    // nothing playing.
    EXPECT_EQ(engine.audioDeviceReadBuffer(static_cast<int16_t>(spkId), 3, out.data(), out.size()), 320);

    onMain([&] {
        // The listener is a local of this test, so it is detached before the microphone goes.
        engine.unsubscribeFromAudioInput(microphone, &listener);
        engine.destroyAudioInput(microphone);
        engine.destroyAudioInput(file);
        engine.destroyAudioOutput(speaker);
        return 0;
    });
}

TEST_F(EngineAudio, AMicrophoneThatCannotStartKeepsNoSubscriber)
{
    startEngine();
    const int micId = engine.audioDeviceRegister(kInput16k, &refusingStart);
    CountingCaptureListener listener;
    onMain([&] {
        listener.key = engine.getPayloadManager().keyOfCoderCode(1);
        AudioInput* microphone = engine.createAudioInput(micId);
        // Subscribing is what starts the microphone. When the device refuses, the listener must be
        // taken off again, or the microphone would keep a pointer to a subscriber that was told it
        // had failed.
        EXPECT_FALSE(engine.subscribeToAudioInput(microphone, &listener));
        EXPECT_EQ(0u, microphone->getTargetCount());
        engine.destroyAudioInput(microphone);
        return 0;
    });
}

TEST_F(EngineAudio, ADelayedMicrophoneStopsAtItsDeadline)
{
    nlohmann::json policy = EngineTest::basePolicy();
    policy["internals"]["delayedMicrophoneClosureSecs"] = 5;
    startEngine(policy);
    const int micId = engine.audioDeviceRegister(kInput16k, &appControl);
    onMain([&] {
        AudioInput* microphone = engine.createAudioInput(micId);
        // Read before the deadline is set, so a slow step in between cannot move it past 4999.
        const int64_t now = TimerManager::getNowMs();
        engine.addDelayedAudioInput("test", microphone);
        // Cleared after the microphone is set up, so only stops caused by the deadline checks
        // count.
        g_stops = 0;
        // The delay is 5 seconds and now was read before it began, so the deadline is no earlier
        // than now + 5000 and this check is at least 1 ms short.
        engine.checkOnDelayedAudioInputs(now + 4999);
        EXPECT_EQ(g_stops.load(), 0);
        // Leaves a second of slack beyond the 5000 ms for the time between reading now and setting
        // the deadline.
        engine.checkOnDelayedAudioInputs(now + 6000);
        EXPECT_EQ(g_stops.load(), 1);
        engine.destroyAudioInput(microphone);
        return 0;
    });
}

TEST_F(EngineAudio, AudioGroupsNeedTheirHardwareIdsRegistered)
{
    TestLogger logs;
    startEngine();
    const struct
    {
        const char* key;
        const char* value;
        bool created;
    } rows[] = {
        {"inputHardwareId", "tavric-virtual-input", true},
        {"outputHardwareId", "tavric-virtual-output", true},
        {"inputHardwareId", "missing", false},
        {"outputHardwareId", "tavric-virtual-input", false},
    };
    int n = 0;
    for (const auto& row : rows)
    {
        // Each row has its own group id, so a group made by an earlier row cannot be mistaken for
        // this one.
        const std::string id = "{g" + std::to_string(n++) + "}";
        nlohmann::json group = {
            {"id", id}, {"type", 1}, {"txAudio", nlohmann::json::object()}, {"audio", {{row.key, row.value}}}};
        engine.createGroup(group.dump().c_str());
        // Creation is carried out on the engine's queue, so the group can be looked up only after
        // the queue has caught up.
        EngineTestAccess::flush(engine);
        EXPECT_EQ(onMain([&] { return engine.getGroup(id.c_str()) != nullptr; }), row.created) << row.value;
        // The log is not cleared between rows, so once a row has failed the message stays. The
        // rows that succeed must therefore come first. In the last row the device exists but is an
        // input, which counts as not found for an output.
        EXPECT_EQ(logs.contains("device not found in registry"), !row.created) << row.value;
    }
}

TEST_F(EngineAudio, AGroupWithoutAnEncoderIsCreatedWithOpus)
{
    startEngine();
    engine.createGroup(R"({"id":"{opus}","type":1,"txAudio":{}})");
    EngineTestAccess::flush(engine);
    EXPECT_TRUE(onMain([&] { return engine.getGroup("{opus}") != nullptr; }));
}

// An audio group opens its speaker on the application's device at creation, but the device starts
// only with its first talker: until then the host's reads get nothing. The group's deletion stops
// and destroys the instance, and reads are refused from then on.
TEST_F(EngineAudio, AnAudioGroupHoldsItsApplicationSpeakerUntilItGoes)
{
    startEngine();
    {
        std::lock_guard<std::mutex> guard(g_deviceOpsLock);
        // The list outlives a test, and the checks below compare it from its first entry.
        g_deviceOps.clear();
    }
    const int spkId = engine.audioDeviceRegister(kOutput16k, &recordingDeviceControl);
    const nlohmann::json group = {{"id", "{app}"},
                                  {"type", 1},
                                  {"txAudio", nlohmann::json::object()},
                                  {"audio", {{"enabled", true}, {"inputId", -1}, {"outputId", spkId}}}};
    engine.createGroup(group.dump().c_str());
    EngineTestAccess::flush(engine);
    ASSERT_TRUE(onMain([&] { return engine.getGroup("{app}") != nullptr; }));
    // Only the creation so far, no start.
    EXPECT_EQ(recordedOps(), std::vector<TavricAudioDeviceCtlOp_t>{adCreate});

    std::vector<int16_t> frame(320);
    std::thread reader([&] {
        // 0 means that the instance exists but has nothing to give, unlike the -5 of a refused
        // read.
        EXPECT_EQ(0, engine.audioDeviceReadBuffer(static_cast<int16_t>(spkId), 4, frame.data(), frame.size()));
    });
    // Joined before the deletion, so this read cannot meet a speaker that is already gone, and
    // frame is free for the last read.
    reader.join();

    engine.deleteGroup("{app}");
    EngineTestAccess::flush(engine);
    const std::vector<TavricAudioDeviceCtlOp_t> ops = recordedOps();
    // Creation, stop and destruction at least. The stop must come second and the destruction last;
    // what may lie between them is left open.
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(adStop, ops[1]);
    EXPECT_EQ(adDestroy, ops.back());
    // No talker ever came, so the device is stopped without having been started. A control
    // function has to accept that.
    EXPECT_EQ(0, std::count(ops.begin(), ops.end(), adStart));
    EXPECT_EQ(-5, engine.audioDeviceReadBuffer(static_cast<int16_t>(spkId), 4, frame.data(), frame.size()));
}
