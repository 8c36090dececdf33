// Groups that name relay servers, in a real engine against the test relay: they share links, reach
// a peer link through the relay, pass the link's events to the application, leave without a second
// disconnection, and fail over to multicast (in a private network namespace) while no relay is up.

#include <gtest/gtest.h>

#include <thread>

#include "nhleaf/RelayFixture.h"
#include "shared/PrivateNetwork.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/GroupTestSupport.h"

namespace
{
    using nlohmann::json;
    using RelayTest::TestRelay;
    using namespace std::chrono_literals;

    // The engine and the peer link both use this mission id, so their registrations on the relay
    // name the same mission.
    constexpr const char* kMission = "{6d15510e-0000-4000-8000-000000000001}";

    // One link notification in flat form. rtMs and rating keep their 0 except in "roundtrip"
    // events, and at is filled in by LinkEventRecorder::add, not by the callbacks.
    struct LinkEvent
    {
        std::string name;
        std::string host;
        std::string detail;
        uint32_t rtMs = 0;
        uint32_t rating = 0;
        std::chrono::steady_clock::time_point at{};
    };

    // Keeps the link notifications in order of arrival. They may come on an engine thread while
    // the test reads, so writing and reading share one lock.
    class LinkEventRecorder : public INexhubNotifications
    {
    public:
        // The pointers are turned into strings here, so the event outlives the call; neither may
        // be null.
        void onNhLeafConnecting(const char* host, const char* d) override { add({"connecting", host, d}); }
        void onNhLeafPausingConnectionAttempt(const char* host, const char* d) override { add({"pausing", host, d}); }
        void onNhLeafConnected(const char* host, const char* d) override { add({"connected", host, d}); }
        void onNhLeafDisconnected(const char* host, const char* d) override { add({"disconnected", host, d}); }
        void onNhLeafRoundtripReport(const char* host, uint32_t rtMs, uint32_t rating, const char* d) override
        {
            // The braces fill LinkEvent in field order, so the detail goes before the two numbers
            // although it is the last parameter.
            add({"roundtrip", host, d, rtMs, rating});
        }
        // Hands out a copy, so a test can walk through the events while new ones are still being
        // added.
        std::vector<LinkEvent> all()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _events;
        }

