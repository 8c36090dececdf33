// An audio group's microphone and speaker on a real engine, on application-defined devices whose
// control function the test records: what creation opens, what reconfiguration changes and
// refuses, and which ids the application's writes reach.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/ExecutorTestSupport.h"
#include "shared/RecordingLogger.h"
#include "shared/runtime/TimerManager.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/GroupTestSupport.h"
#include "tavric/audio/CountingCaptureListener.h"
#include "tavric/audio/device/VirtualAudioQueue.h"

namespace
{
    constexpr int32_t kInstance = 5;

    struct ControlCall
    {
        int16_t device;
        int16_t instance;
        TavricAudioDeviceCtlOp_t op;
        bool operator==(const ControlCall&) const = default;
    };
    std::mutex g_callsLock;
    std::vector<ControlCall> g_groupControlCalls;

    int recordingGroupControl(int16_t device, int16_t instance, TavricAudioDeviceCtlOp_t op, uintptr_t)
    {
        std::lock_guard<std::mutex> guard(g_callsLock);
        g_groupControlCalls.push_back({device, instance, op});
        return op == adCreate ? kInstance : 0;
    }
    // A device that can never make an instance.
    int refusingControl(int16_t, int16_t, TavricAudioDeviceCtlOp_t, uintptr_t) { return 0; }

    bool called(const ControlCall& call)
    {
        std::lock_guard<std::mutex> guard(g_callsLock);
        return std::find(g_groupControlCalls.begin(), g_groupControlCalls.end(), call) != g_groupControlCalls.end();
    }

    // A network device that starts, takes what is sent and receives nothing: a group on it connects.
    int quietGroupNetworkDevice(int16_t, TavricNetworkDeviceCtlOp_t op, const char*, uintptr_t, uintptr_t size,
                                uintptr_t waitMs, uintptr_t, uintptr_t)
    {
        if (op == ndSendDatagram)
            return static_cast<int>(size);
        if (op == ndRecvDatagram)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uintptr_t>(waitMs, 20)));
        return 0;
    }

    constexpr const char* kMicrophone = R"({"samplingRate":16000,"channels":2,"direction":1,"name":"app mic"})";
    constexpr const char* kSpeaker = R"({"samplingRate":16000,"channels":2,"direction":2,"name":"app spk"})";

    nlohmann::json audioGroup(const char* id, int inputId, int outputId)
    {
        return {{"id", id},
                {"type", 1},
                {"rx", {{"address", "239.42.0.9"}, {"port", 40000}}},
                {"tx", {{"address", "239.42.0.9"}, {"port", 40000}}},
                {"appTransport", {{"enabled", true}, {"id", "quiet"}}},
                {"txAudio", {{"enabled", true}, {"encoder", 1}}},
                {"audio", {{"enabled", true}, {"inputId", inputId}, {"outputId", outputId}}}};
    }

    class GroupDevices : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            VirtualAudio::Settings settings;
            settings.pumpMode = true;
            VirtualAudio::configure(std::move(settings));
            {
                std::lock_guard<std::mutex> guard(g_callsLock);
                g_groupControlCalls.clear();
            }
            nlohmann::json policy = EngineTest::basePolicy();
            policy["audio"]["enabled"] = true;
            adjustPolicy(policy);
            engine.performInitialization();
            engine.setGroupNotificationSubscriber(&events);
            ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
            engine.start();
            ASSERT_GT(engine.networkDeviceRegister(R"({"name":"quiet"})", quietGroupNetworkDevice), 0);
            microphone = engine.audioDeviceRegister(kMicrophone, &recordingGroupControl);
            speaker = engine.audioDeviceRegister(kSpeaker, &recordingGroupControl);
            ASSERT_GT(microphone, 0);
            ASSERT_GT(speaker, 0);
        }
        void TearDown() override
        {
            engine.stop();
            engine.performCleanup();
            VirtualAudio::configure({});
        }
        virtual void adjustPolicy(nlohmann::json&) {}

        // The status of the creation or reconfiguration event the last call raised, and its name.
        int statusOf(const char* created, const char* failed, const char* key, std::string* name = nullptr)
        {
            EngineTestAccess::flush(engine);
            GroupEvent event;
            if (!events.waitFor([&](const GroupEvent& e) { return e.name == created || e.name == failed; }, &event))
                return 0;
            events.clear();
            if (name != nullptr)
                *name = event.name;
            return nlohmann::json::parse(event.text)[key]["status"].get<int>();
        }
        int create(const nlohmann::json& group)
        {
            engine.createGroup(group.dump().c_str());
            return statusOf("onGroupCreated", "onGroupCreateFailed", "groupCreationDetail");
        }
        int reconfigure(const char* id, const nlohmann::json& group, std::string* name)
        {
            engine.reconfigureGroup(id, group.dump().c_str());
            return statusOf("onGroupReconfigured", "onGroupReconfigurationFailed", "groupReconfigurationDetail", name);
        }
        bool microphoneOpen(int id)
        {
            return EngineTest::onMainQueue(engine, [&] { return engine.getMicrophone(id, kInstance) != nullptr; });
        }
        // Creates the group, joins it and begins a transmission on it.
        void transmitOn(const nlohmann::json& group)
        {
            const std::string id = group.at("id").get<std::string>();
            ASSERT_EQ(1, create(group));
            engine.joinGroup(id.c_str());
            ASSERT_TRUE(events.waitFor("onGroupConnected", id.c_str()));
            engine.beginGroupTx(id.c_str(), 1, 0);
            ASSERT_TRUE(events.waitFor("onGroupTxStarted", id.c_str()));
        }
        size_t logged(const std::string& text)
        {
            const std::vector<std::string> lines = logger.lines();
            return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
            }));
        }
        bool speakerOpen(int id)
        {
            return EngineTest::onMainQueue(engine, [&] { return engine.getSpeaker(id, kInstance) != nullptr; });
        }

        // Installed before the engine's threads start and removed after they end: the logger is
        // one pointer every thread reads.
        RecordingLogger logger;
        GroupEventRecorder events;
        EngineTest::Host host;
        Engine engine{host};
        int microphone = 0;
        int speaker = 0;
    };
}

