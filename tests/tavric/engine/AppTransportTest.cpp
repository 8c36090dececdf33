/*
 * Checks a datagram transport that runs over an application's control function, and the registry
 * that numbers such devices and picks a transport by device name. deviceControl plays the device:
 * it answers from the FakeDevice behind g_device, handing out queued datagrams and recording sends
 * and calls. Receiver sits at the other end and notes what the transport reports. Both are used
 * from the test's thread and the transport's reader, so each guards its state with its own mutex.
 * g_device must be set before a transport first calls the device and stay set until that transport
 * has stopped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/RecordingLogger.h"
#include "shared/memory/BufferPool.h"
#include "shared/net/BlobPacket.h"
#include "shared/net/UdpSocketConnection.h"
#include "tavric/engine/AppTransport.h"
#include "tavric/engine/NetworkDeviceRegistry.h"

namespace
{

    using Clock = std::chrono::steady_clock;

    // An application network device behind a plain control function: datagrams queued by the test
    // are handed out on receive, sends are recorded. One device at a time.
    struct FakeDevice
    {
        // deviceControl holds this for its whole call, except while a receive waits. The tests
        // read calls and sent without it, at points where no reader is running.
        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::vector<unsigned char>> inbound;
        std::vector<std::vector<unsigned char>> sent;
        // One entry per call as "device:operation:json", so "3:0:{}" is a start of device 3 and
        // "3:1:{}" its stop. Receives are left out.
        std::vector<std::string> calls;
        // Returned for ndStart; anything but 0 makes the start fail.
        int startResult = 0;
        // How long each send takes.
        std::chrono::milliseconds sendTakes{0};
        // What receive reports beyond the bytes it wrote (a device that overstates).
        int64_t claimExtra = 0;

        // The lock is released before the notification, so a woken receive can take it at once.
        void push(const std::string& text)
        {
            {
                std::lock_guard<std::mutex> guard(lock);
                inbound.emplace_back(text.begin(), text.end());
            }
            changed.notify_all();
        }
    };

    FakeDevice* g_device = nullptr;

    int deviceControl(int16_t deviceId, TavricNetworkDeviceCtlOp_t op, const char* json, uintptr_t p1, uintptr_t p2,
                      uintptr_t p3, uintptr_t, uintptr_t)
    {
        FakeDevice& device = *g_device;
        std::unique_lock<std::mutex> guard(device.lock);
        device.calls.push_back(std::to_string(deviceId) + ":" + std::to_string(op) + ":" + json);
        switch (op)
        {
        case ndStart: return device.startResult;
        // The wake-up does not end a waiting receive early: its condition looks only at inbound,
        // so with nothing queued it sleeps on until its timeout. Stopping can therefore take up to
        // one receive wait.
        case ndStop: device.changed.notify_all(); return 0;
        case ndSendDatagram:
            // Sleeps with the lock held, so other calls to the device wait as long as the send
            // does.
            std::this_thread::sleep_for(device.sendTakes);
            device.sent.emplace_back(reinterpret_cast<const unsigned char*>(p1),
                                     reinterpret_cast<const unsigned char*>(p1) + p2);
            return static_cast<int>(p2);
        case ndRecvDatagram:
        {
            // Takes back the entry just added, because the number of receives depends on timing
            // and would make calls unpredictable. This has to come before the wait: the wait gives
            // up the lock, and afterwards the last entry could belong to another call.
            device.calls.pop_back();
            if (!device.changed.wait_for(guard, std::chrono::milliseconds(p3), [&] { return !device.inbound.empty(); }))
                return 0;
            const std::vector<unsigned char> datagram = device.inbound.front();
            device.inbound.pop_front();
            const size_t written = std::min<size_t>(datagram.size(), p2);
            std::memcpy(reinterpret_cast<unsigned char*>(p1), datagram.data(), written);
            // Only the reported length is raised, not what was written: 5000 bytes with a
            // claimExtra of 100000 are reported as 105000.
            return static_cast<int>(written + device.claimExtra);
        }
        }
        return -1;
    }

    // Records each callback as "name/context" and copies each payload. It must outlive the
    // transport that reports to it, and its pool must outlive the buffers taken from it.
    class Receiver : public IPacketReceiver
    {
    public:
        void onPacketReceiverConnected(unsigned long context) override { add("connected", context); }
        void onPacketReceiverConnectFailed(unsigned long context) override { add("connectFailed", context); }
        void onPacketReceiverDisconnected(unsigned long context) override { add("disconnected", context); }
        void onPacketReceived(unsigned long context, ReferencePtr<ReferencedBuffer> buffer) override
        {
            {
                std::lock_guard<std::mutex> guard(lock);
                // Copied, so the test can examine the bytes after the buffer has been released.
                datagrams.emplace_back(buffer->payload.data, buffer->payload.data + buffer->payload.length);
            }
            // Called after the payload is stored and the lock released, because add() locks again.
            // Its notification is also the one that wakes waitForDatagrams(), which can thus
            // return before the matching "received" event is listed.
            add("received", context);
        }
        ReferencePtr<ReferencedBuffer> onPacketReceiverAllocateReferencedBuffer(unsigned long,
                                                                                const unsigned char* data,
                                                                                unsigned long length) override
        {
            return pool.allocate(data, length);
        }

        // Counts every datagram since construction. Nothing clears the list, so a test that
        // restarts its transport waits for the running total.
        bool waitForDatagrams(size_t count)
        {
            std::unique_lock<std::mutex> guard(lock);
            return changed.wait_for(guard, std::chrono::seconds(3), [&] { return datagrams.size() >= count; });
        }
        // Returns a copy, so the caller can compare it without holding the lock.
        std::vector<std::string> eventList()
        {
            std::lock_guard<std::mutex> guard(lock);
            return events;
        }

        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> events;
        std::vector<std::vector<unsigned char>> datagrams;
        BufferPool pool;

    private:
        void add(const char* name, unsigned long context)
        {
            {
                std::lock_guard<std::mutex> guard(lock);
                events.push_back(std::string(name) + "/" + std::to_string(context));
            }
            changed.notify_all();
        }
    };

    class AppTransportTest : public ::testing::Test
    {
    protected:
        void SetUp() override { g_device = &device; }
        // Runs after the test body's locals are gone, so a transport destroyed at the end of a
        // test can still reach the device.
        void TearDown() override { g_device = nullptr; }

        FakeDevice device;
        Receiver receiver;
    };

}

TEST_F(AppTransportTest, DeliversDatagramsBetweenConnectedAndDisconnected)
{
    // Context 7 comes back in every event and device id 3 in every call, which shows that each is
    // passed through unchanged.
    AppTransport transport("app", IDatagramSocketConnection::ptPooledPacket, &receiver, 7, 3, deviceControl);
    ASSERT_TRUE(transport.start());
    // Starting a running transport succeeds and does nothing more: a single "connected" and a
    // single device start are expected below.
    EXPECT_TRUE(transport.start());
    device.push("first");
    device.push("second");
    ASSERT_TRUE(receiver.waitForDatagrams(2));

    const auto begun = Clock::now();
    EXPECT_TRUE(transport.stop());
    // The device honours the receive wait, so the reader ends within one wait.
    EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(1500));
    // Compared only after the stop, when the reader can add no further events.
    EXPECT_EQ(receiver.eventList(),
              (std::vector<std::string>{"connected/7", "received/7", "received/7", "disconnected/7"}));
    EXPECT_EQ(std::string(receiver.datagrams[1].begin(), receiver.datagrams[1].end()), "second");
    EXPECT_EQ(device.calls, (std::vector<std::string>{"3:0:{}", "3:1:{}"}));

    // Startable again after a stop.
    ASSERT_TRUE(transport.start());
    device.push("third");
    // The third datagram in total, though the first of this run.
    ASSERT_TRUE(receiver.waitForDatagrams(3));
    transport.stop();
}

TEST_F(AppTransportTest, FailedDeviceStartIsReportedAndStartsNoReader)
{
    // A positive result counts as a failure too, not just a negative one.
    device.startResult = 1;
    AppTransport transport("app", IDatagramSocketConnection::ptPooledPacket, &receiver, 0, 1, deviceControl);
    EXPECT_FALSE(transport.start());
    // Stopping succeeds but sends the device no stop, since it never started: the start remains
    // the only call.
    EXPECT_TRUE(transport.stop());
    EXPECT_EQ(receiver.eventList(), std::vector<std::string>{"connectFailed/0"});
    EXPECT_EQ(device.calls, std::vector<std::string>{"1:0:{}"});
}

TEST_F(AppTransportTest, StopWithoutStartLeavesTheDeviceAlone)
{
    {
        // The inner block makes the destructor run before the check, so neither the explicit stop
        // nor the destruction may touch the device.
        AppTransport transport("app", IDatagramSocketConnection::ptPooledPacket, &receiver, 0, 1, deviceControl);
        EXPECT_TRUE(transport.stop());
    }
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(AppTransportTest, OverstatedReceiveIsCutAtTheArea)
{
    device.claimExtra = 100000;
    AppTransport transport("app", IDatagramSocketConnection::ptPooledPacket, &receiver, 0, 1, deviceControl);
    ASSERT_TRUE(transport.start());
    device.push(std::string(5000, 'z'));
    ASSERT_TRUE(receiver.waitForDatagrams(1));
    transport.stop();
    // The device wrote at most 5000 bytes but claimed far more. The datagram's length is limited
    // to the receive area, so nothing beyond it is read.
    EXPECT_EQ(receiver.datagrams[0].size(), AppTransport::kReceiveAreaSize);
}

TEST_F(AppTransportTest, SendsAtOnceAndLeavesBuffersToTheirOwner)
{
    AppTransport transport("app", IDatagramSocketConnection::ptPooledPacket, &receiver, 0, 2, deviceControl);
    const unsigned char bytes[3] = {1, 2, 3};
    // Released after the send (ASan reports the packet otherwise), even while stopped.
    transport.enqueue(PooledPtr<IPooledPacket>(new BlobPacket(bytes, sizeof(bytes))));
    // No start and no wait are needed: enqueue() calls the device on the caller's own thread, so
    // the send is complete when it returns.
    ASSERT_EQ(device.sent.size(), 1u);
    EXPECT_EQ(device.sent[0], std::vector<unsigned char>(bytes, bytes + 3));
    EXPECT_EQ(device.calls.back(), "2:2:{}");

    // With sending disallowed the packet is dropped, not kept for later: the count stays at 1.
    transport.setAllowTx(false);
    transport.enqueue(PooledPtr<IPooledPacket>(new BlobPacket(bytes, sizeof(bytes))));
    EXPECT_EQ(device.sent.size(), 1u);

    // The transport takes no reference of a buffer, so it must not drop the caller's.
    BufferPool pool;
    ReferencePtr<ReferencedBuffer> buffer = pool.allocate(bytes, sizeof(bytes));
    // Sending is still disallowed, so this passes a buffer through the dropping path. The count of
    // 1 below is the caller's own reference.
    transport.enqueue(buffer.get());
    EXPECT_EQ(buffer->getRefCount(), 1);
    buffer.reset();
    EXPECT_TRUE(transport.isQueueEmpty());
}

// A device's calls run on the group's queue, which the watchdog guards: slow ones are named, one
// line a second.
TEST_F(AppTransportTest, SlowDeviceCallsOnTheCallersThreadAreWarnedOfOnceASecond)
{
    RecordingLogger logger;
    AppTransport transport("app", IDatagramSocketConnection::ptPooledPacket, &receiver, 0, 4, deviceControl);
    const unsigned char bytes[3] = {1, 2, 3};
    transport.enqueue(PooledPtr<IPooledPacket>(new BlobPacket(bytes, sizeof(bytes))));
    EXPECT_TRUE(logger.linesStartingWith("W/AppTrans").empty()) << "a quick send is not warned of";
    // Sleeping never ends early, so 50 ms above the limit makes each send count as slow.
    device.sendTakes = std::chrono::milliseconds(AppTransport::kSlowDeviceCallMs + 50);
    const auto begun = Clock::now();
    transport.enqueue(PooledPtr<IPooledPacket>(new BlobPacket(bytes, sizeof(bytes))));
    transport.enqueue(PooledPtr<IPooledPacket>(new BlobPacket(bytes, sizeof(bytes))));
    const auto lines = logger.linesStartingWith("W/AppTrans");
    // Both slow sends normally fall within one second and give one line. On a busy machine they
    // may take longer, and then a second line is correct, so the exact count is checked only if
    // less than a second has passed. The clock is read after the lines were collected, so the time
    // measured covers both sends.
    if (Clock::now() - begun < std::chrono::seconds(1))
    {
        ASSERT_EQ(lines.size(), 1u);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("network device 4 held the caller's thread"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" ms in ndSendDatagram"), std::string::npos) << lines[0];
}

TEST_F(AppTransportTest, PolledReceiveFillsThePacket)
{
    AppTransport transport("app", IDatagramSocketConnection::ptPooledPacket, &receiver, 0, 1, deviceControl);
    device.push("polled");
    BlobPacket packet;
    // Works without a start: the calling thread asks the device itself, waiting up to 100 ms. The
    // result is the byte count, 6 for "polled".
    EXPECT_EQ(transport.recv(&packet, 100), 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.getBuffer()), packet.getSize()), "polled");
    // Nothing is queued any more, so the wait runs out and gives 0, not an error.
    EXPECT_EQ(transport.recv(&packet, 10), 0);
}

TEST(NetworkDeviceRegistry, IdsGrowAndSkipThoseInUse)
{
    NetworkDeviceRegistry registry;
    EXPECT_EQ(registry.registerDevice(R"({"name":"a"})", deviceControl), 1);
    EXPECT_EQ(registry.registerDevice(R"({"name":"b"})", deviceControl), 2);
    EXPECT_EQ(registry.registerDevice(R"({"name":"c"})", deviceControl), 3);
    EXPECT_EQ(registry.unregisterDevice(2), 0);
    // Unregistering an id that was never given out reports 0 as well.
    EXPECT_EQ(registry.unregisterDevice(99), 0);
    // The descriptor's own deviceId of 77 is ignored. The new id is 4 although 2 has become free,
    // so a stale id does not quickly come to mean another device.
    EXPECT_EQ(registry.registerDevice(R"({"name":"d","deviceId":77})", deviceControl), 4);
    ConfigurationObjects::NetworkDeviceDescriptor descriptor;
    ASSERT_TRUE(registry.findDevice(4, &descriptor));
    EXPECT_EQ(descriptor.deviceId, 4);
    EXPECT_EQ(descriptor.name, "d");
    EXPECT_FALSE(registry.findDevice(2, &descriptor));
    // Ids 1, 3 and 4 remain.
    EXPECT_EQ(registry.size(), 3u);

    // Unreadable descriptors and devices that cannot be called are refused and take no id.
    EXPECT_EQ(registry.registerDevice("{not json", deviceControl), -2);
    EXPECT_EQ(registry.registerDevice(nullptr, deviceControl), -2);
    EXPECT_EQ(registry.registerDevice(R"({"name":"e"})", nullptr), -2);
    // The three refusals used up no number: 5 directly follows 4.
    EXPECT_EQ(registry.registerDevice(R"({"name":"e"})", deviceControl), 5);
}

TEST(NetworkDeviceRegistry, FactoryPicksTheTransportByDeviceName)
{
    // There is no fixture here, so the test sets and clears g_device itself. The device is
    // declared first and so outlives the registry and both connections.
    FakeDevice device;
    g_device = &device;
    NetworkDeviceRegistry registry;
    // Registered first so that the wanted device is not simply the first one: the id check below
    // then shows that the name decided.
    registry.registerDevice(R"({"name":"other"})", deviceControl);
    const int id = registry.registerDevice(R"({"name":"Radio"})", deviceControl);
    EXPECT_TRUE(registry.isRegisteredTransportId("rADIO"));
    EXPECT_FALSE(registry.isRegisteredTransportId(""));
    EXPECT_FALSE(registry.isRegisteredTransportId(nullptr));
    Receiver receiver;

    // An empty transport id selects a UDP connection even though devices are registered.
    DatagramConnectionPtr udp =
        registry.createConnection("", "g", IDatagramSocketConnection::ptPooledPacket, &receiver, 0);
    EXPECT_NE(dynamic_cast<UdpSocketConnection*>(udp.get()), nullptr);
    EXPECT_EQ(udp->getDescriptor(), ":-1/:-1");
    EXPECT_FALSE(udp->isTxAddress(""));

    DatagramConnectionPtr app =
        registry.createConnection("RADIO", "g", IDatagramSocketConnection::ptPooledPacket, &receiver, 0);
    // Must hold before the next line, whose static_cast checks nothing.
    ASSERT_NE(dynamic_cast<AppTransport*>(app.get()), nullptr);
    EXPECT_EQ(static_cast<AppTransport*>(app.get())->getDeviceId(), id);
    ASSERT_TRUE(app->start());
    app.reset(); // stops before it deletes
    EXPECT_EQ(device.calls, (std::vector<std::string>{std::to_string(id) + ":0:{}", std::to_string(id) + ":1:{}"}));

    // A device nobody registered gives no transport: the group reports its join as failed.
    EXPECT_EQ(registry.createConnection("blackbox", "g", IDatagramSocketConnection::ptPooledPacket, &receiver, 0),
              nullptr);
    g_device = nullptr;
}
