// Engines on one multicast network (a private namespace on lo): groups join, blobs travel
// both ways, presence groups discover and lose each other, stray empty datagrams change nothing,
// and what travels is counted and, on request, wasLogged; a bridge passes blobs between groups.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "configuration/records/BlobInfo.h"
#include "shared/PrivateNetwork.h"
#include "shared/RecordingLogger.h"
#include "shared/memory/BufferPool.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/GroupTestSupport.h"
#include "tavric/group/GroupBlob.h"
#include "tavric/group/GroupEncryption.h"
#include "tavric/group/GroupNetworkNodes.h"
#include "tavric/group/NetworkPacketLog.h"
#include "tavric/rtp/RtpPacket.h"

namespace
{
    using GroupNetworkNodes::freeUdpPort;
    using GroupNetworkNodes::groupJson;
    using GroupNetworkNodes::kNodeA;
    using GroupNetworkNodes::kNodeB;
    using GroupNetworkNodes::Node;

    const char* const kNetworkPassword = "8E47538DF6BF98CD5324DACE9547CCD4F9D24BDB94EC454B107AE55F7AA5E923";

    // The RTP payload type is filled in for each blob because an audio group refuses one without
    // it, while a presence group has no RTP header to put it in. That lets the same helper serve
    // both types. An empty target addresses every node.
    void sendBlob(Engine& engine, const std::string& text, const char* target, const char* groupId = "{g-1}")
    {
        ConfigurationObjects::BlobInfo info;
        info.size = text.size();
        info.payloadType = 2;
        info.target = target;
        info.rtpHeader.pt = 66;
        engine.sendGroupBlob(groupId, Engine::Payload(text.begin(), text.end()), info.serialize().c_str());
    }

    // "" when both nodes join and each receives the other's blob, with the source it claims.
    std::string exchange(int type, const char* password)
    {
        // Declared ahead of the nodes, so it is destroyed after them and still takes what the
        // engines log while they stop.
        RecordingLogger logger(getenv("GROUP_NETWORK_TEST_ECHO_LOG") != nullptr);
        const int port = freeUdpPort();
        Node a(kNodeA);
        Node b(kNodeB);
        for (Node* node : {&a, &b})
        {
            node->engine.createGroup(groupJson(type, password, port).c_str());
            node->engine.joinGroup("{g-1}");
            // Multicast is not repeated for latecomers, so both nodes must be connected before the
            // first blob goes out.
            if (!node->events.waitFor("onGroupConnected", "{g-1}"))
                return "not connected";
        }
        GroupEvent received;
        sendBlob(a.engine, "{\"hello\":1}", "");
        if (!b.events.waitFor([](const GroupEvent& e) { return e.name == "onGroupBlobReceived"; }, &received))
            return "b received no blob";
        ConfigurationObjects::BlobInfo info;
        info.deserialize(received.text.c_str());
        if (received.bytes != "{\"hello\":1}" || info.source != kNodeA || info.payloadType != 2)
            return "b received " + received.text + " " + received.bytes;
        // Only audio groups carry an RTP header, so the payload type 66 from sendBlob can come
        // back on type 1 alone.
        if (type == 1 && info.rtpHeader.pt != 66)
            return "audio blob without its RTP header: " + received.text;
        // Addressed to A only: B's reply reaches A, and a blob for a third node reaches nobody.
        sendBlob(b.engine, "{\"other\":3}", "{0c0c0c0c-0000-4000-8000-00000000000c}");
        // Sent after the blob for the third node. Had A taken that one, it would have been raised
        // first, and the checks of the bytes and of the count of 1 below would both notice it.
        sendBlob(b.engine, "{\"reply\":2}", kNodeA);
        if (!a.events.waitFor([](const GroupEvent& e) { return e.name == "onGroupBlobReceived"; }, &received))
            return "a received no blob";
        if (received.bytes != "{\"reply\":2}" || a.events.count("onGroupBlobReceived") != 1)
            return "a received " + received.bytes;
        return "";
    }
}

TEST(GroupNetworkTest, BlobsTravelOnPresenceAndAudioGroupsInTheClearAndEncrypted)
{
    struct Case
    {
        int type;
        const char* password;
    };
    // Two group types, each clear and encrypted, as the two datagram forms pass through encryption
    // separately.
    for (const Case& c : {Case{2, ""}, Case{2, kNetworkPassword}, Case{1, ""}, Case{1, kNetworkPassword}})
    {
        SCOPED_TRACE(std::to_string(c.type) + (*c.password != '\0' ? " encrypted" : " clear"));
        // The body returns an empty string for success and otherwise what went wrong, which is the
        // form that the bodies in these tests share.
        RUN_IN_PRIVATE_NETWORK("", [c] { return exchange(c.type, c.password); });
    }
}

