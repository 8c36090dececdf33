/*
 * Lets tests drive the interface without a real engine: each operation that reaches the fake is
 * turned into a string and stored in a Shared record the test also holds. The fixture installs a
 * factory that builds a FakeEngine around that record, so the record outlives the engines and can
 * be inspected after shutdown. Calls may arrive on a task queue, so tests wait on the record's
 * condition variable instead of looking once. The same record carries the settings that steer the
 * fake, such as a refused policy or a slow stop. TearDown shuts the interface down and then resets
 * the hooks that would otherwise carry over to the next test.
 */
#pragma once

// A fake engine behind the engine-operations seam, and a fixture that brings the interface up and
// down around each test.

#include "shared/runtime/IHighResTimerNotification.h"
#include "shared/runtime/TaskExecutor.h"
#include "tavric/Tavric.h"
#include "tavric/api/TavricInterface.h"
#include "tavric/engine/EngineHost.h"
#include "tavric/engine/EngineOperations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Records every operation as "name(args)"; a running engine's stop reports the stop as the real one does.
class FakeEngine : public IEngineOperations
{
public:
    // Owned jointly by the test and the engines built from it. The lock guards the lists and
    // alive, while policyAccepted, stopDelay, onStart and beforeRecord are read without it, so a
    // test should set those before a call that uses them can reach the engine.
    struct Shared
    {
        std::mutex lock;
        std::condition_variable changed;
        // Parallel to queues: calls[i] ran on queues[i]. Both grow under one lock, so a test that
        // clears one has to clear the other too.
        std::vector<std::string> calls;
        // The queue each call ran on, "" for none.
        std::vector<std::string> queues;
        // The bytes of blob, RTP and raw sends, in the order they were kept. Timeline blobs are
        // not stored here; only their size shows in calls. The indexes do not line up with those
        // of calls.
        std::vector<std::vector<uint8_t>> payloads;
        // Every core-timer registrant the interface handed over, held so a test can tick it.
        std::vector<HighResTimerRegistrantPtr> timerRegistrants;
        // Engines constructed and not yet destroyed. TearDown expects this to be back at 0.
        int alive = 0;
        bool policyAccepted = true;
        // How long stop blocks before it reports the stop, for tests that need a slow shutdown.
        std::chrono::milliseconds stopDelay{0};
        // Runs inside start, on the thread that called it, after the call is recorded and before
        // start returns.
        std::function<void()> onStart;
        // Runs on the calling thread before each call is recorded; a test may hold a queue there.
        std::function<void(const std::string&)> beforeRecord;

        void record(std::string call)
        {
            // Called before the lock is taken, so a hook may block here or read snapshot without
            // stalling other threads that use the record or deadlocking itself.
            if (beforeRecord)
            {
                beforeRecord(call);
            }
            const TaskExecutor* queue = TaskExecutor::current();
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back(std::move(call));
            queues.push_back(queue != nullptr ? queue->getName() : std::string());
            changed.notify_all();
        }
        std::vector<std::string> snapshot()
        {
            std::lock_guard<std::mutex> guard(lock);
            return calls;
        }
        // Waits (bounded) until `call` has been recorded.
        bool waitFor(const std::string& call, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
        {
            // The whole string has to match, arguments included: waiting for "deleteGroup" is not
            // satisfied by "deleteGroup(g1)". Calls recorded earlier count as well, so waiting for
            // a second identical call returns at once on the first; count them in a snapshot
            // instead.
            std::unique_lock<std::mutex> guard(lock);
            return changed.wait_for(guard, limit, [&] {
                for (const std::string& c : calls)
                {
                    if (c == call)
                    {
                        return true;
                    }
                }
                return false;
            });
        }
    };

    // The parameter has been moved from by the time the body runs, so the body must use _shared.
    // The host is kept by reference and has to outlive the engine, because stop calls it.
    FakeEngine(std::shared_ptr<Shared> shared, IEngineHost& host) : _shared(std::move(shared)), _host(host)
    {
        std::lock_guard<std::mutex> guard(_shared->lock);
        _shared->alive++;
    }
    ~FakeEngine() override
    {
        std::lock_guard<std::mutex> guard(_shared->lock);
        _shared->alive--;
    }