TEST_F(GroupDevices, ReconfigurationOpensTheDevicesItNamesAndDeletionGivesThemBack)
{
    ASSERT_EQ(1, create(audioGroup("{r}", -1, -1)));
    EXPECT_FALSE(called({static_cast<int16_t>(microphone), 0, adCreate}));

    std::string name;
    EXPECT_EQ(1, reconfigure("{r}", audioGroup("{r}", microphone, speaker), &name));
    EXPECT_EQ("onGroupReconfigured", name);
    EXPECT_TRUE(called({static_cast<int16_t>(microphone), 0, adCreate}));
    EXPECT_TRUE(called({static_cast<int16_t>(speaker), 0, adCreate}));
    EXPECT_TRUE(microphoneOpen(microphone));
    EXPECT_TRUE(speakerOpen(speaker));

    engine.deleteGroup("{r}");
    EngineTestAccess::flush(engine);
    EXPECT_FALSE(microphoneOpen(microphone));
    EXPECT_FALSE(speakerOpen(speaker));
    EXPECT_TRUE(called({static_cast<int16_t>(microphone), kInstance, adDestroy}));
    EXPECT_TRUE(called({static_cast<int16_t>(speaker), kInstance, adDestroy}));
}

TEST_F(GroupDevices, ReconfigurationOutcomes)
{
    const int noMicrophone = engine.audioDeviceRegister(kMicrophone, &refusingControl);
    const int noSpeaker = engine.audioDeviceRegister(kSpeaker, &refusingControl);
    nlohmann::json silent = audioGroup("{off}", -1, -1);
    silent["audio"]["enabled"] = false;
    ASSERT_EQ(1, create(silent));
    ASSERT_EQ(1, create(audioGroup("{a}", -1, -1)));
    nlohmann::json presence = audioGroup("{p}", -1, -1);
    presence["type"] = 2;
    ASSERT_EQ(1, create(presence));

    const struct
    {
        const char* id;
        int inputId;
        int outputId;
        const char* event;
        int status;
    } rows[] = {
        {"{a}", -1, -1, "onGroupReconfigured", 1},
        {"{p}", -1, 0, "onGroupReconfigurationFailed", -9},
        {"{off}", microphone, -1, "onGroupReconfigurationFailed", -8},
        // The microphone made for the change goes back when the speaker fails it.
        {"{a}", microphone, noSpeaker, "onGroupReconfigurationFailed", -5},
        // Without its microphone the change still gives the group its speaker.
        {"{a}", noMicrophone, speaker, "onGroupReconfigured", -4},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::string(row.id) + " " + std::to_string(row.inputId) + "/" + std::to_string(row.outputId));
        std::string name;
        EXPECT_EQ(row.status, reconfigure(row.id, audioGroup(row.id, row.inputId, row.outputId), &name));
        EXPECT_EQ(row.event, name);
    }
    EXPECT_FALSE(microphoneOpen(microphone));
    EXPECT_TRUE(speakerOpen(speaker));
}

