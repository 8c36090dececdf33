// Engines that find each other and their devices on one network (a private namespace on lo):
// SAP adverts between two engines, a Zelmar device that leads an engine to its talk group, two
// engines meeting on the control group of a mission both made from one pass phrase; and the
// mission bounds an engine takes from its policy.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/CryptoTestSupport.h"
#include "shared/ExecutorTestSupport.h"
#include "shared/LogLines.h"
#include "shared/PrivateNetwork.h"
#include "shared/RecordingLogger.h"
#include "shared/discovery/LocalHttpServer.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/GroupTestSupport.h"

namespace
{
    // Each id is what the other engine looks for in the text of its node events, so the two must
    // differ.
    const char* const kDiscoveryNodeA = "{0a0a0a0a-0000-4000-8000-00000000000a}";
    const char* const kDiscoveryNodeB = "{0b0b0b0b-0000-4000-8000-00000000000b}";

    // An engine on lo with every other mechanism off; `adjust` changes its policy first.
    struct DiscoveryNode
    {
        // Members go in reverse order: the engine is destroyed first, while the host it was built
        // on and the recorder it reports to still exist. Keep both above it.
        GroupEventRecorder events;
        EngineTest::Host host;
        Engine engine{host};

        DiscoveryNode(const char* nodeId, const std::function<void(nlohmann::json&)>& adjust)
        {
            // The recorder subscribes before the policy is set and the engine started, so a test
            // can wait for an event however early it comes.
            engine.performInitialization();
            engine.setGroupNotificationSubscriber(&events);
            nlohmann::json policy = EngineTest::basePolicy();
            policy["networking"]["defaultNic"] = "lo";
            // A test that needs no change passes nullptr, which makes an empty function; calling
            // that would throw.
            if (adjust)
                adjust(policy);
            engine.setPolicy(policy.dump().c_str());
            engine.setUserIdentity((std::string("{\"nodeId\":\"") + nodeId + "\"}").c_str());
            engine.start();
        }
        ~DiscoveryNode()
        {
            engine.stop();
            engine.performCleanup();
        }
    };

    // Passed as `adjust` by a test whose engines are to advertise and listen over SAP.
    void sapOn(nlohmann::json& policy)
    {
        auto& sap = policy["discovery"]["sap"];
        sap["enabled"] = true;
        sap["ageTimeoutMs"] = 60000;
        // Due a millisecond or two after a group is advertised.
        sap["advertising"] = {{"enabled", true}, {"intervalMs", 2}};
    }

    // The prefix must have eight characters: with the braces, the dashes and twelve padded digits
    // that makes 38, and the 39th byte is the terminator. guidOf("a0000000", 199) gives
    // {a0000000-0000-4000-8000-000000000199}. A longer prefix would be cut at the end, losing the
    // digits that tell ids apart.
    std::string guidOf(const char* prefix, int i)
    {
        char id[39];
        std::snprintf(id, sizeof(id), "{%s-0000-4000-8000-%012d}", prefix, i);
        return id;
    }

    // The ids of the groups the engines reported discovering over SAP, from their debug lines.
    std::set<std::string> discoveredIds(RecordingLogger& logger, const std::string& prefix)
    {
        // Both engines write to the one logger, so the prefix decides whose groups are counted. An
        // id starts at the line's first brace and is 38 characters long; the set counts a group
        // once even if it is reported again.
        std::set<std::string> ids;
        for (const std::string& line : findLines(logger, "D/Engine: onGroupDiscovered " + prefix))
            ids.insert(line.substr(line.find('{'), 38));
        return ids;
    }
}