    void performInitialization() override { rec("performInitialization"); }
    // A null store gets its own text, so a test can tell it from a real one.
    void setCertStore(CertStore* store) override { rec(store != nullptr ? "setCertStore" : "setCertStore(null)"); }
    // The subscriber pointers are not kept, here or in the three setters below, so this fake sends
    // them no events.
    void setEngineNotificationSubscriber(IEngineNotifications*) override { rec("setEngineNotificationSubscriber"); }
    void setGroupNotificationSubscriber(IGroupNotifications*) override { rec("setGroupNotificationSubscriber"); }
    void setBridgeNotificationSubscriber(IBridgeNotifications*) override { rec("setBridgeNotificationSubscriber"); }
    void setNexhubNotificationSubscriber(INexhubNotifications*) override { rec("setNexhubNotificationSubscriber"); }
    // Text arguments must not be null, here and in the operations below, since they are turned
    // into std::string.
    void setTempStoragePath(const char* path) override { rec("setTempStoragePath(" + std::string(path) + ")"); }
    void setUserIdentity(const char* json) override { rec("setUserIdentity(" + std::string(json) + ")"); }
    bool setPolicy(const char* json) override
    {
        // The policy text goes to lastPolicy and not into the recorded call, so a test waits for
        // the plain "setPolicy". The answer is whatever policyAccepted holds, which lets a test
        // play an engine that refuses its policy.
        rec("setPolicy");
        lastPolicy = json;
        return _shared->policyAccepted;
    }
    bool start() override
    {
        rec("start");
        _started = true;
        if (_shared->onStart)
        {
            _shared->onStart();
        }
        return true;
    }
    void stop() override
    {
        rec("stop");
        // The delay comes after the record, so a test can see "stop" in calls while the engine is
        // still stopping.
        std::this_thread::sleep_for(_shared->stopDelay);
        // Only a started engine reports: a stop without a start, or a second stop, is recorded but
        // does not call the host. The flag is cleared before the callback, so a stop made from
        // inside it would not report again. The callback runs on the thread that called stop,
        // before stop returns.
        if (_started)
        {
            _started = false;
            _host.engineHasStopped();
        }
    }
    void performCleanup() override { rec("performCleanup"); }
    void enableWatchdog(bool enable) override { rec(std::string("enableWatchdog(") + (enable ? "1" : "0") + ")"); }
    void platformNotifyChanges(const char* json) override { rec("platformNotifyChanges(" + std::string(json) + ")"); }
    void setDatabaseNeedsCleaning() override { rec("setDatabaseNeedsCleaning"); }
    void deleteAllGroups() override { rec("deleteAllGroups"); }
    void refreshAudioDevices() override { rec("refreshAudioDevices"); }
    void createGroup(const char* json) override { rec("createGroup(" + std::string(json) + ")"); }
    void deleteGroup(const char* id) override { rec("deleteGroup(" + std::string(id) + ")"); }
    void joinGroup(const char* id) override { rec("joinGroup(" + std::string(id) + ")"); }
    void leaveGroup(const char* id) override { rec("leaveGroup(" + std::string(id) + ")"); }
    void beginGroupTx(const char* id, int priority, uint32_t flags) override
    {
        // With id "g1", priority 5 and flags 0 this records "beginGroupTx(g1,5,0)". There are no
        // spaces after the commas, and an expected string must be spelled the same way.
        rec("beginGroupTx(" + std::string(id) + "," + std::to_string(priority) + "," + std::to_string(flags) + ")");
    }
    void beginGroupTxAdvanced(const char* id, const char* json, bool reBegin) override
    {
        // The JSON goes in as it stands, so its own commas and quotes are part of the text to
        // match. Booleans are written as 1 or 0.
        rec("beginGroupTxAdvanced(" + std::string(id) + "," + json + "," + (reBegin ? "1" : "0") + ")");
    }
    void endGroupTx(const char* id) override { rec("endGroupTx(" + std::string(id) + ")"); }
    void setGroupRxTag(const char* id, uint16_t tag) override
    {
        rec("setGroupRxTag(" + std::string(id) + "," + std::to_string(tag) + ")");
    }
    void muteGroupRx(const char* id) override { rec("muteGroupRx(" + std::string(id) + ")"); }
    void unmuteGroupRx(const char* id) override { rec("unmuteGroupRx(" + std::string(id) + ")"); }
    void muteGroupTx(const char* id) override { rec("muteGroupTx(" + std::string(id) + ")"); }
    void unmuteGroupTx(const char* id) override { rec("unmuteGroupTx(" + std::string(id) + ")"); }
    void setGroupRxVolume(const char* id, int left, int right) override
    {
        rec("setGroupRxVolume(" + std::string(id) + "," + std::to_string(left) + "," + std::to_string(right) + ")");
    }
    void setGroupRules(const char* id, const char* json) override
    {
        rec("setGroupRules(" + std::string(id) + "," + json + ")");
    }
    void updatePresenceDescriptor(const char* id, const char* json, bool force) override
    {
        rec("updatePresenceDescriptor(" + std::string(id) + "," + json + "," + (force ? "1" : "0") + ")");
    }
    void sendGroupBlob(const char* id, Payload blob, const char* json) override
    {
        // The size must be read before keep moves the blob away. The recorded text carries only
        // the size; the bytes themselves go to payloads.
        rec("sendGroupBlob(" + std::string(id) + "," + std::to_string(blob.size()) + "," + json + ")");
        keep(std::move(blob));
    }
    void sendGroupRtp(const char* id, Payload payload, const char* json) override
    {
        rec("sendGroupRtp(" + std::string(id) + "," + std::to_string(payload.size()) + "," + json + ")");
        keep(std::move(payload));
    }
    void sendGroupRaw(const char* id, Payload raw, const char* json) override
    {
        rec("sendGroupRaw(" + std::string(id) + "," + std::to_string(raw.size()) + "," + json + ")");
        keep(std::move(raw));
    }
    void registerGroupRtpHandler(const char* id, uint16_t payloadId) override
    {
        rec("registerGroupRtpHandler(" + std::string(id) + "," + std::to_string(payloadId) + ")");
    }
    void unregisterGroupRtpHandler(const char* id, uint16_t payloadId) override
    {
        rec("unregisterGroupRtpHandler(" + std::string(id) + "," + std::to_string(payloadId) + ")");
    }
    void reconfigureGroup(const char* id, const char* json) override
    {
        rec("reconfigureGroup(" + std::string(id) + "," + json + ")");
    }
    void createBridge(const char* json) override { rec("createBridge(" + std::string(json) + ")"); }
    void deleteBridge(const char* id) override { rec("deleteBridge(" + std::string(id) + ")"); }
    void requestGroupHealthReport(const char* id) override { rec("requestGroupHealthReport(" + std::string(id) + ")"); }
    void requestGroupStatsReport(const char* id) override { rec("requestGroupStatsReport(" + std::string(id) + ")"); }
    void beginGroupPcmPowerTracking(const char* id) override
    {
        rec("beginGroupPcmPowerTracking(" + std::string(id) + ")");
    }
    void endGroupPcmPowerTracking(const char* id) override { rec("endGroupPcmPowerTracking(" + std::string(id) + ")"); }
    void setMissionId(const char* id) override { rec("setMissionId(" + std::string(id) + ")"); }
    std::string generateMission(const char* passphrase, int count, const char* host, const char* name,
                                const char* store, const char* password, const char* element) override
    {
        rec("generateMission(" + std::string(passphrase) + "," + std::to_string(count) + "," + host + "," + name + "," +
            store + "," + password + "," + element + ")");
        return missionText;
    }
    // The result of generateMission whatever its arguments are. It belongs to one engine, so a
    // newly built engine starts again with this text.
    std::string missionText = "{\"mission\":1}";
    void platformServiceDiscovered(const char* id, const char* json) override
    {
        rec("platformServiceDiscovered(" + std::string(id) + "," + json + ")");
    }
    void platformServiceRediscovered(const char* id, const char* json) override
    {
        rec("platformServiceRediscovered(" + std::string(id) + "," + json + ")");
    }
    void platformServiceUndiscovered(const char* id) override
    {
        rec("platformServiceUndiscovered(" + std::string(id) + ")");
    }
    void requestGroupTimelineReport(const char* id, const char* json) override
    {
        rec("requestGroupTimelineReport(" + std::string(id) + "," + json + ")");
    }
    void addGroupTimelineEvent(const char* id, const char* json, Payload blob) override
    {
        // The blob shows up as a word and a size: an empty one ends the text with ",none,0)", one
        // of three bytes with ",blob,3)".
        rec("addGroupTimelineEvent(" + std::string(id) + "," + json + "," + (blob.empty() ? "none" : "blob") + "," +
            std::to_string(blob.size()) + ")");
    }
    void updateGroupTimelineEvent(const char* id, const char* json, Payload blob) override
    {
        rec("updateGroupTimelineEvent(" + std::string(id) + "," + json + "," + (blob.empty() ? "none" : "blob") + "," +
            std::to_string(blob.size()) + ")");
    }
    void deleteGroupTimelineEvent(const char* id, const char* eventId) override
    {
        rec("deleteGroupTimelineEvent(" + std::string(id) + "," + eventId + ")");
    }
    void beginFileRecording(const char* json) override { rec("beginFileRecording(" + std::string(json) + ")"); }
    void endFileRecording(const char* id) override { rec("endFileRecording(" + std::string(id) + ")"); }

