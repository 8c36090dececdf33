/*
 * Runs a complete engine for as long as an object lives, and supplies the port and the group JSON
 * to use with it. A test takes one port, puts it into the JSON of each node that should hear the
 * others, then creates and joins the groups itself. Engine events land in the node's own recorder
 * unless the test passes a subscriber.
 */
#pragma once

// Engines of the group network tests: each on `lo` of the test's private network, with groups on
// one multicast address.

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tavric/EngineTestSupport.h"
#include "tavric/GroupTestSupport.h"

namespace GroupNetworkNodes
{
    const char* const kNodeA = "{0a0a0a0a-0000-4000-8000-00000000000a}";
    const char* const kNodeB = "{0b0b0b0b-0000-4000-8000-00000000000b}";

    struct Node
    {
        GroupEventRecorder events;
        EngineTest::Host host;
        // Declared last, so it is destroyed before the host and the recorder it uses.
        Engine engine{host};

        explicit Node(const char* nodeId, IGroupNotifications* subscriber = nullptr,
                      const std::string& dataDirectory = "")
        {
            engine.performInitialization();
            engine.setGroupNotificationSubscriber(subscriber != nullptr ? subscriber : &events);
            nlohmann::json policy = EngineTest::basePolicy();
            policy["networking"]["defaultNic"] = "lo";
            if (!dataDirectory.empty())
                policy["dataDirectory"] = dataDirectory;
            engine.setPolicy(policy.dump().c_str());
            engine.setUserIdentity((std::string("{\"nodeId\":\"") + nodeId + "\"}").c_str());
            // The subscriber, policy and identity are all set by now, so the engine starts with
            // them.
            engine.start();
        }
        ~Node()
        {
            engine.stop();
            engine.performCleanup();
        }
    };

    // Binding to port 0 lets the system choose. The socket is closed again, so a later call may
    // return the same port.
    inline int freeUdpPort()
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof(address);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        close(fd);
        return ntohs(address.sin_port);
    }

    // Sending and receiving use the same address and port, so the port alone separates groups.
    inline std::string groupJson(int type, const char* password, int port, const char* id = "{g-1}")
    {
        nlohmann::json group;
        group["id"] = id;
        group["type"] = type;
        group["rx"] = {{"address", "239.42.0.7"}, {"port", port}};
        group["tx"] = {{"address", "239.42.0.7"}, {"port", port}};
        group["cryptoPassword"] = password;
        group["audio"] = {{"enabled", false}};
        group["txAudio"] = {{"encoder", 1}};
        group["ignoreAudioTraffic"] = true;
        // Announcements every second or two, so discovery needs no long wait.
        group["presence"] = {{"intervalSecs", 1}, {"minIntervalSecs", 0}};
        return group.dump();
    }
}