namespace
{
    const char* const kNodeC = "{0c0c0c0c-0000-4000-8000-00000000000c}";

    // The blobs a node raised on one group, in order.
    std::vector<std::string> blobsOn(Node& node, const std::string& id)
    {
        std::vector<std::string> blobs;
        for (const GroupEvent& e : node.events.all())
        {
            if (e.name == "onGroupBlobReceived" && e.id == id)
                blobs.push_back(e.bytes);
        }
        return blobs;
    }

    // "" when B's bridge between G1 (encrypted) and G2 (clear) passes A's blob on G1 to C on G2,
    // and C's on G2 to A on G1, each once, and nothing goes round again.
    std::string bridgePassesBlobsOn()
    {
        RecordingLogger logger(getenv("GROUP_NETWORK_TEST_ECHO_LOG") != nullptr);
        // Both groups use the same multicast address, and the port keeps them apart. Only B joins
        // both, so a blob can get from A to C through the bridge alone.
        const int p1 = freeUdpPort();
        const int p2 = freeUdpPort();
        Node a(kNodeA);
        Node b(kNodeB);
        Node c(kNodeC);
        auto join = [](Node& node, const char* id, const char* password, int port) {
            node.engine.createGroup(groupJson(1, password, port, id).c_str());
            node.engine.joinGroup(id);
            return node.events.waitFor("onGroupConnected", id);
        };
        if (!join(a, "{g-1}", kNetworkPassword, p1) || !join(b, "{g-1}", kNetworkPassword, p1) ||
            !join(b, "{g-2}", "", p2) || !join(c, "{g-2}", "", p2))
            return "not connected";
        b.engine.createBridge(R"({"id":"b","groups":["{g-1}","{g-2}"]})");
        // Placed between the bridge request and the first blob, since B must already have its
        // bridge when that blob arrives.
        EngineTestAccess::flush(b.engine);
        GroupEvent received;
        auto blob = [](const GroupEvent& e) { return e.name == "onGroupBlobReceived"; };
        sendBlob(a.engine, "from a", "", "{g-1}");
        if (!c.events.waitFor(blob, &received))
            return "C received no blob";
        ConfigurationObjects::BlobInfo info;
        info.deserialize(received.text.c_str());
        // The source must still be A: the bridge passes a blob on under its sender's id, not under
        // B's. The event also carries the id of the group it arrived on, here G2.
        if (received.id != "{g-2}" || received.bytes != "from a" || info.source != kNodeA)
            return "C received " + received.text + " " + received.bytes;
        sendBlob(c.engine, "from c", "", "{g-2}");
        if (!a.events.waitFor(blob, &received))
            return "A received no blob";
        // Time for a copy that came back to go round again.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::vector<std::string> one{"from a"};
        const std::vector<std::string> other{"from c"};
        // Comparing whole lists checks content and number together: a second copy at C would make
        // its list "from a" twice, and A hearing its own blob again would put "from a" into A's
        // list.
        if (blobsOn(a, "{g-1}") != other || blobsOn(c, "{g-2}") != one)
            return "A and C received " + std::to_string(a.events.count("onGroupBlobReceived")) + " and " +
                   std::to_string(c.events.count("onGroupBlobReceived")) + " blobs";
        // B raises each blob on the group it came in on, and not a second time on the group it
        // passes it to.
        if (blobsOn(b, "{g-1}") != one || blobsOn(b, "{g-2}") != other)
            return "B raised " + std::to_string(b.events.count("onGroupBlobReceived")) + " blobs";
        return "";
    }
}

TEST(GroupNetworkTest, ABridgePassesBlobsOnOnceEachWay)
{
    RUN_IN_PRIVATE_NETWORK("", [] { return bridgePassesBlobsOn(); });
}

TEST(GroupNetworkTest, PresenceGroupsDiscoverEachOtherAndSeeTheDeparture)
{
    RUN_IN_PRIVATE_NETWORK("", [] {
        RecordingLogger logger(getenv("GROUP_NETWORK_TEST_ECHO_LOG") != nullptr);
        const int port = freeUdpPort();
        Node a(kNodeA);
        Node b(kNodeB);
        for (Node* node : {&a, &b})
        {
            node->engine.createGroup(groupJson(2, kNetworkPassword, port).c_str());
            node->engine.joinGroup("{g-1}");
        }
        GroupEvent seen;
        // Makes a predicate for one node id. A node also reports itself, marked self true, so such
        // events are left out; otherwise a node could satisfy the wait without having heard
        // anyone.
        auto remote = [](const char* node) {
            return [node](const GroupEvent& e) {
                return e.name == "onGroupNodeDiscovered" && e.text.find(node) != std::string::npos &&
                       e.text.find("\"self\":true") == std::string::npos;
            };
        };
        if (!a.events.waitFor(remote(kNodeB)) || !b.events.waitFor(remote(kNodeA)))
            return std::string("nodes did not discover each other");
        // The other half of what remote leaves out: A must find its own id in an event that is
        // marked as self.
        if (!a.events.waitFor(
                [](const GroupEvent& e) {
                    return e.name == "onGroupNodeDiscovered" && e.text.find(kNodeA) != std::string::npos &&
                           e.text.find("\"self\":true") != std::string::npos;
                },
                &seen))
            return std::string("own node not reported with self true");
        a.engine.leaveGroup("{g-1}");
        if (!b.events.waitFor([](const GroupEvent& e) {
                return e.name == "onGroupNodeUndiscovered" && e.text.find(kNodeA) != std::string::npos;
            }))
            return std::string("departure not seen");
        return std::string();
    });
}