TEST(EngineDiscoveryNetworkTest, TwoEnginesMeetOverSapWithTwoHundredGroupsOnOneSide)
{
    // The body reports by its returned string, empty for success, and the EXPECT_EQ at the end
    // shows any other text. A lambda's returns must agree on one type, hence the literals wrapped
    // in std::string.
    const std::string outcome = runInPrivateNetwork("", [] {
        RecordingLogger logger;
        // The lines that discoveredIds reads are debug lines.
        logger.setMaxLevel(ILogger::debug);
        DiscoveryNode a(kDiscoveryNodeA, sapOn);
        DiscoveryNode b(kDiscoveryNodeB, sapOn);
        // The SAP receivers join their group on their reader threads.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        // A's 200 groups need four datagrams; B's joined group advertises itself.
        for (int i = 0; i < 200; ++i)
        {
            const std::string id = guidOf("a0000000", i);
            // The group has to be in the engine first, since advertising one it does not have goes
            // nowhere.
            EngineTestAccess::addGroup(a.engine, id);
            // The second address and port are the transmit side. They differ from the receive
            // address so that the check of the last group can tell the two apart, and each group
            // has a port of its own.
            a.engine.advertiseGroup(id.c_str(), ConfigurationObjects::Group::gtAudio, "239.100.0.1", 20000 + 2 * i,
                                    "239.100.0.2", 20000 + 2 * i);
        }
        const std::string bGroup = guidOf("b0000000", 0);
        nlohmann::json group = {{"id", bGroup},
                                {"type", 2},
                                {"rx", {{"address", "239.100.1.1"}, {"port", 21001}}},
                                {"tx", {{"address", "239.100.1.1"}, {"port", 21001}}}};
        b.engine.createGroup(group.dump().c_str());
        b.engine.joinGroup(bGroup.c_str());
        // Only a joined group advertises itself, so the housekeeping below must not run before the
        // join is done.
        if (!b.events.waitFor("onGroupJoined", bGroup))
            return std::string("b's group did not join");
        // Longer than the 2 ms interval, so the adverts of both sides are due when housekeeping
        // looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Adverts leave with discovery's housekeeping, which the engine runs by itself no more
        // than once in ten seconds; calling it here saves that wait.
        EngineTestAccess::discoveryHousekeeping(a.engine);
        EngineTestAccess::discoveryHousekeeping(b.engine);

        // The ids were made with a small "a0000000" but are reported in capitals, so the search is
        // for "{A0000000-".
        if (!eventually([&] { return discoveredIds(logger, "{A0000000-").size() == 200; }))
            return "b discovered " + std::to_string(discoveredIds(logger, "{A0000000-").size()) + " of a's groups";
        if (!eventually([&] { return discoveredIds(logger, "{B0000000-").size() == 1; }))
            return std::string("a did not discover b's group");
        // Group 199 must be reported once and with its own values: port 20000 + 2 * 199 = 20398,
        // the transmit address, and type 1 for gtAudio.
        const auto last = findLines(logger, "D/Engine: onGroupDiscovered " + guidOf("A0000000", 199));
        if (last.size() != 1 ||
            last[0].find(R"("tx":{"address":"239.100.0.2","port":20398},"type":1})") == std::string::npos)
            return "the last group arrived as " + (last.empty() ? std::string("nothing") : last[0]);
        return std::string();
    });
    EXPECT_EQ("", outcome);
}

namespace
{
    // The port is the one the local server listens on, so LOCATION leads the engine to it. The
    // empty line at the end closes the headers.
    std::string notify(int port)
    {
        return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nX-ZELMAR-ID: ZDEV-1\r\nX-ZELMAR-CV: 1\r\n"
               "LOCATION: https://127.0.0.1:" +
               std::to_string(port) + "/config\r\nCACHE-CONTROL: max-age=60\r\n\r\n";
    }

    void sendNotice(const std::string& text)
    {
        // From the device's own address, which its LOCATION names.
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        // The port stays zero, so bind fixes the source address and leaves the choice of port to
        // the system.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from.sin_addr, sizeof(from.sin_addr));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(1900);
        inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        close(fd);
    }
}

TEST(EngineDiscoveryNetworkTest, AZelmarDeviceLeadsAnEngineOverHttpsToItsTalkGroup)
{
    const std::string outcome = runInPrivateNetwork("", [] {
        RecordingLogger logger;
        // The device's CA and its certificate for the address it serves on, made here.
        CryptoTest::Issued ca;
        CryptoTest::Issued device;
        CryptoTest::issue(ca, CryptoTest::makeEcKey(), "/CN=zelmar test ca", nullptr, true);
        CryptoTest::issue(device, CryptoTest::makeEcKey(), "/CN=zelmar device", &ca, false, -1, 2, 2, "IP:127.0.0.1");
        const std::string talkGroup = "{c0000000-0000-4000-8000-000000000001}";
        // allowLoopback is put in on purpose: the check further down wants it gone from the asset
        // the engine reports.
        const std::string body = R"({"thingInfo":{"id":"ZDEV-1"},"talkGroups":[{"type":2,"id":")" + talkGroup +
                                 R"(","name":"Dispatch","rx":{"address":"239.100.2.1","port":21003},)"
                                 R"("tx":{"address":"239.100.2.1","port":21003},"allowLoopback":true}]})";
        LocalHttpServer::Options options;
        options.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
        options.certificatePem = device.certificatePem;
        options.keyPem = device.keyPem;
        // Declared before the node, so the engine is stopped before its server goes away.
        LocalHttpServer server(options);

        DiscoveryNode node(kDiscoveryNodeA, [&](nlohmann::json& policy) {
            policy["discovery"]["zelmar"]["enabled"] = true;
            // The device's certificate is signed by this CA, made a moment ago, so the engine can
            // check it only if the policy supplies the CA.
            policy["discovery"]["zelmar"]["tls"]["caCertificates"] = {ca.certificatePem};
        });
        // Devices repeat their notices; this one until the engine has the asset.
        GroupEvent asset;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Each turn waits up to 200 ms for the asset and then sends another notice. A datagram
        // sent before the engine has joined the multicast group is lost, so a single one would not
        // do.
        while (!node.events.waitFor(
            [&](const GroupEvent& e) { return e.name == "onGroupAssetDiscovered" && e.id == talkGroup; }, nullptr,
            std::chrono::milliseconds(200)))
        {
            if (std::chrono::steady_clock::now() > deadline)
                return "no asset; the device saw " + std::to_string(server.requests().size()) + " requests";
            sendNotice(notify(server.port()));
        }
        // The wait above was given no place to put the event, so it is fetched here for its text.
        node.events.find("onGroupAssetDiscovered", talkGroup, &asset);
        const auto requests = server.requests();
        // However many notices the loop sent, they were alike, and one fetch must have served
        // them. The rfind from position 0 tests how the request starts.
        if (requests.size() != 1 || requests[0].rfind("GET /config HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0) != 0)
            return "the device saw " + (requests.empty() ? std::string("no request") : requests[0]);
        if (asset.text.find("allowLoopback\":true") != std::string::npos)
            return "the asset kept what a device does not set: " + asset.text;

        // The engine made the asset's group; the application joins it.
        node.engine.joinGroup(talkGroup.c_str());
        if (!node.events.waitFor("onGroupConnected", talkGroup))
            return std::string("the talk group did not connect");
        return std::string();
    });
    EXPECT_EQ("", outcome);
}

