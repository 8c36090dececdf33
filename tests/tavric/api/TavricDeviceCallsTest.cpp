// The interface's device, interface-list and version calls on a real engine: what they answer
// before and after initialization, the descriptor rows, reads and writes on application
// instances, and calls racing tavricInitialize and tavricShutdown.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shared/ExecutorTestSupport.h"
#include "shared/RecordingLogger.h"
#include "shared/base/Platform.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/Tavric.h"
#include "tavric/engine/TavricPlatformHooks.h"

namespace
{
    // The instance number the control function hands out on creation. It is atomic because the
    // test's thread sets it while the engine's queue reads it.
    std::atomic<int> g_nextInstance{1};
    // What the control function saw when the engine asked it for an instance on "engineMainQ".
    std::atomic<int> g_readOnMainQueue{-99};
    // Starts as false, so a control function that was never called cannot pass for one that saw an
    // empty list.
    std::atomic<bool> g_listOnMainQueueEmpty{false};

    // Stands in for the application behind every audio device of these tests. On creation it calls
    // back into the interface from the engine's own queue and stores the answers for the test to
    // check; other operations just succeed.
    int applicationDevice(int16_t, int16_t, TavricAudioDeviceCtlOp_t op, uintptr_t)
    {
        if (op != adCreate)
            return 0;
        int16_t sample = 0;
        g_readOnMainQueue = tavricAudioDeviceReadBuffer(1, 1, &sample, 1);
        g_listOnMainQueueEmpty = tavricGetAudioDevices()[0] == '\0';
        // The engine knows the new instance by this number, and later reads and writes have to
        // name it.
        return g_nextInstance.load();
    }

    int quietNetworkDevice(int16_t, TavricNetworkDeviceCtlOp_t, const char*, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                           uintptr_t)
    {
        return 0;
    }

    // Counts lines that contain the text anywhere, so callers need not know the prefix the logger
    // puts in front.
    size_t logged(RecordingLogger& logger, const std::string& text)
    {
        const std::vector<std::string> lines = logger.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    std::string policyWithAudio()
    {
        nlohmann::json policy = EngineTest::basePolicy();
        // The loopback interface keeps the engine independent of the machine's real network.
        policy["networking"]["defaultNic"] = "lo";
        policy["audio"]["enabled"] = true;
        return policy.dump();
    }

    class TavricDeviceCalls : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Clears a factory that another test of this process may have set. The cast in
            // engine() needs tavricInitialize to make a real Engine.
            setEngineFactoryForTesting(nullptr);
            // Comes before a test makes its RecordingLogger, because the library installs its own
            // logger at first use and would replace it.
            ensureLibraryLoaded();
        }
        // Ends an engine that a failed assertion left running. Tests that have already shut down
        // call it a second time, and the result is ignored.
        void TearDown() override { tavricShutdown(); }

        // Valid only between tavricInitialize and tavricShutdown: without an engine the cast gives
        // null, which must not be dereferenced.
        static Engine& engine() { return *dynamic_cast<Engine*>(g_pEngine.load()); }
    };

    // The engine's format (16 kHz stereo by default), the only one application devices take.
    constexpr const char* kOutput = R"({"samplingRate":16000,"channels":2,"direction":2,"name":"app out"})";
    // Direction 1 is an input, which the application writes to; direction 2 is an output, which it
    // reads from.
    constexpr const char* kInput = R"({"samplingRate":16000,"channels":2,"direction":1,"name":"app in"})";
}