    private:
        void add(LinkEvent event)
        {
            // Stamped before the lock is taken, so a wait for the lock does not count in the
            // arrival time that the interval test measures.
            event.at = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> guard(_lock);
            _events.push_back(std::move(event));
        }
        std::mutex _lock;
        std::vector<LinkEvent> _events;
    };

    // Builds the JSON form of one relay of a cluster. Port and protocol are chosen together,
    // because the relay listens for TLS and for WebSocket on different ports.
    json relayEntry(TestRelay& relay, bool websocket = false)
    {
        json entry;
        to_json(entry, RelayTest::relayEntry("127.0.0.1", websocket ? relay.wssPort() : relay.tlsPort(),
                                             websocket ? ConfigurationObjects::Nexhub::nhpWebSocket
                                                       : ConfigurationObjects::Nexhub::nhpTls));
        return entry;
    }

    // Lets the kernel pick a UDP port: the socket is bound to port 0 and getsockname reads back
    // what it received. The socket is closed again so that the group can bind the port itself. The
    // result is 0 if either call fails.
    int freeMulticastPort()
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        // The zeroed structure leaves port 0, which asks for any free port, and address 0.0.0.0.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof(address);
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        close(fd);
        return port;
    }

    // A presence group without a key, on the relays given, failing over to multicast after a second.
    json relayGroup(const char* id, const std::vector<json>& entries)
    {
        // Asked for once and used for both rx and tx; two calls could give two ports, and then the
        // group would not receive on the port it sends to.
        const int port = freeMulticastPort();
        return {{"id", id},
                {"type", 2},
                {"rx", {{"address", "239.42.7.1"}, {"port", port}}},
                {"tx", {{"address", "239.42.7.1"}, {"port", port}}},
                {"presence", {{"listenOnly", true}}},
                {"enableMulticastFailover", true},
                {"multicastFailoverSecs", 1},
                {"nexhubCluster", {{"rolloverSecs", 1}, {"nexhubs", json(entries)}}}};
    }

    // The connection detail in an event's JSON. Parsing runs without exceptions: text that is not
    // JSON gives a discarded value, which is no object, so the result is an empty object. Callers
    // can thus read any event with value() and a default.
    json connectionOf(const GroupEvent& event)
    {
        const json text = json::parse(event.text, nullptr, false);
        return text.is_object() ? text.value("groupConnectionDetail", json::object()) : json::object();
    }

    // "name/type" for each connection event of the group, in order.
    std::vector<std::string> connectionSteps(const std::vector<GroupEvent>& events, const std::string& id)
    {
        std::vector<std::string> steps;
        for (const GroupEvent& e : events)
        {
            // An event without a connectionType is listed with "/0", so a missing detail shows up
            // as a wrong step instead of vanishing from the list.
            if (e.id == id && (e.name == "onGroupConnected" || e.name == "onGroupDisconnected"))
                steps.push_back(e.name + "/" + std::to_string(connectionOf(e).value("connectionType", 0)));
        }
        return steps;
    }

    // Polls every 20 ms. The condition is tested before the clock, so one that already holds
    // returns at once, and one that comes true during the last sleep still counts although the
    // limit has just passed.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // A started engine whose events are recorded; stopped before the relays of the fixture go.
    struct RelayEngine
    {
        // Both subscribers are set before start(), so no event of the running engine can be
        // missed.
        explicit RelayEngine(json policy = EngineTest::basePolicy())
        {
            engine.performInitialization();
            engine.setGroupNotificationSubscriber(&events);
            engine.setNexhubNotificationSubscriber(&linkEvents);
            // A constructor cannot hold ASSERT_TRUE, which returns from its function, so the
            // answer is kept for the test to check.
            policyAccepted = engine.setPolicy(policy.dump().c_str());
            engine.start();
            engine.setMissionId(kMission);
        }
        // The engine is stopped while the recorders still exist, because stopping can raise
        // further events.
        ~RelayEngine()
        {
            engine.stop();
            engine.performCleanup();
        }
        // Counts over all events since the start or the last clear(), so a test that wants only
        // new ones must clear first.
        size_t countOf(const std::string& name, const std::string& id)
        {
            size_t n = 0;
            for (const GroupEvent& e : events.all())
                n += e.name == name && e.id == id ? 1 : 0;
            return n;
        }

        // The order of the members matters: they are destroyed from the last to the first, so the
        // engine goes before the host it refers to and the recorders it has pointers to.
        GroupEventRecorder events;
        LinkEventRecorder linkEvents;
        EngineTest::Host host;
        Engine engine{host};
        bool policyAccepted = false;
    };

    // Gives each test an engine of its own beside the relays and peer links of the base fixture.
    class EngineRelayLinkTest : public RelayTest::RelayFixture
    {
    protected:
        // As a plain member, node would be destroyed only after TearDown has finished, when the
        // base has already taken its relays down; hence the explicit reset first.
        void TearDown() override
        {
            node.reset();
            RelayTest::RelayFixture::TearDown();
        }
        // Creates the group, waits until the engine reports it, then joins and waits for the
        // connection. False means that one of the two events did not come in time.
        bool createAndJoin(const json& group)
        {
            const std::string id = group["id"];
            node->engine.createGroup(group.dump().c_str());
            if (!node->events.waitFor("onGroupCreated", id))
                return false;
            node->engine.joinGroup(id.c_str());
            return node->events.waitFor("onGroupConnected", id);
        }
        void settle()
        {
            // The links' unregistrations come back as tasks; give them time to arrive.
            std::this_thread::sleep_for(300ms);
            // The second flush also covers work that was queued by the tasks of the first.
            EngineTestAccess::flush(node->engine);
            EngineTestAccess::flush(node->engine);
        }

        // Made before the test body runs, with the base policy. A test that needs another policy
        // replaces it.
        std::unique_ptr<RelayEngine> node = std::make_unique<RelayEngine>();
    };
}