// The microphone cannot change under a running transmission; the speaker can.
TEST_F(GroupDevices, ATransmittingGroupKeepsItsMicrophone)
{
    ASSERT_NO_FATAL_FAILURE(transmitOn(audioGroup("{t}", microphone, -1)));
    events.clear();

    const int other = engine.audioDeviceRegister(kMicrophone, &recordingGroupControl);
    std::string name;
    EXPECT_EQ(-7, reconfigure("{t}", audioGroup("{t}", other, -1), &name));
    EXPECT_EQ("onGroupReconfigurationFailed", name);
    EXPECT_FALSE(called({static_cast<int16_t>(other), 0, adCreate}));

    nlohmann::json speakerOnly = audioGroup("{t}", other, speaker);
    speakerOnly["txAudio"]["enabled"] = false;
    EXPECT_EQ(1, reconfigure("{t}", speakerOnly, &name));
    EXPECT_TRUE(speakerOpen(speaker));
    engine.endGroupTx("{t}");
    EngineTestAccess::flush(engine);
}

// A microphone that cannot be opened leaves the group without one, created all the same; it can
// be given one later.
TEST_F(GroupDevices, AGroupWhoseMicrophoneCannotOpenIsCreated)
{
    const int noMicrophone = engine.audioDeviceRegister(kMicrophone, &refusingControl);
    EXPECT_EQ(1, create(audioGroup("{m}", noMicrophone, -1)));
    EXPECT_EQ(1u, logger
                      .linesStartingWith("E/Group: configure: cannot create an input instance for device " +
                                         std::to_string(noMicrophone))
                      .size());
}

namespace
{
    // The application's microphone is the only input, and the default.
    class DefaultApplicationMicrophone : public GroupDevices
    {
    protected:
        void adjustPolicy(nlohmann::json& policy) override { policy["audio"]["hardwareEnabled"] = false; }
    };
}

// An application microphone opened as the default device answers to the id its registration
// returned: its control function hears that id, and writes to it and the instance reach it.
TEST_F(DefaultApplicationMicrophone, TakesWritesToItsRegisteredId)
{
    const int id = engine.audioDeviceRegister(
        R"({"samplingRate":16000,"channels":2,"direction":1,"name":"default mic","isDefault":true})",
        &recordingGroupControl);
    ASSERT_GT(id, 0);

    ASSERT_EQ(1, create(audioGroup("{d}", 0, -1)));
    EXPECT_TRUE(called({static_cast<int16_t>(id), 0, adCreate}));
    EXPECT_FALSE(called({0, 0, adCreate}));

    CountingCaptureListener listener;
    // What the group opened is the default microphone, shared with anyone who asks for it.
    AudioInput* shared = EngineTest::onMainQueue(engine, [&] {
        listener.key = engine.getPayloadManager().keyOfCoderCode(1);
        AudioInput* opened = engine.createAudioInput(0);
        EXPECT_TRUE(engine.subscribeToAudioInput(opened, &listener));
        return opened;
    });

    const std::vector<int16_t> pcm(640, 9);
    EXPECT_EQ(0, engine.audioDeviceWriteBuffer(static_cast<int16_t>(id), kInstance, pcm.data(), pcm.size()));
    EXPECT_TRUE(eventually([&] { return listener.received.load() == 640; }));
    // A write no microphone takes is refused, not reported as queued.
    EXPECT_EQ(-5, engine.audioDeviceWriteBuffer(static_cast<int16_t>(id + 1), kInstance, pcm.data(), pcm.size()));
    EXPECT_EQ(-5, engine.audioDeviceWriteBuffer(0, 1, pcm.data(), pcm.size()));

    EngineTest::onMainQueue(engine, [&] {
        engine.unsubscribeFromAudioInput(shared, &listener);
        engine.destroyAudioInput(shared);
        return 0;
    });
}