TEST_F(TavricDeviceCalls, BeforeInitializationOnlyTheSystemCallsAnswer)
{
    RecordingLogger logger;
    EXPECT_STREQ(tavricGetVersion(), "1.264.9118");

    const nlohmann::json nics = nlohmann::json::parse(tavricGetNetworkInterfaceDevices());
    ASSERT_TRUE(nics.contains("list"));
    ASSERT_FALSE(nics["list"].empty()) << "the loopback interface at least";
    for (const auto& nic : nics["list"])
        EXPECT_EQ(nic["hardwareAddress"], "") << nic.dump();
    // The JSON comes back on one line, without indentation.
    EXPECT_EQ(std::string(tavricGetNetworkInterfaceDevices()).find('\n'), std::string::npos);

    // A null or empty first text and a null second one are parameter errors, -1. An empty second
    // text passes that check and fails later with -4, as two empty objects do.
    const struct
    {
        const char* first;
        const char* second;
        int result;
    } validations[] = {{nullptr, "{}", -1}, {"", "{}", -1}, {"{}", nullptr, -1}, {"{}", "", -4}, {"{}", "{}", -4}};
    for (const auto& row : validations)
        EXPECT_EQ(tavricValidateConfiguration(row.first, row.second), row.result);

    // Without an engine the answer is an empty text and not an empty JSON list, so a caller has to
    // test for it before parsing.
    EXPECT_STREQ(tavricGetAudioDevices(), "");
    EXPECT_FALSE(logger.linesStartingWith("W/====TavricInterface====: not initialized").empty());
    // The hardware report empties what an earlier call left in the return text.
    const char* nicText = tavricGetNetworkInterfaceDevices();
    ASSERT_NE(nicText[0], '\0');
    EXPECT_STREQ(tavricGetHardwareReport(), "");
    // The pointer from the earlier call now reads as empty: returned texts share storage that a
    // later call rewrites, so a caller has to copy what it wants to keep.
    EXPECT_STREQ(nicText, "");

    int16_t samples[4] = {};
    EXPECT_EQ(tavricAudioDeviceRegister(kOutput, applicationDevice), -2);
    EXPECT_EQ(tavricAudioDeviceUnregister(1), -2);
    EXPECT_EQ(tavricAudioDeviceWriteBuffer(1, 1, samples, 4), -2);
    EXPECT_EQ(tavricAudioDeviceReadBuffer(1, 1, samples, 4), -2);
}

TEST_F(TavricDeviceCalls, DescriptorRowsAndTheDeviceList)
{
    // Made first and outlives the engine, whose threads log into it.
    RecordingLogger logger;
    ASSERT_EQ(tavricInitialize(policyWithAudio().c_str(), "{}", nullptr), TAVRIC_RESULT_OK);
    // The first row is wrong in all three fields but expects the sampling rate message, which is
    // checked first. The 16000 Hz mono row has acceptable values and is refused only because it
    // differs from the engine's format.
    const struct
    {
        const char* json;
        const char* message;
    } refused[] = {
        {R"({"samplingRate":48000,"channels":7,"direction":9})", "invalid sampling rate"},
        {R"({"samplingRate":8000,"channels":3,"direction":2})", "invalid channel count"},
        {R"({"samplingRate":16000,"channels":2,"direction":0})", "invalid direction"},
        {R"({"samplingRate":16000,"channels":1,"direction":1})",
         "audio device descriptor has 16000 Hz and 1 channels; application devices must have the engine's format, "
         "16000 Hz and 2 channels"},
        {R"({"samplingRate":8000,"channels":2,"direction":2})", "audio device descriptor has 8000 Hz and 2 channels"},
        {"not json", "cannot parse audio device descriptor"},
    };
    for (const auto& row : refused)
    {
        // Drops earlier lines, so the count of 1 below belongs to this call alone.
        logger.clear();
        EXPECT_EQ(tavricAudioDeviceRegister(row.json, applicationDevice), -2) << row.json;
        EXPECT_EQ(logged(logger, row.message), 1u) << row.json;
    }
    EXPECT_EQ(tavricAudioDeviceRegister(kOutput, nullptr), -2) << "no control function";

    const int first = tavricAudioDeviceRegister(kOutput, applicationDevice);
    const int second = tavricAudioDeviceRegister(kInput, applicationDevice);
    EXPECT_GE(first, 1);
    EXPECT_GT(second, first);

    const nlohmann::json list = nlohmann::json::parse(tavricGetAudioDevices())["list"];
    std::vector<int> ids;
    for (const auto& device : list)
        ids.push_back(device["deviceId"].get<int>());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    ASSERT_GE(list.size(), 3u) << "the null output and the two registered";
    // Ids rise with each registration and the list is sorted by id, so the two new devices are its
    // last rows.
    EXPECT_EQ(list[list.size() - 2]["deviceId"], first);
    EXPECT_EQ(list[list.size() - 2]["isAdad"], true);
    EXPECT_EQ(list.back()["deviceId"], second);

    EXPECT_EQ(tavricAudioDeviceUnregister(static_cast<int16_t>(first)), 0);
    // An unknown id answers 0 as well, so the result does not tell whether a device was removed.
    // The list, one row shorter and not two, does.
    EXPECT_EQ(tavricAudioDeviceUnregister(999), 0);
    EXPECT_EQ(nlohmann::json::parse(tavricGetAudioDevices())["list"].size(), list.size() - 1);
    // The local logger is destroyed before TearDown runs, so the engine and its threads have to
    // end here.
    EXPECT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
}