// A link belongs to a set of relays, whatever their order. Groups a and b name the same two and
// share a link, while c names only the second and gets its own: 2 links for 3 groups. Deleting a
// and c leaves the link that b still uses, and deleting b takes the count to 0.
TEST_F(EngineRelayLinkTest, GroupsListingTheSameRelaysShareOneLinkUntilTheLastIsDeleted)
{
    TestRelay& first = makeRelay();
    TestRelay& second = makeRelay();
    node->engine.createGroup(relayGroup("a", {relayEntry(first), relayEntry(second)}).dump().c_str());
    node->engine.createGroup(relayGroup("b", {relayEntry(second), relayEntry(first)}).dump().c_str());
    node->engine.createGroup(relayGroup("c", {relayEntry(second)}).dump().c_str());
    // Waiting for c alone is enough as long as groups are created in the order of the calls; the
    // check for failures of a and b relies on this.
    ASSERT_TRUE(node->events.waitFor("onGroupCreated", "c"));
    EXPECT_EQ(node->countOf("onGroupCreateFailed", "a") + node->countOf("onGroupCreateFailed", "b"), 0u);
    EXPECT_EQ(EngineTestAccess::relayLinkCount(node->engine), 2u);
    node->engine.deleteGroup("a");
    node->engine.deleteGroup("c");
    // Deletion is handled on the engine's queue, so the links are counted only after a flush.
    EngineTestAccess::flush(node->engine);
    EXPECT_EQ(EngineTestAccess::relayLinkCount(node->engine), 1u);
    node->engine.deleteGroup("b");
    EngineTestAccess::flush(node->engine);
    EXPECT_EQ(EngineTestAccess::relayLinkCount(node->engine), 0u);
}

// Runs once over TLS and once over WebSocket with the same engine, sending a blob in each
// direction between the group and a separate link on the same relay.
TEST_F(EngineRelayLinkTest, AGroupReachesAPeerLinkThroughTheRelayAndTheApplicationSeesTheLinkEvents)
{
    for (const bool websocket : {false, true})
    {
        SCOPED_TRACE(websocket ? "wss" : "tls");
        TestRelay& relay = makeRelay();
        const int port = websocket ? relay.wssPort() : relay.tlsPort();
        const std::string id = websocket ? "wss-group" : "tls-group";
        ASSERT_TRUE(createAndJoin(relayGroup(id.c_str(), {relayEntry(relay, websocket)})));
        GroupEvent connected;
        ASSERT_TRUE(node->events.find("onGroupConnected", id, &connected));
        // Type 2 marks a connection through a relay; the failover tests below see type 1 for
        // direct multicast.
        EXPECT_EQ(connectionOf(connected)["connectionType"], 2);
        EXPECT_EQ(connectionOf(connected)["peer"], "127.0.0.1:" + std::to_string(port));

        // The peer is a bare link without an engine. It reaches the group because it registers the
        // same mission and group id on the same relay.
        Link& peer = startLink(RelayTest::clusterOf({RelayTest::relayEntry(
            "127.0.0.1", port,
            websocket ? ConfigurationObjects::Nexhub::nhpWebSocket : ConfigurationObjects::Nexhub::nhpTls)}));
        const uint16_t token = peer.leaf->registerStream(&peer.streams, kMission, id.c_str());
        // The peer's stream must be connected before the group sends, or the blob could go out
        // with nobody there to take it.
        ASSERT_TRUE(RelayTest::eventually([&] { return peer.streams.connectedCount() == 1; }));

        const std::string out = R"({"to":"the peer"})";
        node->engine.sendGroupBlob(id.c_str(), Engine::Payload(out.begin(), out.end()), R"({"payloadType":2})");
        ASSERT_TRUE(RelayTest::eventually([&] { return peer.streams.blobCount() == 1; }));
        const std::string received = peer.streams.blobsSoFar()[0].second;
        // The engine puts a header in front of the payload, so only the tail is compared: the last
        // 17 bytes for this text.
        EXPECT_EQ(received.substr(received.size() - out.size()), out) << "the blob follows its header";

        // A blob as another node sends it on a presence group: the header, then the payload.
        std::string datagram = std::string("\x01\x00\x02", 3) + std::string(16, '\x5a') + std::string(16, '\0');
        // By now the datagram holds 3 + 16 + 16 = 35 bytes of header. The first part is built with
        // an explicit length because it contains a zero byte, at which a plain C string would end.
        datagram += R"({"to":"the group"})";
        sendBlob(peer, token, datagram);
        GroupEvent blob;
        ASSERT_TRUE(node->events.find("onGroupBlobReceived", id, &blob));
        // The application receives the payload alone, without the 35 header bytes.
        EXPECT_EQ(blob.bytes, R"({"to":"the group"})");
    }
    std::vector<std::string> names;
    for (const LinkEvent& e : node->linkEvents.all())
    {
        EXPECT_EQ(e.host, "127.0.0.1");
        EXPECT_NE(e.detail.find("\"nexhubConnectionDetail\""), std::string::npos);
        names.push_back(e.name);
    }
    // Two links, one per round, each give at least "connecting" and "connected", hence 4. Only the
    // first two names are compared exactly, as the number of later events, such as round trip
    // reports, is not fixed.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
              (std::vector<std::string>{"connecting", "connected"}));
}

