// Groups over application network devices, driven through the public interface as an
// application would: two devices wired back to back carry a blob from one group to another,
// and a group naming a device nobody registered reports its connection as failed.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "configuration/records/BlobInfo.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/Tavric.h"

namespace
{

    // Shared by the test thread and whichever threads call wiredDevice and the event callbacks, so
    // each access to the containers takes the lock. One condition variable serves both waiting
    // receives and waits for events, which is why changes are announced with notify_all:
    // notify_one could wake a waiter whose condition is still false.
    struct Wire
    {
        std::mutex lock;
        std::condition_variable changed;
        // Datagrams waiting to be received, by the id of the device that receives them.
        std::map<int16_t, std::deque<std::vector<uint8_t>>> inbox;
        // Zero until registration returns. wiredDevice refuses to start any id that is neither
        // leftId nor rightId.
        int16_t leftId = 0;
        int16_t rightId = 0;
        int startRefusals = 0;
        std::vector<std::string> events;
        std::string receivedBlob;
    };

    // The device function and the event callbacks get no context argument, so they find the state
    // here. They use it unchecked: it must be set before the engine can call them.
    Wire* g_wire = nullptr;

    // Whatever one device sends, the other receives.
    int wiredDevice(int16_t deviceId, TavricNetworkDeviceCtlOp_t op, const char*, uintptr_t p1, uintptr_t p2,
                    uintptr_t p3, uintptr_t, uintptr_t)
    {
        Wire& wire = *g_wire;
        std::unique_lock<std::mutex> guard(wire.lock);
        // The comma expression counts the refusal and then yields -1.
        if (op == ndStart)
            return deviceId == wire.leftId || deviceId == wire.rightId ? 0 : (++wire.startRefusals, -1);
        if (op == ndSendDatagram)
        {
            // Any sender other than the left device is routed to the left one.
            const int16_t peer = deviceId == wire.leftId ? wire.rightId : wire.leftId;
            const auto* bytes = reinterpret_cast<const uint8_t*>(p1);
            // The bytes are copied, so the queued datagram does not depend on the sender's memory
            // once the call returns.
            wire.inbox[peer].emplace_back(bytes, bytes + p2);
            wire.changed.notify_all();
            return static_cast<int>(p2);
        }
        if (op == ndRecvDatagram)
        {
            // The reference stays valid while the wait below gives up the lock, because inserting
            // another device's queue into a std::map moves no existing element.
            std::deque<std::vector<uint8_t>>& queue = wire.inbox[deviceId];
            // p3 is the longest wait in milliseconds. Waiting releases the lock, so the peer can
            // send meanwhile; a timeout is reported as 0 bytes.
            if (!wire.changed.wait_for(guard, std::chrono::milliseconds(p3), [&] { return !queue.empty(); }))
                return 0;
            const std::vector<uint8_t> datagram = std::move(queue.front());
            queue.pop_front();
            // p2 is the room at p1, so a longer datagram is cut to fit.
            const size_t size = std::min<size_t>(datagram.size(), p2);
            std::memcpy(reinterpret_cast<uint8_t*>(p1), datagram.data(), size);
            return static_cast<int>(size);
        }
        return 0;
    }

    // Takes the lock itself, so a caller must not hold it: the mutex is not recursive.
    void record(const char* name, const char* id)
    {
        std::lock_guard<std::mutex> guard(g_wire->lock);
        g_wire->events.push_back(std::string(name) + "(" + id + ")");
        g_wire->changed.notify_all();
    }

    void onConnected(const char* id, const char*) { record("connected", id); }
    void onConnectFailed(const char* id, const char*) { record("connectFailed", id); }
    void onBlobReceived(const char* id, const char*, const uint8_t* bytes, size_t size, const char*)
    {
        {
            // The blob is stored before its event is recorded, so a test that has seen the event
            // finds the bytes. The inner block releases the lock before record() takes it again.
            std::lock_guard<std::mutex> guard(g_wire->lock);
            g_wire->receivedBlob.assign(reinterpret_cast<const char*>(bytes), size);
        }
        record("blob", id);
    }