namespace
{
    // A second of a 16 kHz stereo microphone, in 20 ms writes.
    void writeASecond(Engine& engine, int microphone)
    {
        const std::vector<int16_t> pcm(640, 300);
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(
                0, engine.audioDeviceWriteBuffer(static_cast<int16_t>(microphone), kInstance, pcm.data(), pcm.size()));
        EngineTestAccess::flush(engine);
    }
}

// The longest packets a group accepts are sent on a transmit timer of as many seconds, which the
// end of the transmission stops on "engineMainQ": it must not wait that timer's sleep out.
TEST_F(GroupDevices, EndingATransmissionOfTheLongestPacketsIsQuick)
{
    const struct
    {
        int encoder;
        const char* setting;
        int value;
    } rows[] = {
        {52, "blockCount", 572},  // MELPe 2400: 12.9 s
        {30, "framingMs", 14880}, // Speex 2150
        {40, "blockCount", 1638}, // Codec 2 450: 65.5 s
    };
    int n = 0;
    for (const auto& row : rows)
    {
        const std::string id = "{long" + std::to_string(n++) + "}";
        SCOPED_TRACE(id + " encoder " + std::to_string(row.encoder));
        nlohmann::json group = audioGroup(id.c_str(), microphone, -1);
        group["txAudio"]["encoder"] = row.encoder;
        group["txAudio"][row.setting] = row.value;
        ASSERT_NO_FATAL_FAILURE(transmitOn(group));
        writeASecond(engine, microphone);
        ASSERT_EQ(1u, logged(id + " starting tx timer at")) << "the transmit timer runs";

        const auto before = std::chrono::steady_clock::now();
        engine.endGroupTx(id.c_str());
        EngineTestAccess::flush(engine);
        // Seconds below the shortest of these intervals, a loaded machine's margin included.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
        EXPECT_EQ(1u, logged(id + " stopping tx timer at"));
        engine.deleteGroup(id.c_str());
        EngineTestAccess::flush(engine);
        events.clear();
    }
}

// A microphone given back after a transmission is stopped by the group's release, by its delayed
// closure and by its destruction: the application hears one adStop, then adDestroy.
TEST_F(GroupDevices, AMicrophoneGivenBackHearsOneStop)
{
    ASSERT_NO_FATAL_FAILURE(transmitOn(audioGroup("{s}", microphone, -1)));
    writeASecond(engine, microphone);
    engine.endGroupTx("{s}");
    engine.deleteGroup("{s}");
    // The delayed closure's deadline, now rather than in seconds.
    EngineTest::onMainQueue(engine, [&] {
        engine.checkOnDelayedAudioInputs(TimerManager::getNowMs() + 3600 * 1000);
        return 0;
    });
    EXPECT_TRUE(eventually([&] { return called({static_cast<int16_t>(microphone), kInstance, adDestroy}); }));

    std::vector<TavricAudioDeviceCtlOp_t> ops;
    {
        std::lock_guard<std::mutex> guard(g_callsLock);
        for (const ControlCall& call : g_groupControlCalls)
            if (call.device == microphone)
                ops.push_back(call.op);
    }
    EXPECT_EQ(ops, (std::vector<TavricAudioDeviceCtlOp_t>{adCreate, adStart, adStop, adDestroy}));
}