// Checks the complete list of events twice: for leaving a connected group, and for deleting one
// that is still joined, which must go through leaving and disconnecting first.
TEST_F(EngineRelayLinkTest, LeavingRaisesLeftThenOneDisconnectedAndDeletionNothingAfterDeleted)
{
    TestRelay& relay = makeRelay();
    ASSERT_TRUE(createAndJoin(relayGroup("g", {relayEntry(relay)})));
    node->events.clear();
    node->engine.leaveGroup("g");
    ASSERT_TRUE(node->events.waitFor("onGroupLeft", "g"));
    // A second disconnection would arrive late, with the link's unregistration. Comparing without
    // this wait could pass before it had a chance to show.
    settle();
    EXPECT_EQ(GroupEventRecorder::namesOf(node->events.all(), "g"),
              (std::vector<std::string>{"onGroupLeft", "onGroupDisconnected"}));

    node->engine.joinGroup("g");
    // The recorder was cleared before the group left, so a count of 1 can only be the new
    // connection.
    ASSERT_TRUE(RelayTest::eventually([&] { return node->countOf("onGroupConnected", "g") == 1; }));
    node->events.clear();
    node->engine.deleteGroup("g");
    ASSERT_TRUE(node->events.waitFor("onGroupDeleted", "g"));
    settle();
    EXPECT_EQ(GroupEventRecorder::namesOf(node->events.all(), "g"),
              (std::vector<std::string>{"onGroupLeft", "onGroupDisconnected", "onGroupDeleted"}));
}

// Hands two reports straight to the engine's callback, one complete and one without its rating,
// and expects just the first to reach the application.
TEST_F(EngineRelayLinkTest, ARoundTripReportReachesTheApplicationWithItsNumbersAndOneWithoutThemIsDropped)
{
    // This link is configured but not started by the test; it only tells the engine which link the
    // reports belong to.
    Leaf link(nullptr, nullptr, "device", "node");
    ConfigurationObjects::Nexhub entry =
        RelayTest::relayEntry("relay.example", 7443, ConfigurationObjects::Nexhub::nhpTls);
    const ConfigurationObjects::NexhubCluster cluster = RelayTest::clusterOf({entry});
    ASSERT_TRUE(link.configure(&cluster));

    const json report = {{"nexhubConnectionDetail",
                          {{"host", "relay.example"}, {"rtMs", 12}, {"rating", 70}, {"serverProcessingMs", -1.0}}}};
    node->engine.onLeafRoundtripReport(&link, nullptr, &report);
    // A copy that differs in the rating alone, so nothing else can be the reason for dropping it.
    json partial = report;
    partial["nexhubConnectionDetail"].erase("rating");
    node->engine.onLeafRoundtripReport(&link, nullptr, &partial);
    // After the flush both reports have been dealt with, so a size of 1 means that the second was
    // dropped and is not merely late.
    EngineTestAccess::flush(node->engine);

    const std::vector<LinkEvent> events = node->linkEvents.all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].host, "relay.example");
    EXPECT_EQ(events[0].rtMs, 12u);
    EXPECT_EQ(events[0].rating, 70u);
    EXPECT_EQ(events[0].detail, report.dump());
    EXPECT_TRUE(log.contains("report without rtMs or rating dropped"));
}