TEST_F(TavricDeviceCalls, ReadsAndWritesReachOnlyApplicationInstances)
{
    ASSERT_EQ(tavricInitialize(policyWithAudio().c_str(), "{}", nullptr), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    // Set before the output is created, since the control function returns it at that moment. The
    // calls below name instance 4.
    g_nextInstance = 4;
    const int16_t output = static_cast<int16_t>(tavricAudioDeviceRegister(kOutput, applicationDevice));
    const int16_t input = static_cast<int16_t>(tavricAudioDeviceRegister(kInput, applicationDevice));
    ASSERT_GT(output, 0);
    ASSERT_GT(input, 0);

    std::vector<int16_t> samples(40000, 3);
    EXPECT_EQ(tavricAudioDeviceReadBuffer(output, 4, samples.data(), 320), -5) << "no instance yet";
    // The null buffer is reported as -1 although the instance is missing too, so the buffer is
    // checked first.
    EXPECT_EQ(tavricAudioDeviceReadBuffer(output, 4, nullptr, 320), -1);
    EXPECT_EQ(tavricAudioDeviceWriteBuffer(input, 4, nullptr, 320), -1);
    EXPECT_EQ(tavricAudioDeviceWriteBuffer(input, 4, samples.data(), 320), -5) << "no instance to reach";
    EXPECT_EQ(tavricAudioDeviceWriteBuffer(output, 4, samples.data(), 320), -5) << "not an input";

    // An earlier creation may have left a value here. -99 is none of the expected answers, so the
    // check below proves that the control function ran.
    g_readOnMainQueue = -99;
    // Creating the output calls the control function on this queue, and that makes instance 4
    // exist. The pointer is kept for destroying it later on the same queue.
    AudioOutput* speaker = EngineTest::onMainQueue(engine(), [&] {
        AudioOutput* made = engine().createAudioOutput(output);
        made->startDevice();
        return made;
    });
    ASSERT_NE(speaker, nullptr);
    // Called on "engineMainQ" (here from the control function), the read and the list would wait
    // on their own queue: they answer at once.
    EXPECT_EQ(g_readOnMainQueue.load(), 0);
    EXPECT_TRUE(g_listOnMainQueueEmpty.load());

    // A count above 32767 would come back negative as a 16-bit value: the read is cut first.
    for (const size_t capacity : {size_t{320}, size_t{40000}, size_t{65531}})
    {
        const int read = tavricAudioDeviceReadBuffer(output, 4, samples.data(), capacity);
        EXPECT_GT(read, 0) << capacity;
        EXPECT_LE(read, 32767) << capacity;
        EXPECT_LE(static_cast<size_t>(read), capacity);
    }
    EngineTest::onMainQueue(engine(), [&] {
        engine().destroyAudioOutput(speaker);
        return 0;
    });
    // The device is still registered; only its instance is gone, which is enough for -5.
    EXPECT_EQ(tavricAudioDeviceReadBuffer(output, 4, samples.data(), 320), -5) << "the instance went";
}

TEST_F(TavricDeviceCalls, CallsRacingInitializeAndShutdownFindNoFreedEngine)
{
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    // Counts registrations that met a live engine. Without it the test would also pass if every
    // call had found no engine.
    std::atomic<int> reachedAnEngine{0};
    std::vector<std::thread> callers;
    // Each thread repeats one kind of call. The index is captured by value because the loop
    // changes it while the threads run.
    for (int i = 0; i < 4; ++i)
    {
        callers.emplace_back([&, i] {
            int16_t samples[160] = {};
            // Ends the loops after 20 seconds even if "done" is never set.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!done && std::chrono::steady_clock::now() < deadline)
            {
                switch (i)
                {
                case 0:
                {
                    const int id = tavricAudioDeviceRegister(kOutput, applicationDevice);
                    unexpected += id == -2 || id >= 1 ? 0 : 1;
                    reachedAnEngine += id >= 1 ? 1 : 0;
                    // The id may be -2 when no engine was there, and the engine may go or come
                    // between the two calls, so both 0 and -2 are accepted.
                    const int gone = tavricAudioDeviceUnregister(static_cast<int16_t>(id));
                    unexpected += gone == 0 || gone == -2 ? 0 : 1;
                    break;
                }
                case 1:
                {
                    const int written = tavricAudioDeviceWriteBuffer(1, 1, samples, 160);
                    unexpected += written == -5 || written == -1 || written == -2 ? 0 : 1;
                    break;
                }
                case 2:
                {
                    const int read = tavricAudioDeviceReadBuffer(1, 1, samples, 160);
                    unexpected += read == -5 || read == -2 ? 0 : 1;
                    break;
                }
                default:
                {
                    // Copied at once, because the checks need a text that later calls do not
                    // rewrite. It is either empty or a complete start of the list.
                    const std::string list = tavricGetAudioDevices();
                    unexpected += list.empty() || list.rfind("{\"list\":", 0) == 0 ? 0 : 1;
                    const int id = tavricNetworkDeviceRegister(R"({"name":"n"})", quietNetworkDevice);
                    unexpected += id == -2 || id >= 1 ? 0 : 1;
                    tavricNetworkDeviceUnregister(static_cast<int16_t>(id));
                    break;
                }
                }
            }
        });
    }
    for (int round = 0; round < 4; ++round)
    {
        EXPECT_EQ(tavricInitialize(policyWithAudio().c_str(), "{}", nullptr), TAVRIC_RESULT_OK);
        // Gives the callers time to reach the running engine before it is shut down under them.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    }
    // Set only after the last shutdown, so calls overlap every round. The joins must follow before
    // the counters are read, as the threads use this function's locals.
    done = true;
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(reachedAnEngine.load(), 0);
}

TEST(TavricPlatformHooks, EachHookPassesItsArgumentsInTheirPlaces)
{
    // Static, so the lambda can use it without a capture; only a lambda without captures converts
    // to the plain function pointer the hooks take. Cleared because it outlives a repeated run.
    static std::vector<std::string> calls;
    calls.clear();
    auto recording = [](int16_t id, TavricNetworkDeviceCtlOp_t op, const char* json, uintptr_t p1, uintptr_t p2,
                        uintptr_t p3, uintptr_t p4, uintptr_t p5) {
        calls.push_back(std::to_string(id) + "," + std::to_string(op) + "," + json + "," + std::to_string(p1) + "," +
                        std::to_string(p2) + "," + std::to_string(p3) + "," + std::to_string(p4) + "," +
                        std::to_string(p5));
        // The receive hook gets a different number from the others. 5000 exceeds the 16-byte area,
        // so the hook must pass the result on unchanged.
        return op == ndRecvDatagram ? 5000 : 7;
    };
    uint8_t area[16] = {};
    // Written in decimal, as the recording lambda writes the pointer it receives.
    const std::string at = std::to_string(reinterpret_cast<uintptr_t>(area));
    EXPECT_EQ(PlatformAppNetworkDeviceStart(3, "{}", recording), 7);
    PlatformAppNetworkDeviceStop(3, "{}", recording);
    EXPECT_EQ(PlatformAppNetworkDeviceSendTavricDatagram(3, area, 16, 0, "{}", recording), 7);
    EXPECT_EQ(PlatformAppNetworkDeviceRecvTavricDatagram(3, area, 16, 500, "{}", recording), 5000);
    // Each row is id, operation, JSON and five parameters. Send and receive put the address, the
    // size 16 and their last number in the first three; unused places must be 0.
    EXPECT_EQ(calls, (std::vector<std::string>{"3,0,{},0,0,0,0,0", "3,1,{},0,0,0,0,0", "3,2,{}," + at + ",16,0,0,0",
                                               "3,3,{}," + at + ",16,500,0,0"}));

    RecordingLogger logger;
    PlatformRequestBeginServiceDiscovery("_dedozuvi._tcp", 0);
    PlatformRequestEndServiceDiscovery("_dedozuvi._tcp", 0);
    EXPECT_EQ(PlatformGetAudioDeviceList(true), "");
    // Compares the whole list, so each undefined hook must log exactly one line, in the order of
    // the calls.
    EXPECT_EQ(logger.linesStartingWith("F/====TavricInterface====: "),
              (std::vector<std::string>{
                  "F/====TavricInterface====: PlatformRequestBeginServiceDiscovery not defined for this platform",
                  "F/====TavricInterface====: PlatformRequestEndServiceDiscovery not defined for this platform",
                  "F/====TavricInterface====: PlatformGetAudioDeviceList not defined for this platform"}));
}
