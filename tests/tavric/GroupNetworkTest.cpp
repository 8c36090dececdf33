// Two engines on one multicast network (a private namespace on lo): groups join, blobs travel
// both ways, presence groups discover and lose each other.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "EngineTestSupport.h"
#include "configuration/BlobInfo.h"
#include "shared/PrivateNetwork.h"
#include "shared/RecordingLogger.h"

namespace
{
    // The two ids must differ: a received blob's source and target, and the "self" mark on
    // presence events, are checked against them.
    const char* const kNodeA = "{0a0a0a0a-0000-4000-8000-00000000000a}";
    const char* const kNodeB = "{0b0b0b0b-0000-4000-8000-00000000000b}";
    const char* const kPassword = "8E47538DF6BF98CD5324DACE9547CCD4F9D24BDB94EC454B107AE55F7AA5E923";

    // One callback as it was heard. The name is the callback's own method name, text is the JSON
    // or other text it carried, and bytes is filled only by the three callbacks that deliver
    // received data.
    struct Event
    {
        std::string name;
        std::string id;
        std::string text;
        std::string bytes;
    };

    // Records every group event with its texts and received bytes.
    class Recorder : public IGroupNotifications
    {
    public:
// The macro turns the method name into the event name with #e, so tests look events up by the
// exact callback name. A null text is stored as "", since a std::string may not be built from a
// null pointer; id gets no such check and must not be null.
#define REC2(e)                                                                                                        \
    void e(const char* id, const char* d) override { add({#e, id, d != nullptr ? d : "", ""}); }
// For callbacks with one more text argument: the middle one is kept and the last one dropped.
#define REC3(e)                                                                                                        \
    void e(const char* id, const char* t, const char*) override { add({#e, id, t != nullptr ? t : "", ""}); }
        REC2(onGroupCreated) REC2(onGroupCreateFailed) REC2(onGroupDeleted) REC2(onGroupConnected)
        REC2(onGroupConnectFailed) REC2(onGroupDisconnected) REC2(onGroupJoined) REC2(onGroupJoinFailed)
        REC2(onGroupLeft) REC2(onGroupTxStarted) REC2(onGroupTxEnded) REC2(onGroupTxFailed)
        REC2(onGroupTxUsurpedByPriority) REC2(onGroupMaxTxTimeExceeded) REC2(onGroupRxStarted) REC2(onGroupRxEnded)
        REC3(onGroupRxSpeakersChanged) REC2(onGroupRxMuted) REC2(onGroupRxUnmuted) REC2(onGroupTxMuted)
        REC2(onGroupTxUnmuted) REC3(onGroupNodeDiscovered) REC3(onGroupNodeRediscovered)
        REC3(onGroupNodeUndiscovered) REC3(onGroupAssetDiscovered) REC3(onGroupAssetRediscovered)
        REC3(onGroupAssetUndiscovered) REC2(onGroupBlobSent) REC2(onGroupBlobSendFailed) REC2(onGroupRtpSent)
        REC2(onGroupRtpSendFailed) REC2(onGroupRawSent) REC2(onGroupRawSendFailed)
        REC3(onGroupTimelineEventStarted) REC3(onGroupTimelineEventUpdated) REC3(onGroupTimelineEventEnded)
        REC3(onGroupTimelineReport) REC2(onGroupTimelineReportFailed) REC3(onGroupTimelineGroomed)
        REC3(onGroupHealthReport) REC2(onGroupHealthReportFailed) REC3(onGroupStatsReport)
        REC2(onGroupStatsReportFailed) REC3(onGroupRxDtmf) REC2(onGroupReconfigured)
        REC2(onGroupReconfigurationFailed)
#undef REC2
#undef REC3
        void onGroupMembershipCountChanged(const char* id, size_t, const char*) override
        {
            add({"onGroupMembershipCountChanged", id, "", ""});
        }
        void onGroupBlobReceived(const char* id, const char* info, const uint8_t* b, size_t n, const char*) override
        {
            // The bytes are copied with their explicit length, so embedded zeros survive and the
            // event stays valid after the callback has returned.
            add({"onGroupBlobReceived", id, info, std::string(reinterpret_cast<const char*>(b), n)});
        }
        void onGroupRtpReceived(const char* id, const char* header, const uint8_t* b, size_t n, const char*) override
        {
            add({"onGroupRtpReceived", id, header, std::string(reinterpret_cast<const char*>(b), n)});
        }
        void onGroupRawReceived(const char* id, const uint8_t* b, size_t n, const char*) override
        {
            add({"onGroupRawReceived", id, "", std::string(reinterpret_cast<const char*>(b), n)});
        }
        void onGroupRxVolumeChanged(const char* id, int, int, const char*) override
        {
            add({"onGroupRxVolumeChanged", id, "", ""});
        }

        // The first event that matches, waiting up to 5 s for it.
        bool waitFor(const std::function<bool(const Event&)>& match, Event* found = nullptr)
        {
            // The whole list is searched from its start on every wake-up, so an event that came
            // before the call counts at once. Nothing is consumed: a second wait with the same
            // match finds the same event again. The match runs with _lock held, so it must not
            // call waitFor or count on this recorder, as the mutex is not recursive.
            std::unique_lock<std::mutex> guard(_lock);
            const bool ok = _changed.wait_for(guard, std::chrono::seconds(5), [&] {
                for (const Event& e : _events)
                {
                    if (match(e))
                    {
                        // Copied out while the lock is held, because a later push_back may move
                        // the vector's elements.
                        if (found != nullptr)
                            *found = e;
                        return true;
                    }
                }
                return false;
            });
            return ok;
        }
        bool waitFor(const std::string& name, const std::string& id)
        {
            return waitFor([&](const Event& e) { return e.name == name && e.id == id; });
        }
        // Counts what has arrived by now, without waiting, so the number tells something only
        // after a waitFor for an event that comes later than those counted.
        size_t count(const std::string& name)
        {
            std::lock_guard<std::mutex> guard(_lock);
            size_t n = 0;
            for (const Event& e : _events)
                n += e.name == name ? 1 : 0;
            return n;
        }

    private:
        // Storing and notifying happen under the same lock that waitFor tests with, so an event
        // cannot slip in between its search and its sleep.
        void add(Event e)
        {
            std::lock_guard<std::mutex> guard(_lock);
            _events.push_back(std::move(e));
            _changed.notify_all();
        }
        std::mutex _lock;
        std::condition_variable _changed;
        std::vector<Event> _events;
    };

    // A started engine with its recorder. The recorder is declared first and so destroyed last:
    // the engine holds a pointer to it as subscriber for as long as it exists.
    struct Node
    {
        Recorder events;
        Engine engine;

        explicit Node(const char* nodeId)
        {
            engine.performInitialization();
            // Subscriber, policy and identity are all in place before start, so nothing raised by
            // the running engine goes unrecorded and the node runs under the id the test expects.
            engine.setGroupNotificationSubscriber(&events);
            nlohmann::json policy = EngineTest::basePolicy();
            policy["networking"]["defaultNic"] = "lo";
            engine.setPolicy(policy.dump().c_str());
            engine.setUserIdentity((std::string("{\"nodeId\":\"") + nodeId + "\"}").c_str());
            engine.start();
        }
        ~Node()
        {
            // Runs on each early return of a test as well, since the nodes are locals there; stop
            // comes before clean-up, the reverse of the constructor.
            engine.stop();
            engine.performCleanup();
        }
    };

    // Binding with sin_port left at 0 makes the kernel choose a free port, which getsockname then
    // reads back. The socket is closed again so that both engines can bind that port themselves.
    int freeUdpPort()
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

    // Both nodes get the same group: rx and tx share one multicast address and port, so each hears
    // what the other sends. The tests use type 1 for audio and 2 for presence; an empty password
    // leaves the group in the clear.
    std::string groupJson(int type, const char* password, int port)
    {
        nlohmann::json group;
        group["id"] = "{g-1}";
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

    // An empty target addresses every node. The RTP payload type is set for both kinds of group,
    // though only audio datagrams carry it to the receiver.
    void sendBlob(Engine& engine, const std::string& text, const char* target)
    {
        ConfigurationObjects::BlobInfo info;
        info.size = text.size();
        info.payloadType = 2;
        info.target = target;
        info.rtpHeader.pt = 66;
        // The engine takes ownership of the buffer, so the text is copied into one of its own; the
        // size given in the info and the size argument must both match it.
        auto bytes = std::make_unique<uint8_t[]>(text.size());
        std::memcpy(bytes.get(), text.data(), text.size());
        engine.sendGroupBlob("{g-1}", std::move(bytes), text.size(), info.serialize().c_str());
    }

    // "" when both nodes join and each receives the other's blob, with the source it claims.
    std::string exchange(int type, const char* password)
    {
        RecordingLogger logger(getenv("GNT_DEBUG") != nullptr);
        const int port = freeUdpPort();
        Node a(kNodeA);
        Node b(kNodeB);
        // Each node is connected before the first blob is sent: multicast keeps nothing for late
        // joiners, so a blob sent sooner could be lost.
        for (Node* node : {&a, &b})
        {
            node->engine.createGroup(groupJson(type, password, port).c_str());
            node->engine.joinGroup("{g-1}");
            if (!node->events.waitFor("onGroupConnected", "{g-1}"))
                return "not connected";
        }
        Event received;
        sendBlob(a.engine, "{\"hello\":1}", "");
        if (!b.events.waitFor([](const Event& e) { return e.name == "onGroupBlobReceived"; }, &received))
            return "b received no blob";
        ConfigurationObjects::BlobInfo info;
        info.deserialize(received.text.c_str());
        if (received.bytes != "{\"hello\":1}" || info.source != kNodeA || info.payloadType != 2)
            return "b received " + received.text + " " + received.bytes;
        if (type == 1 && info.rtpHeader.pt != 66)
            return "audio blob without its RTP header: " + received.text;
        // Addressed to A only: B's reply reaches A, and a blob for a third node reaches nobody.
        sendBlob(b.engine, "{\"other\":3}", "{0c0c0c0c-0000-4000-8000-00000000000c}");
        // The blob for the third node is sent first on purpose. Were it handed on, A's first match
        // would be {"other":3} rather than the reply, or the count below would be 2.
        sendBlob(b.engine, "{\"reply\":2}", kNodeA);
        if (!a.events.waitFor([](const Event& e) { return e.name == "onGroupBlobReceived"; }, &received))
            return "a received no blob";
        // A count of 1 also shows that A did not receive its own {"hello":1}, which went to the
        // very multicast address A listens on.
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
    // Each combination gets a network of its own, so no case hears another's traffic. The function
    // run there returns an empty string for success and otherwise the reason it failed; a failing
    // Case{2, kPassword} is traced as "2 encrypted".
    for (const Case& c : {Case{2, ""}, Case{2, kPassword}, Case{1, ""}, Case{1, kPassword}})
    {
        SCOPED_TRACE(std::to_string(c.type) + (*c.password != '\0' ? " encrypted" : " clear"));
        RUN_IN_PRIVATE_NETWORK("", [c] { return exchange(c.type, c.password); });
    }
}

TEST(GroupNetworkTest, PresenceGroupsDiscoverEachOtherAndSeeTheDeparture)
{
    RUN_IN_PRIVATE_NETWORK("", [] {
        RecordingLogger logger(getenv("GNT_DEBUG") != nullptr);
        const int port = freeUdpPort();
        Node a(kNodeA);
        Node b(kNodeB);
        for (Node* node : {&a, &b})
        {
            node->engine.createGroup(groupJson(2, kPassword, port).c_str());
            node->engine.joinGroup("{g-1}");
        }
        Event seen;
        // Builds a match for the discovery of another node. The own node is reported by the same
        // event with "self":true, so that mark is excluded. The text search relies on JSON written
        // without a space after the colon.
        auto remote = [](const char* node) {
            return [node](const Event& e) {
                return e.name == "onGroupNodeDiscovered" && e.text.find(node) != std::string::npos &&
                       e.text.find("\"self\":true") == std::string::npos;
            };
        };
        // No wait for the connection is needed before this: joining and the first announcements
        // both fall within the 5 s each wait allows. The failure texts are wrapped in std::string
        // because all returns of the lambda must have one type.
        if (!a.events.waitFor(remote(kNodeB)) || !b.events.waitFor(remote(kNodeA)))
            return std::string("nodes did not discover each other");
        if (!a.events.waitFor(
                [](const Event& e) {
                    return e.name == "onGroupNodeDiscovered" && e.text.find(kNodeA) != std::string::npos &&
                           e.text.find("\"self\":true") != std::string::npos;
                },
                &seen))
            return std::string("own node not reported with self true");
        // A leaves only the group and its engine keeps running, so what B sees comes from
        // leaveGroup and not from the engine's shutdown.
        a.engine.leaveGroup("{g-1}");
        if (!b.events.waitFor([](const Event& e) {
                return e.name == "onGroupNodeUndiscovered" && e.text.find(kNodeA) != std::string::npos;
            }))
            return std::string("departure not seen");
        return std::string();
    });
}