// The engine asks every link for a round trip each test interval (5 s, the shortest allowed); each
// report reaches the application with its rating. About 11 s: two intervals.
TEST_F(EngineRelayLinkTest, RoundTripReportsWithTheirRatingsReachTheApplicationEveryTestInterval)
{
    json policy = EngineTest::basePolicy();
    policy["networking"]["nexhubRtTestIntervalMs"] = 5000;
    // The new engine is built before the assignment destroys the old one, so for a moment both
    // exist.
    node = std::make_unique<RelayEngine>(policy);
    ASSERT_TRUE(node->policyAccepted);
    TestRelay& relay = makeRelay();
    ASSERT_TRUE(createAndJoin(relayGroup("rt-group", {relayEntry(relay)})));
    auto reports = [&] {
        std::vector<LinkEvent> found;
        for (const LinkEvent& e : node->linkEvents.all())
            if (e.name == "roundtrip")
                found.push_back(e);
        return found;
    };
    // Two intervals of 5 s make 10 s; the remaining 4 s allow for connecting and a slow machine.
    ASSERT_TRUE(waitUntil([&] { return reports().size() >= 2; }, 14000ms));
    const std::vector<LinkEvent> found = reports();
    const auto apartMs = std::chrono::duration_cast<std::chrono::milliseconds>(found[1].at - found[0].at).count();
    // The gap is measured between arrivals at the recorder, so 5000 ms may come out up to 500 ms
    // short or 1500 ms long.
    EXPECT_GE(apartMs, 4500);
    EXPECT_LE(apartMs, 6500);
    for (const LinkEvent& e : found)
    {
        const json detail = json::parse(e.detail)["nexhubConnectionDetail"];
        // The numbers passed as arguments must agree with those in the JSON beside them.
        EXPECT_EQ(detail["rating"], e.rating);
        EXPECT_EQ(detail["rtMs"], e.rtMs);
        EXPECT_GE(e.rating, 5u) << "a round trip through a relay on this machine takes well under 100 ms";
        EXPECT_LE(e.rating, 100u);
        EXPECT_EQ(detail["port"], relay.tlsPort());
    }
    // Not compared for equality, because the relay may have counted a frame whose report had not
    // arrived when found was copied.
    EXPECT_GE(relay.countFrames(10), found.size());
}

namespace
{
    // The private network is used through its loopback interface, so the group's multicast goes
    // over "lo" as the relay's traffic does.
    json namespacePolicy()
    {
        json policy = EngineTest::basePolicy();
        policy["networking"]["defaultNic"] = "lo";
        return policy;
    }

    // The failover tests have no fixture and so no makeRelay(); this gives their relay the shared
    // test certificates.
    TestRelay::Options relayOptions()
    {
        const RelayTest::Certificates& certificates = RelayTest::Certificates::shared();
        TestRelay::Options options;
        options.certificatePem = certificates.relay.certificatePem;
        options.keyPem = certificates.relay.keyPem;
        options.clientCaPem = certificates.ca.certificatePem;
        return options;
    }

    std::string joined(const std::vector<std::string>& steps)
    {
        std::string text;
        for (const std::string& step : steps)
            text += step + " ";
        return text;
    }