    // Every group gets the same address and port, so besides its id only the device name tells one
    // from another.
    std::string groupOn(const char* id, const char* device)
    {
        nlohmann::json group;
        group["id"] = id;
        group["type"] = 2;
        group["rx"] = {{"address", "239.42.0.9"}, {"port", 49999}};
        group["tx"] = {{"address", "239.42.0.9"}, {"port", 49999}};
        group["appTransport"] = {{"enabled", true}, {"id", device}};
        return group.dump();
    }

    class AppTransportGroups : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            g_wire = &wire;
            setEngineFactoryForTesting(nullptr);
            TavricEvents_t events{};
            events.onGroupConnected = onConnected;
            events.onGroupConnectFailed = onConnectFailed;
            events.onGroupBlobReceived = onBlobReceived;
            tavricRegisterEventCallbacks(&events);
        }
        void TearDown() override
        {
            // The engine goes down first, while g_wire is still set, since a callback or device
            // call arriving during shutdown dereferences it.
            tavricShutdown();
            TavricEvents_t none{};
            tavricRegisterEventCallbacks(&none);
            g_wire = nullptr;
        }

        // Searches every event so far, so one that came before the call counts as well and the
        // tests may wait in any order.
        bool waitFor(const std::string& event)
        {
            std::unique_lock<std::mutex> guard(wire.lock);
            return wire.changed.wait_for(guard, std::chrono::seconds(5), [&] {
                return std::find(wire.events.begin(), wire.events.end(), event) != wire.events.end();
            });
        }

        Wire wire;
    };

}

TEST_F(AppTransportGroups, BlobCrossesWiredDevicesAndUnknownDevicesFailToConnect)
{
    nlohmann::json policy = EngineTest::basePolicy();
    policy["networking"]["defaultNic"] = "lo";
    ASSERT_EQ(tavricInitialize(policy.dump().c_str(), "{}", nullptr), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    // The ids are filled in before any group exists, so no device call can compare against them
    // yet. The third id stays out of the wire, which makes wiredDevice refuse its start.
    wire.leftId = static_cast<int16_t>(tavricNetworkDeviceRegister(R"({"name":"left"})", wiredDevice));
    wire.rightId = static_cast<int16_t>(tavricNetworkDeviceRegister(R"({"name":"right"})", wiredDevice));
    const int refused = tavricNetworkDeviceRegister(R"({"name":"refuses"})", wiredDevice);
    ASSERT_GT(wire.leftId, 0);
    ASSERT_GT(wire.rightId, 0);
    ASSERT_GT(refused, 0);

    // Device names match whatever their case: "LEFT" finds "left".
    for (const auto& [id, device] : std::vector<std::pair<const char*, const char*>>{
             {"{L}", "LEFT"}, {"{R}", "Right"}, {"{X}", "nowhere"}, {"{F}", "refuses"}})
    {
        ASSERT_EQ(tavricCreateGroup(groupOn(id, device).c_str()), TAVRIC_RESULT_OK);
        // OK means only that the join was accepted. {X} and {F} get it too, and their failure
        // arrives later as an event.
        ASSERT_EQ(tavricJoinGroup(id), TAVRIC_RESULT_OK);
    }
    ASSERT_TRUE(waitFor("connected({L})"));
    ASSERT_TRUE(waitFor("connected({R})"));
    EXPECT_TRUE(waitFor("connectFailed({X})")) << "no device of that name";
    EXPECT_TRUE(waitFor("connectFailed({F})")) << "the device refused to start";

    ConfigurationObjects::BlobInfo info;
    info.payloadType = 2;
    const std::string text = "{\"over\":\"the wire\"}";
    info.size = text.size();
    ASSERT_EQ(tavricSendGroupBlob("{L}", reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                  info.serialize().c_str()),
              TAVRIC_RESULT_OK);
    ASSERT_TRUE(waitFor("blob({R})"));
    // Taken only after waitFor() has released the lock, and given up when the test body ends,
    // before TearDown shuts the engine down.
    std::lock_guard<std::mutex> guard(wire.lock);
    EXPECT_EQ(wire.receivedBlob, text);
    // Only {F} got as far as a device start; {X} found no device to ask.
    EXPECT_EQ(wire.startRefusals, 1);
}