namespace
{
    // Which groups have discovered one remote node. A node in a hundred presence groups reports
    // kilobytes of descriptors many times over, so the node events keep nothing else.
    class DiscoveryRecorder : public GroupEventRecorder
    {
    public:
        // The node to watch for is the remote one, so the recorder given to A is built with B's id
        // and the other way round.
        explicit DiscoveryRecorder(std::string node) : _node(std::move(node)) {}
        void onGroupNodeDiscovered(const char* id, const char* text, const char*) override
        {
            const std::string json = text;
            // Runs for each discovery the engine reports. Events about other nodes and about the
            // own node are dropped before the lock is taken, and the base class is not called, so
            // a wait on the ordinary event list would not see discoveries from this recorder.
            if (json.find(_node) == std::string::npos || json.find("\"self\":true") != std::string::npos)
                return;
            std::lock_guard<std::mutex> guard(_discoveredLock);
            // A set, so a group that reports the node twice still counts once.
            _groups.insert(id);
            _discovered.notify_all();
        }
        // Overridden to do nothing, which keeps the repeated descriptors out of the base class's
        // record.
        void onGroupNodeRediscovered(const char*, const char*, const char*) override {}
        // Returns the number reached, also when the time runs out, so the caller can report how
        // far discovery got instead of a bare failure.
        size_t waitForGroups(size_t count, std::chrono::seconds limit)
        {
            std::unique_lock<std::mutex> guard(_discoveredLock);
            _discovered.wait_for(guard, limit, [&] { return _groups.size() >= count; });
            return _groups.size();
        }

    private:
        const std::string _node;
        std::mutex _discoveredLock;
        std::condition_variable _discovered;
        std::set<std::string> _groups;
    };

    // "" when two nodes in the same hundred presence groups see each other on every one: each
    // descriptor carries an item per group, far more than one datagram holds.
    std::string aHundredPresenceGroupsEachSeeTheOtherNode()
    {
        RecordingLogger logger(getenv("GROUP_NETWORK_TEST_ECHO_LOG") != nullptr);
        // At the service's level: the debug lines of a hundred groups' traffic would be most of
        // the work.
        logger.setMaxLevel(ILogger::info);
        constexpr size_t kGroups = 100;
        std::set<int> ports;
        // freeUdpPort may return a port it gave before, and the set drops the repeats. The bound
        // of 1000 tries ends the loop when too few different ports turn up.
        for (int tries = 0; ports.size() < kGroups && tries < 1000; ++tries)
            ports.insert(freeUdpPort());
        if (ports.size() < kGroups)
            return std::string("no free ports");
        // The engines call the recorders until they are stopped, so the recorders are declared
        // first and outlive the nodes.
        DiscoveryRecorder seenByA(kNodeB);
        DiscoveryRecorder seenByB(kNodeA);
        Node a(kNodeA, &seenByA);
        Node b(kNodeB, &seenByB);
        size_t index = 0;
        for (int port : ports)
        {
            const std::string id = "{p-" + std::to_string(index++) + "}";
            for (Node* node : {&a, &b})
            {
                // Each id, from {p-0} to {p-99}, has a port of its own that the two nodes share.
                // No connection is awaited here; the long waits below cover joining as well as
                // discovery.
                node->engine.createGroup(groupJson(2, kNetworkPassword, port, id.c_str()).c_str());
                node->engine.joinGroup(id.c_str());
            }
        }
        const size_t byB = seenByB.waitForGroups(kGroups, std::chrono::seconds(90));
        // Starts only when the first wait is over, so A's side has had that time as well, and the
        // shorter limit is for what is then still open. Together the two waits last at most 120
        // seconds.
        const size_t byA = seenByA.waitForGroups(kGroups, std::chrono::seconds(30));
        if (byB != kGroups || byA != kGroups)
            return "B sees A on " + std::to_string(byB) + " groups and A sees B on " + std::to_string(byA);
        // Counts all error lines of the groups, so any error fails the test even when discovery is
        // complete on both sides.
        const size_t oversized = logger.linesStartingWith("E/Group: ").size();
        return oversized == 0 ? std::string() : std::to_string(oversized) + " error lines";
    }
}