TEST(EngineDiscoveryNetworkTest, TwoEnginesMeetOnTheControlGroupOfOneMission)
{
    const std::string outcome = runInPrivateNetwork("", [] {
        RecordingLogger logger;
        DiscoveryNode a(kDiscoveryNodeA, nullptr);
        DiscoveryNode b(kDiscoveryNodeB, nullptr);
        const auto missionOf = [](DiscoveryNode& node) {
            // Both engines get the same arguments, so the ids and groups must come out equal
            // without the engines having exchanged anything.
            return nlohmann::json::parse(node.engine.generateMission("harbour watch", 2, "", "Harbour", "", "", ""));
        };
        const nlohmann::json missionA = missionOf(a);
        const nlohmann::json missionB = missionOf(b);
        if (missionA["id"] != missionB["id"] || missionA["groups"] != missionB["groups"])
            return std::string("one pass phrase gave two missions");
        // The control group is the first of the mission's groups.
        const nlohmann::json& control = missionA["groups"][0];
        const std::string controlId = control["id"];
        for (DiscoveryNode* node : {&a, &b})
        {
            // A copy, so that the change of presence leaves the mission as generated.
            nlohmann::json group = control;
            // Announcements every second, so the node that joined first is soon heard by the other.
            group["presence"] = {{"intervalSecs", 1}, {"minIntervalSecs", 0}};
            node->engine.createGroup(group.dump().c_str());
            node->engine.joinGroup(controlId.c_str());
        }
        // Makes a predicate for one remote node. An event marked as self is ruled out, so an
        // engine's report of itself cannot pass for having heard the other. controlId is held by
        // reference and must outlive the waits.
        const auto seesRemote = [&controlId](const char* remoteNode) {
            return [&controlId, remoteNode](const GroupEvent& e) {
                return e.name == "onGroupNodeDiscovered" && e.id == controlId &&
                       e.text.find(remoteNode) != std::string::npos &&
                       e.text.find("\"self\":true") == std::string::npos;
            };
        };
        if (!a.events.waitFor(seesRemote(kDiscoveryNodeB)))
            return std::string("a did not see b on the control group");
        // Hearing is checked in each direction, as one engine seeing the other does not prove the
        // reverse.
        if (!b.events.waitFor(seesRemote(kDiscoveryNodeA)))
            return std::string("b did not see a on the control group");
        return std::string();
    });
    EXPECT_EQ("", outcome);
}

TEST(EngineDiscoveryNetworkTest, MissionBoundsComeFromThePolicy)
{
    RecordingLogger logger;
    DiscoveryNode node(kDiscoveryNodeA, [](nlohmann::json& policy) {
        policy["discovery"]["maxMissionGroups"] = 2;
        policy["discovery"]["maxMissionAttempts"] = 1;
    });
    // Three groups against a bound of two: the result is an empty string and one error line, not a
    // smaller mission.
    EXPECT_EQ("", node.engine.generateMission("night exercise", 3, "", "Exercise", "", "", ""));
    EXPECT_EQ(1u, findLines(logger, "E/MissionGenerator", "refusing a mission of 3 groups: at most 2").size());
    // The bound is inclusive: two groups pass, even with a single attempt allowed.
    EXPECT_FALSE(node.engine.generateMission("night exercise", 2, "", "Exercise", "", "", "").empty());
}
