/*
 * Runs two discovery managers side by side in a private network and checks that the groups one
 * advertises reach the other as events and lapse once the advertiser stops. Each Node bundles a
 * manager with the queue, packet allocator and listener it works with. Adverts leave node a during
 * performHousekeeping, cross `lo` as multicast and surface as listener events on node b's queue,
 * which is why the test waits for them through queue.run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "shared/ExecutorTestSupport.h"
#include "shared/LogLines.h"
#include "shared/PrivateNetwork.h"
#include "shared/RecordingLogger.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/DiscoveryTestSupport.h"
#include "shared/net/BlobPacket.h"

using ConfigurationObjects::DiscoveryConfiguration;

namespace
{
    class PacketAllocator : public IPooledPacket::IAllocator
    {
    public:
        PooledPtr<IPooledPacket> allocatePooledPacket(IPooledPacket::PooledPacketType_t) override
        {
            return PooledPtr<IPooledPacket>(new BlobPacket());
        }
    };

    // A node's discovery on `lo`: SAP on, adverts due every millisecond.
    struct Node
    {
        // The manager already exists when this body runs, made by its member initialiser. Starting
        // is left to the test, which can then report why a start failed.
        explicit Node(const char* nodeId) : queue("engineMainQ")
        {
            DiscoveryConfiguration configuration;
            configuration.sap.enabled = true;
            configuration.sap.interfaceName = "lo";
            configuration.sap.address.address = "224.2.127.254";
            configuration.sap.address.port = 9875;
            configuration.sap.ageTimeoutMs = 300;
            configuration.sap.advertising.enabled = true;
            // An interval is drawn from half its value up to but not including it, so 2 leaves 1
            // as the one possible result.
            configuration.sap.advertising.intervalMs = 2;
            manager->setTaskExecutor(&queue.executor());
            manager->setPooledPacketAllocator(&allocator);
            manager->setDiscoveryListener(&listener);
            manager->setAdvertisedNodeId(nodeId);
            manager->configure(&configuration);
        }
        ~Node()
        {
            manager->stop();
            manager->setDiscoveryListener(nullptr);
            // Waits until the tasks already posted have run, so that none of them still needs the
            // listener or the allocator when these are destroyed. Members go in reverse order: the
            // manager first, the queue last.
            queue.run([] {});
        }

        TestQueue queue;
        PacketAllocator allocator;
        DiscoveryTest::RecordingListener listener;
        ReferencePtr<DiscoveryManager> manager = makeReferenced<DiscoveryManager>();
    };

    std::string check(bool condition, const char* what) { return condition ? "" : what; }
}

TEST(DiscoveryManagerNetworkTest, TwoNodesSeeEachOthersGroupsInOneDatagramAndForgetThem)
{
    // The body reports through its string: empty means success, and other text names the step that
    // failed.
    const std::string outcome = runInPrivateNetwork("", []() -> std::string {
        RecordingLogger logger;
        logger.setMaxLevel(ILogger::debug);
        Node a("{node-a}");
        Node b("{node-b}");
        if (!a.manager->start() || !b.manager->start())
        {
            std::string why = "start failed:";
            for (const auto& line : findLines(logger, "E/"))
                why += " " + line;
            return why;
        }
        // Joins take a moment on the reader threads.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        a.manager->advertiseGroup("g1", ConfigurationObjects::Group::gtAudio, "239.1.2.3", 5000, "239.1.2.3", 5000);
        a.manager->advertiseGroup("g2", ConfigurationObjects::Group::gtPresence, "239.1.2.4", 5002, "239.1.2.5", 5002);
        // Five milliseconds is past the 1 ms interval of both groups, so one housekeeping pass
        // finds both due and can put them into one datagram.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        a.queue.run([&] { a.manager->performHousekeeping(); });
        const bool both = eventually([&] { return b.queue.run([&] { return b.listener.events.size() == 2; }); });
        if (!both)
            return "node b did not discover both groups";
        if (b.listener.events != std::vector<std::string>{"groupDiscovered G1", "groupDiscovered G2"})
            return "unexpected events at b";
        // Both nodes log into this logger, but b advertises nothing, so the count is a's alone.
        // The line is a debug one, hence the raised level above.
        if (findLines(logger, "D/DiscoveryManager", "sending sap/sdp advert").size() != 1)
            return "the two groups did not go out in one datagram";
        if (!a.queue.run([&] { return a.listener.events.empty(); }))
            return "a node heard its own announcement";

        // A leaves: its groups age out at b.
        a.manager->stop();
        // Longer than the 300 ms age timeout, counted from the last advert b heard.
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        b.queue.run([&] { b.manager->performHousekeeping(); });
        // The discovery events were read above but not taken, so they still stand in front of the
        // two departures.
        const auto events = b.queue.run([&] { return b.listener.takeEvents(); });
        return check(events == std::vector<std::string>{"groupDiscovered G1", "groupDiscovered G2",
                                                        "groupUndiscovered G1", "groupUndiscovered G2"},
                     "groups did not expire at b");
    });
    EXPECT_EQ("", outcome);
}