TEST(GroupNetworkTest, ANodeInAHundredPresenceGroupsIsSeenOnEveryOne)
{
    RUN_IN_PRIVATE_NETWORK("", aHundredPresenceGroupsEachSeeTheOtherNode);
}

namespace
{
    // Sends one datagram to the test group as another implementation would.
    void sendDatagram(int port, const std::string& bytes)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "239.42.0.7", &group.sin_addr);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
        close(fd);
    }

    // Makes what a node with the same password would send: the IV followed by the encrypted
    // blocks. The size is passed to the string explicitly because encrypted bytes may contain
    // zeros.
    std::string encrypted(const std::string& clear)
    {
        GroupEncryption encryption;
        encryption.setup(kNetworkPassword, false, nullptr, nullptr);
        SmartBuffer<unsigned char> wire;
        const size_t size = encryption.encrypt(reinterpret_cast<const uint8_t*>(clear.data()), clear.size(), &wire);
        return std::string(reinterpret_cast<const char*>(wire.data), size);
    }
}

TEST(GroupNetworkTest, ForeignNodesAreTrackedAndExpireAndBadDatagramsAreCounted)
{
    auto body = []() -> std::string {
        const int port = freeUdpPort();
        Node a(kNodeA);
        a.engine.createGroup(groupJson(2, kNetworkPassword, port).c_str());
        a.engine.joinGroup("{g-1}");
        if (!a.events.waitFor("onGroupConnected", "{g-1}"))
            return std::string("not connected");
        // A clear ranger is dropped before decryption; other clear bytes fail to decrypt.
        sendDatagram(port, "275RR");
        sendDatagram(port, "not encrypted");
        const uint32_t ts = static_cast<uint32_t>(time(nullptr));
        const char* nodeC = "{0c0c0c0c-0000-4000-8000-00000000000c}";
        // The next update is one second after the time stamp, so with ts 1000 it would be 1001.
        // This short promise is what lets the node expire within the test, as nothing announces it
        // again.
        std::string descriptor = std::string(R"({"identity":{"nodeId":")") + nodeC + R"("},"nextUpdate":)" +
                                 std::to_string(ts + 1) + R"(,"ts":)" + std::to_string(ts) + "}";
        // Pushed into the string itself, so the terminating zero counts in its size and is
        // encrypted along with the text.
        descriptor.push_back('\0');
        sendDatagram(port, encrypted(descriptor));
        // Makes a predicate for one event name about node C. The inner function copies the two
        // pointers, which refer to string literals and so stay good after the outer call has
        // returned.
        auto about = [nodeC](const char* name) {
            return [nodeC, name](const GroupEvent& e) {
                return e.name == name && e.text.find(nodeC) != std::string::npos;
            };
        };
        if (!a.events.waitFor(about("onGroupNodeDiscovered")))
            return std::string("foreign node not discovered");
        // A one-second window: forgotten 1.5 s later, at the next housekeeping pass.
        if (!a.events.waitFor(about("onGroupNodeUndiscovered")))
            return std::string("foreign node never expired");
        // Drops the discovery events, so that what is looked up next can only be the report asked
        // for below.
        a.events.clear();
        a.engine.requestGroupHealthReport("{g-1}");
        GroupEvent report;
        if (!a.events.find("onGroupHealthReport", "{g-1}", &report))
            return std::string("no health report");
        const nlohmann::json health = nlohmann::json::parse(report.text)["groupHealthReport"];
        // Three datagrams went in and just one counts: the ranger is dropped before decryption and
        // the descriptor decrypts, which leaves the second clear text. Both clear ones were sent
        // ahead of the descriptor, and the report is asked for only after the node has come and
        // gone, so they have had time to be counted.
        if (health["decryptionErrors"] != 1)
            return "health report " + report.text;
        return std::string();
    };
    RUN_IN_PRIVATE_NETWORK("", body);
}

TEST(GroupNetworkTest, LeavingAConnectedGroupReportsOneDisconnection)
{
    RUN_IN_PRIVATE_NETWORK("", [] {
        Node a(kNodeA);
        a.engine.createGroup(groupJson(1, "", freeUdpPort()).c_str());
        a.engine.joinGroup("{g-1}");
        if (!a.events.waitFor("onGroupConnected", "{g-1}"))
            return std::string("not connected");
        a.engine.leaveGroup("{g-1}");
        if (!a.events.waitFor("onGroupLeft", "{g-1}"))
            return std::string("not left");
        // The stopped connection reports its own end too; that must not reach the application.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The pause lets a late report arrive and the flush lets the engine work through it, so
        // that the count below would include a second disconnection.
        EngineTestAccess::flush(a.engine);
        const size_t disconnections = a.events.count("onGroupDisconnected");
        return disconnections == 1 ? std::string() : std::to_string(disconnections) + " disconnections";
    });
}

TEST(GroupNetworkTest, EmptyDatagramsAreDroppedAndTheGroupKeepsListening)
{
    // The empty datagram is tried both with and without decryption in its path.
    for (const char* password : {"", kNetworkPassword})
    {
        SCOPED_TRACE(*password != '\0' ? "encrypted" : "clear");
        RUN_IN_PRIVATE_NETWORK("", [password] {
            const int port = freeUdpPort();
            Node a(kNodeA);
            Node b(kNodeB);
            for (Node* node : {&a, &b})
            {
                node->engine.createGroup(groupJson(2, password, port).c_str());
                node->engine.joinGroup("{g-1}");
                if (!node->events.waitFor("onGroupConnected", "{g-1}"))
                    return std::string("not connected");
            }
            // Anyone who can reach the port can send an empty datagram; the blob right behind it
            // must still be heard.
            for (int round = 0; round < 3; ++round)
            {
                // Each round has its own text, so the blob of an earlier round cannot satisfy the
                // wait of a later one.
                const std::string text = "{\"round\":" + std::to_string(round) + "}";
                // The order matters: a receiver that stopped or reconnected on the empty datagram
                // would miss the blob that comes directly after it.
                sendDatagram(port, "");
                sendBlob(b.engine, text, "");
                if (!a.events.waitFor(
                        [&text](const GroupEvent& e) { return e.name == "onGroupBlobReceived" && e.bytes == text; }))
                    return "blob of round " + std::to_string(round) + " lost";
            }
            // Nobody leaves in this test, so any disconnection would come from the empty
            // datagrams.
            const size_t disconnections = a.events.count("onGroupDisconnected");
            return disconnections == 0 ? std::string() : std::to_string(disconnections) + " disconnections";
        });
    }
}

namespace
{
    // An RTP datagram with a talker extension: emergency start at priority 5, alias and node id.
    std::vector<uint8_t> talkerDatagram()
    {
        unsigned char extension[RtpUtils::kTalkerExtensionBufferSize] = {};
        const _TavricAlias_t alias = RtpUtils::makeAlias("ann", false, 0);
        // These are the bytes of kNodeA, which the log must show as
        // 0A0A0A0A00004000800000000000000A.
        const _TavricNodeId_t node = {{0x0A, 0x0A, 0x0A, 0x0A, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x0A}};
        const size_t size =
            RtpUtils::buildTavricHeader(RtpUtils::tfEmergency | RtpUtils::tfStart, 5,
                                        RtpUtils::xfAlias | RtpUtils::xfNodeId, extension, &alias, &node, 0, 0);
        const unsigned char payload[4] = {1, 2, 3, 4};
        RtpPacket packet;
        // The skeleton comes first, as it is given the sizes and the payload; buildHeader then
        // fills in the RTP fields and the extension. Both get the size that buildTavricHeader
        // returned, not the size of the array, which is larger than or equal to what is used.
        packet.buildSkeleton(size, payload, sizeof(payload));
        packet.buildHeader(96, true, 1234, 7, 99, extension, size, RtpUtils::kTalkerExtensionProfile);
        return std::vector<uint8_t>(packet.getBuffer(), packet.getBuffer() + packet.getSize());
    }

    nlohmann::json statsOf(Node& node)
    {
        // Clears the node's whole record so that an older report cannot be taken for the new one.
        // Anything a test still needs from earlier events must be read before this is called.
        node.events.clear();
        node.engine.requestGroupStatsReport("{g-1}");
        GroupEvent report;
        if (!node.events.find("onGroupStatsReport", "{g-1}", &report))
            return nullptr;
        return nlohmann::json::parse(report.text)["groupStats"];
    }

    bool wasLogged(RecordingLogger& logger, const std::string& text)
    {
        for (const std::string& line : logger.lines())
        {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // "" when both nodes count exactly what one sent the other and log it while all traffic is.
    std::string countAndLogTraffic()
    {
        RecordingLogger logger(getenv("GROUP_NETWORK_TEST_ECHO_LOG") != nullptr);
        // Switched on before the engines exist, so both directions of all the traffic below are
        // logged.
        g_logAllTraffic = true;
        const int port = freeUdpPort();
        Node a(kNodeA);
        Node b(kNodeB);
        // Raw groups send nothing of their own, so the counts are exactly the test's datagrams.
        for (Node* node : {&a, &b})
        {
            node->engine.createGroup(groupJson(3, "", port).c_str());
            node->engine.joinGroup("{g-1}");
            if (!node->events.waitFor("onGroupConnected", "{g-1}"))
                return std::string("not connected");
        }
        const std::vector<uint8_t> rtp = talkerDatagram();
        a.engine.sendGroupRaw("{g-1}", rtp, "{}");
        a.engine.sendGroupRaw("{g-1}", Engine::Payload{'h', 'e', 'l', 'l', 'o'}, "{}");
        // Waits for the datagram that was sent last, so both have been received by the time the
        // counters are read.
        if (!b.events.waitFor([](const GroupEvent& e) { return e.name == "onGroupRawReceived" && e.bytes == "hello"; }))
            return std::string("raw datagrams not received");
        const nlohmann::json sent = statsOf(a);
        const nlohmann::json received = statsOf(b);
        g_logAllTraffic = false;
        // Bytes are counted as the datagram's content, without IP or UDP headers: the whole RTP
        // packet plus the 5 letters of hello.
        const nlohmann::json two = {{"packets", 2}, {"bytes", rtp.size() + 5}, {"errors", 0}};
        const nlohmann::json none = {{"packets", 0}, {"bytes", 0}, {"errors", 0}};
        // Compares the whole object, so an unexpected extra field fails the test as much as a
        // wrong count does.
        if (sent != nlohmann::json{{"id", "{g-1}"}, {"rxTraffic", none}, {"txTraffic", two}})
            return "sender's stats " + sent.dump();
        if (received != nlohmann::json{{"id", "{g-1}"}, {"rxTraffic", two}, {"txTraffic", none}})
            return "receiver's stats " + received.dump();
        // The values are those that talkerDatagram gave to buildHeader, and the payload of 4
        // leaves out the header and its extension.
        const std::string rtpLine =
            " size=" + std::to_string(rtp.size()) + " ssrc=1234 seq=7 ts=99 pt=96 marker=1 payload=4 hdrExt";
        // Emergency and start together give 0x0041, and alias with node id gives 0x03. The text
        // stops after ann, so what follows the alias on the line is not compared.
        const std::string talkerLine = " tavricHdrExt flags=0x0041 [emergency start ] priority=5 xtnFlags=0x03 "
                                       "[alias nodeId ] alias='ann";
        const std::string nodeLine = "nodeId=0A0A0A0A00004000800000000000000A subTag=0x0000 txId=0x00000000 aliasSpc=";
        // Both engines write to the one logger, so the TX line of the sender and the RX line of
        // the receiver are found in the same list.
        for (const std::string direction : {"{g-1} TX", "{g-1} RX"})
        {
            for (const std::string& text : {rtpLine, talkerLine, std::string(" size=5 (non-RTP/blob)")})
            {
                if (!wasLogged(logger, direction + text))
                    return "no line with '" + direction + text + "'";
            }
        }
        return wasLogged(logger, nodeLine) ? std::string() : "no line with '" + nodeLine + "'";
    }
}

TEST(GroupNetworkTest, TrafficIsCountedForTheStatsReportAndLoggedWhileAllTrafficIs)
{
    RUN_IN_PRIVATE_NETWORK("", countAndLogTraffic);
}

namespace
{
    // "" when a descriptor too large for one datagram, refused at every announcement, is reported
    // once for each content it takes, not once per attempt.
    std::string oversizedDescriptorIsReportedOncePerContent()
    {
        RecordingLogger logger(getenv("GROUP_NETWORK_TEST_ECHO_LOG") != nullptr);
        Node a(kNodeA);
        a.engine.createGroup(groupJson(2, kNetworkPassword, freeUdpPort()).c_str());
        a.engine.joinGroup("{g-1}");
        if (!a.events.waitFor("onGroupConnected", "{g-1}"))
            return "not connected";
        // Five updates with only two contents. The first a is reported and the next two are not;
        // the first b is a new content and is reported, the second is not. That makes the 2
        // expected below.
        for (char fill : std::string("aaabb"))
        {
            // The comment alone, at 5000 characters, is past the 4096 bytes that receivers take,
            // so neither content can ever be sent.
            const nlohmann::json descriptor = {{"comment", std::string(5000, fill)}};
            a.engine.updatePresenceDescriptor("{g-1}", descriptor.dump().c_str(), true);
        }
        // Announcements of their own, every second or two, refused as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EngineTestAccess::flush(a.engine);
        size_t reported = 0;
        for (const std::string& line : logger.linesStartingWith("E/Group: "))
        {
            // Picks out the one message by its wording, so other errors of the group do not
            // disturb the count.
            if (line.find("exceeds the 4096 bytes receivers take") != std::string::npos)
                ++reported;
        }
        return reported == 2 ? std::string() : std::to_string(reported) + " lines for two contents";
    }
}

TEST(GroupNetworkTest, OversizedPresenceDescriptorIsReportedOncePerChange)
{
    RUN_IN_PRIVATE_NETWORK("", oversizedDescriptorIsReportedOncePerContent);
}

// A relay hands a group a datagram of no bytes for a stream frame holding only the stream id, at
// whatever rate it likes: the warning comes once a second, with the count of those held back.
TEST(GroupNetworkTest, EmptyDatagramsWarnOnceASecond)
{
    // Needs no private network, since the group is handed its datagrams directly and none travels
    // over a socket.
    RecordingLogger logger(getenv("GROUP_NETWORK_TEST_ECHO_LOG") != nullptr);
    Node a(kNodeA);
    Group* group = EngineTestAccess::addGroup(a.engine, "{g-1}", ConfigurationObjects::Group::gtPresence);
    BufferPool pool;
    // Gives allocate a valid address to go with the length of zero.
    const unsigned char none = 0;
    const auto began = std::chrono::steady_clock::now();
    constexpr int kDatagrams = 2000;
    for (int n = 0; n < kDatagrams; ++n)
    {
        ReferencePtr<ReferencedBuffer> empty = pool.allocate(&none, 0);
        ASSERT_NE(empty, nullptr);
        ASSERT_EQ(empty->payload.length, 0u);
        // The buffer's reference moves into the group, so each round needs a newly allocated one.
        group->onPacketReceived(0, std::move(empty));
    }
    // Rounds down to whole seconds, which the upper limit below has to allow for.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    size_t lines = 0;
    for (const std::string& line : logger.linesStartingWith("W/Group: "))
    {
        if (line.find("no data in inbound packet") != std::string::npos)
            ++lines;
    }
    EXPECT_GE(lines, 1u);
    // One line may come at the start and one more in the part of a second that rounding cut off. A
    // loop of 2.9 seconds counts as 2, could warn at 0, 1 and 2 seconds, and so stays within the
    // limit of 4; one that ends within the first second may give 2 at most, far below the 2000
    // datagrams.
    EXPECT_LE(lines, size_t(seconds.count()) + 2) << "for " << kDatagrams << " empty datagrams";
}

namespace
{
    // G.711 talker audio with the talker extension: alias "ann", node A, the given flags.
    std::string talkerPayload(uint16_t sequence, uint16_t flags)
    {
        unsigned char extension[RtpUtils::kTalkerExtensionBufferSize] = {};
        const _TavricAlias_t alias = RtpUtils::makeAlias("ann", false, 0);
        const _TavricNodeId_t node = {{0x0A, 0x0A, 0x0A, 0x0A, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x0A}};
        const size_t size = RtpUtils::buildTavricHeader(
            flags, 4, RtpUtils::xfAlias | RtpUtils::xfNodeId | RtpUtils::xfTxId, extension, &alias, &node, 0, 7);
        // 160 samples of G.711 are 20 ms at 8 kHz, and 0xFF is silence in mu-law, which is RTP
        // payload type 0 in the header below.
        const std::string payload(160, '\xFF');
        RtpPacket packet;
        packet.buildSkeleton(size, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
        // Only the first packet has the marker, and the timestamp grows by the 160 samples of each
        // packet: sequence 1 gives 160 and sequence 5 gives 800.
        packet.buildHeader(0, sequence == 1, 4321, sequence, sequence * 160u, extension, size,
                           RtpUtils::kTalkerExtensionProfile);
        return std::string(reinterpret_cast<const char*>(packet.getBuffer()), packet.getSize());
    }

    // "" when a talker's audio raises rx started, the talker list with its alias and node id,
    // and, once it ended and fell silent, an empty list and rx ended.
    std::string talkerIsTrackedFromStartToEnd()
    {
        const int port = freeUdpPort();
        Node a(kNodeA);
        nlohmann::json group = nlohmann::json::parse(groupJson(1, "", port));
        // groupJson tells groups to ignore audio, so this must be turned back for a talker to be
        // noticed at all.
        group["ignoreAudioTraffic"] = false;
        // Short limits of 300 ms, so that the silence after the last packet ends the reception
        // soon.
        group["rtpProfile"] = {{"signalledInboundProcessorInactivityMs", 300}, {"inboundProcessorInactivityMs", 300}};
        a.engine.createGroup(group.dump().c_str());
        a.engine.joinGroup("{g-1}");
        if (!a.events.waitFor("onGroupConnected", "{g-1}"))
            return std::string("not connected");
        // The start flag is on all five packets, yet they belong to one transmission; the count at
        // the end checks that reception started just once.
        for (uint16_t seq = 1; seq <= 5; ++seq)
            sendDatagram(port, talkerPayload(seq, RtpUtils::tfStart));
        GroupEvent talkers;
        if (!a.events.waitFor("onGroupRxStarted", "{g-1}"))
            return std::string("no rx started");
        if (!a.events.find("onGroupRxSpeakersChanged", "{g-1}", &talkers))
            return std::string("no talker list");
        const nlohmann::json list = nlohmann::json::parse(talkers.text)["list"];
        // The node id is compared without regard to case, as the list need not write its hex
        // digits the way kNodeA does. The other values are the ones talkerPayload builds in: SSRC
        // 4321, priority 4 and transmission id 7.
        if (list.size() != 1 || list[0]["alias"] != "ann" ||
            strcasecmp(list[0]["nodeId"].get<std::string>().c_str(), kNodeA) != 0 || list[0]["ssrc"] != 4321 ||
            list[0]["txPriority"] != 4 || list[0]["txId"] != 7)
            return "talker list " + talkers.text;
        // Continues the sequence at 6 with the end flag; nothing is sent after it, so the stream
        // also falls silent from here on.
        sendDatagram(port, talkerPayload(6, RtpUtils::tfEnd));
        if (!a.events.waitFor(
                [](const GroupEvent& e) { return e.name == "onGroupRxSpeakersChanged" && e.text.empty(); }))
            return std::string("talker list not emptied at the end");
        if (!a.events.waitFor("onGroupRxEnded", "{g-1}"))
            return std::string("no rx ended");
        // Checked last, so a second start caused by the end packet would be counted as well.
        return a.events.count("onGroupRxStarted") == 1 ? std::string() : std::string("rx started twice");
    }
}

TEST(GroupNetworkTest, ATalkerIsTrackedFromItsFirstAudioToItsEnd)
{
    RUN_IN_PRIVATE_NETWORK("", talkerIsTrackedFromStartToEnd);
}

namespace
{
    // "" when a TX-begin notice alone lists its talker, before any of the talker's audio.
    std::string noticeAnnouncesItsTalker()
    {
        const int port = freeUdpPort();
        Node a(kNodeA);
        nlohmann::json group = nlohmann::json::parse(groupJson(1, "", port));
        group["ignoreAudioTraffic"] = false;
        a.engine.createGroup(group.dump().c_str());
        a.engine.joinGroup("{g-1}");
        if (!a.events.waitFor("onGroupConnected", "{g-1}"))
            return std::string("not connected");
        // The notice: version 1, length of what follows, the talker's SSRC and payload type,
        // then its extension data.
        const std::string audio = talkerPayload(1, RtpUtils::tfStart);
        const RtpHeader::View view(reinterpret_cast<const uint8_t*>(audio.data()), audio.size());
        const size_t extensionSize = view.extensionWords() * 4;
        // The length covers the 4 bytes of SSRC, the 2 of payload type and the extension. It is
        // written as a zero byte and one further byte, so the sum must stay below 256. The SSRC
        // 4321 is 0x10E1.
        std::vector<uint8_t> notice = {0x00, 0x01, 0x00, static_cast<uint8_t>(6 + extensionSize),
                                       0x00, 0x00, 0x10, 0xE1, // 4321
                                       0x00, 0x00};
        notice.insert(notice.end(), view.extensionData(), view.extensionData() + extensionSize);
        ConfigurationObjects::RtpHeader rtp;
        rtp.pt = 66;
        // Differs from the talker's 4321 on purpose of the check below: the list must take the
        // SSRC from inside the notice, not from the RTP header that carries it.
        rtp.ssrc = 77;
        _TavricBlobHeader_t header{};
        header.version = 1;
        header.payloadType = GroupBlob::kTxBeginNoticePayloadType;
        const std::vector<uint8_t> datagram = GroupBlob::audioDatagram(rtp, header, notice.data(), notice.size());
        sendDatagram(port, std::string(datagram.begin(), datagram.end()));
        GroupEvent talkers;
        if (!a.events.find("onGroupRxSpeakersChanged", "{g-1}", &talkers))
            return std::string("no talker list");
        const nlohmann::json list = nlohmann::json::parse(talkers.text)["list"];
        if (list.size() != 1 || list[0]["alias"] != "ann" || list[0]["ssrc"] != 4321)
            return "talker list " + talkers.text;
        // Read after the talker list has appeared, so the notice has been handled by then. It may
        // change the list only: the application must see neither a blob nor a start of reception.
        if (a.events.count("onGroupBlobReceived") != 0 || a.events.count("onGroupRxStarted") != 0)
            return std::string("the notice was raised as a blob or as reception");
        return std::string();
    }
}

TEST(GroupNetworkTest, ATxBeginNoticeListsItsTalkerBeforeItsAudio)
{
    RUN_IN_PRIVATE_NETWORK("", noticeAnnouncesItsTalker);
}