    void registerForCoreTimer(IHighResTimerNotification* registrant, uint64_t intervalNs) override
    {
        // Kept before the call is recorded: a test that saw the call looks the registrant up next.
        {
            // This scope has to end before rec is called, because rec takes the same non-recursive
            // mutex.
            std::lock_guard<std::mutex> guard(_shared->lock);
            _shared->timerRegistrants.emplace_back(registrant);
        }
        rec("registerForCoreTimer(" + std::to_string(intervalNs) + ")");
    }
    // The registrant stays in timerRegistrants; only the recorded call shows that it was
    // unregistered.
    void unregisterFromHigResTimer(IHighResTimerNotification*, uint64_t intervalNs) override
    {
        rec("unregisterFromHigResTimer(" + std::to_string(intervalNs) + ")");
    }

    std::string lastPolicy;

private:
    void rec(std::string call) { _shared->record(std::move(call)); }
    // Takes the lock itself, so it must not be called with the lock held.
    void keep(Payload bytes)
    {
        std::lock_guard<std::mutex> guard(_shared->lock);
        _shared->payloads.push_back(std::move(bytes));
    }

    std::shared_ptr<Shared> _shared;
    IEngineHost& _host;
    bool _started = false;
};

// The policy initialize uses when a test gives none; on Linux "lo" is the loopback interface.
inline constexpr const char* kTestPolicy = R"({"networking":{"defaultNic":"lo"}})";

// Brings the interface up on a fake engine; tears down whatever a test left running.
class InterfaceFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine = std::make_shared<FakeEngine::Shared>();
        // The lambda holds its own shared pointer, so the record lives as long as the factory
        // does. Should the interface build several engines in one test, they all write to the same
        // record, and alive counts them together.
        setEngineFactoryForTesting(
            [shared = engine](IEngineHost& host) { return std::make_unique<FakeEngine>(shared, host); });
    }

    void TearDown() override
    {
        // Shutdown comes first, while the factory and the test's callbacks are still in place.
        // Resetting them earlier would change what a running interface sees in the middle of a
        // test's teardown.
        tavricShutdown();
        setEngineFactoryForTesting(nullptr);
        // A zeroed table replaces the callbacks a test registered, and notifications are switched
        // on again in case a test switched them off.
        TavricEvents_t none{};
        tavricRegisterEventCallbacks(&none);
        tavricEnableNotifications(1);
        EXPECT_EQ(engine->alive, 0) << "every engine is deleted by shutdown";
    }

    // Hands back the result of tavricInitialize unchecked, so each test has to look at it.
    int initialize(const char* policy = kTestPolicy) { return tavricInitialize(policy, "{}", nullptr); }

    // Polls every 2 ms, for state that no condition variable signals. The condition is tested
    // before the deadline, so it runs at least once even with a limit of 0, and it runs on the
    // caller's thread.
    static bool waitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::shared_ptr<FakeEngine::Shared> engine;
};