    // Takes the relay down and up again under a joined group. The result is empty on success and
    // otherwise says what went wrong, because the function runs inside runInPrivateNetwork and
    // reports through its return value. The relay is declared first, so the engine is gone before
    // it.
    std::string failOverAndBack()
    {
        TestRelay relay(relayOptions());
        RelayEngine node(namespacePolicy());
        node.engine.createGroup(relayGroup("g", {relayEntry(relay)}).dump().c_str());
        node.engine.joinGroup("g");
        // Counts connections of one type since the engine started, not since the last call. That
        // is why the return to the relay is awaited as the second connection of type 2.
        auto connectedOver = [&](int type, size_t count) {
            return waitUntil(
                [&] {
                    size_t n = 0;
                    for (const GroupEvent& e : node.events.all())
                        n += e.name == "onGroupConnected" && connectionOf(e).value("connectionType", 0) == type;
                    return n >= count;
                },
                40s);
        };
        if (!connectedOver(2, 1))
            return "the group did not connect through the relay";
        relay.goDown();
        if (!connectedOver(1, 1))
            return "the group did not fail over: " + joined(connectionSteps(node.events.all(), "g"));
        relay.goUp();
        if (!connectedOver(2, 2))
            return "the group did not come back to the relay: " + joined(connectionSteps(node.events.all(), "g"));

        std::string failures;
        // Each change of path closes the old connection before it reports the new one, so the
        // group is never shown as connected twice.
        const std::vector<std::string> expected = {"onGroupConnected/2", "onGroupDisconnected/2", "onGroupConnected/1",
                                                   "onGroupDisconnected/1", "onGroupConnected/2"};
        if (connectionSteps(node.events.all(), "g") != expected)
            failures += "events out of order: " + joined(connectionSteps(node.events.all(), "g")) + "\n";
        for (const GroupEvent& e : node.events.all())
        {
            const json detail = connectionOf(e);
            // The reason is required for the loss of the relay only; closing the multicast
            // connection is not checked for one. A missing reason reads as "" and counts as a
            // failure.
            if (e.name == "onGroupDisconnected" && detail.value("connectionType", 0) == 2 &&
                detail.value("reason", "") != "NoLink")
                failures += "relay disconnection without reason NoLink: " + e.text + "\n";
            if (e.name == "onGroupConnected" && detail.value("connectionType", 0) == 1 &&
                !detail.value("asFailover", false))
                failures += "direct connection not marked as failover: " + e.text + "\n";
        }
        return failures;
    }

    // Here the relay is up but refuses the group, which must then fail over once and stay with
    // that one set of connections, even when a later registration is refused too.
    std::string refusedRegistrationsOpenOneSetOfDirectConnections()
    {
        TestRelay relay(relayOptions());
        // Set before the engine exists, so that even the first registration is refused.
        relay.setRegistrationAnswer("NotAllowed");
        RelayEngine node(namespacePolicy());
        node.engine.createGroup(relayGroup("g", {relayEntry(relay)}).dump().c_str());
        node.engine.joinGroup("g");
        if (!waitUntil([&] { return node.countOf("onGroupConnected", "g") == 1; }, 10s))
            return "the group did not fail over";
        // A new connection registers again and is refused again, while the failover connections run.
        const size_t registrations = relay.countFrames(1);
        // The registrations were counted before the drop, so a higher count proves that the link
        // came back and asked again.
        relay.dropConnections();
        if (!relay.waitFor([&] { return relay.countFrames(1) > registrations; }, 40000))
            return "the link did not register again";
        // The group fails over after 1 s, so 3 s leave time for a second set of connections to
        // appear if one were opened.
        std::this_thread::sleep_for(3s);
        if (node.countOf("onGroupConnected", "g") != 1)
            return "a second set of direct connections opened: " + joined(connectionSteps(node.events.all(), "g"));
        return "";
    }
}

TEST(EngineRelayFailoverTest, WithNoRelayUpTheGroupRunsOverMulticastAndReturnsToTheRelayInOrder)
{
    // The expected value is the empty string, so a failing run prints the explanation returned by
    // the function.
    EXPECT_EQ(runInPrivateNetwork("", failOverAndBack), "");
}

TEST(EngineRelayFailoverTest, ARegistrationRefusedWhileFailedOverOpensNoSecondSetOfConnections)
{
    EXPECT_EQ(runInPrivateNetwork("", refusedRegistrationsOpenOneSetOfDirectConnections), "");
}
