/*
 * Drives a DiscoveryManager by hand and checks which groups and assets it reports, how many
 * fetches it runs and how many lines it logs. Tests pass in SAP, SSDP and Cistech datagrams, host
 * service reports or finished documents, and read the outcome from a recording listener and
 * logger. SSDP notices and service reports lead to HTTP fetches, whose documents are read on a
 * thread of their own, so a test waits for the fetches and then calls settle before it trusts the
 * events. Time matters too: entries lapse when performHousekeeping runs after their age has
 * passed.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <pthread.h>

#include "shared/ExecutorTestSupport.h"
#include "shared/LogLines.h"
#include "shared/PrivateNetwork.h"
#include "shared/RecordingLogger.h"
#include "shared/crypto/Crypto.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/DiscoveryProcessState.h"
#include "shared/discovery/DiscoveryTestSupport.h"
#include "shared/discovery/LocalHttpServer.h"
#include "shared/discovery/SapAnnouncement.h"
#include "shared/discovery/StartedDiscoveryManager.h"

using ConfigurationObjects::DiscoveryConfiguration;

// A second start on a started manager succeeds and does nothing more: the log holds the five lines
// once, not ten. No executor, allocator or listener is set, so a manager with everything off has
// to start and stop without them.
TEST(DiscoveryManagerTest, EverythingDisabledStartsWithTheFiveDisabledLines)
{
    RecordingLogger logger;
    DiscoveryConfiguration configuration;
    DiscoveryManager manager;
    ASSERT_TRUE(manager.configure(&configuration));
    EXPECT_TRUE(manager.start());
    EXPECT_TRUE(manager.start());
    EXPECT_EQ((std::vector<std::string>{"I/DiscoveryManager: zelmar discovery has been disabled",
                                        "I/DiscoveryManager: ssdp discovery has been disabled",
                                        "I/DiscoveryManager: sap discovery has been disabled",
                                        "I/DiscoveryManager: cistech gv1 discovery has been disabled",
                                        "I/DiscoveryManager: dirorezurur discovery has been disabled"}),
              logger.lines());
    EXPECT_TRUE(manager.stop());
    EXPECT_FALSE(manager.isStarted());
}

// Each case switches on one feature and leaves out something it needs. configure then returns
// false and logs exactly one line, for the first thing missing.
TEST(DiscoveryManagerTest, ConfigureNamesTheFirstMissingRequirement)
{
    struct Case
    {
        void (*enable)(DiscoveryConfiguration&);
        const char* error;
    };
    // Zelmar appears twice to fix the order of its checks: with neither value set the certificate
    // is named, and once a certificate is present the private key is. The lambdas capture nothing,
    // which lets them convert to the plain function pointer in Case.
    const Case cases[] = {
        {[](DiscoveryConfiguration& c) { c.zelmar.enabled = true; }, "no X.509 certificate provided for zelmar"},
        {[](DiscoveryConfiguration& c) {
             c.zelmar.enabled = true;
             c.zelmar.security.certificate = "pem";
         },
         "no X.509 private key provided for zelmar"},
        {[](DiscoveryConfiguration& c) { c.ssdp.enabled = true; }, "no interfaceName provided for ssdp"},
        {[](DiscoveryConfiguration& c) { c.sap.enabled = true; }, "no interfaceName provided for sap"},
        {[](DiscoveryConfiguration& c) { c.cistech.enabled = true; }, "no interfaceName provided for cistech"},
        {[](DiscoveryConfiguration& c) { c.dirorezurur.enabled = true; },
         "no X.509 certificate provided for dirorezurur"},
    };
    for (const Case& c : cases)
    {
        RecordingLogger logger;
        DiscoveryConfiguration configuration;
        c.enable(configuration);
        DiscoveryManager manager;
        EXPECT_FALSE(manager.configure(&configuration)) << c.error;
        EXPECT_EQ(std::vector<std::string>{std::string("E/DiscoveryManager: ") + c.error}, logger.lines());
    }
    DiscoveryManager manager;
    // A null configuration is refused through the return value rather than dereferenced.
    EXPECT_FALSE(manager.configure(nullptr));
}

// An interval of 3000 gives 1500 to 2999, so nodes that start together drift apart. The draw is
// random, hence the 200 rounds. For 1 the half rounds down to 0, yet the result has to be 1, since
// an interval of zero would make an advert due at once, over and over.
TEST(DiscoveryManagerTest, RandomizedIntervalStaysInItsHalfOpenRange)
{
    for (int i = 0; i < 200; ++i)
    {
        const uint64_t value = DiscoveryManager::randomizedAdvertisingInterval(3000);
        EXPECT_GE(value, 1500u);
        EXPECT_LT(value, 3000u);
    }
    EXPECT_EQ(1u, DiscoveryManager::randomizedAdvertisingInterval(1));
}

namespace
{
    using DiscoveryTest::RecordingListener;

    // The digest key of a default configuration. The fixture leaves the manager's key at that
    // default, so datagrams signed with this one pass its digest check; a test that changes the
    // key in its configuration would have to sign with the new one.
    const std::string kKey = ConfigurationObjects::DiscoverySap().digestKey;

    // A started manager with every receiver off, fed datagrams by hand.
    struct Fixture : DiscoveryTest::StartedManager
    {
        using StartedManager::StartedManager;

        // Builds a signed announcement for the given group lines and has it processed on the
        // calling thread, so its events are in when this returns. The temporary packet lives until
        // the end of the full expression and so outlasts the call that gets its raw pointer.
        void sap(const std::vector<std::string>& groupLines, const char* node = "{node-b}")
        {
            const auto datagram = SapAnnouncement::buildDatagram(groupLines, node, "", kKey, "224.2.127.254", nullptr);
            manager->processSapPacket(DiscoveryTest::datagramFrom(pool, datagram, "10.0.0.2").get());
        }
        // The host reports a service whose documents only the test hands over.
        void report(const std::string& id, bool gateway = false)
        {
            // A document is dropped when its service is not known, so a test has to report the
            // service before it hands over a document for it.
            manager->platformServiceDiscovered(id.c_str(), DiscoveryTest::unreachableService(id, gateway).c_str());
        }
        // The documents handed over so far are in.
        void settle() { manager->waitForDocuments(); }
        // Fetches that hold a thread: running, or ended and not yet deleted.
        size_t fetchesHoldingThreads()
        {
            // Both containers are read under one hold of the lock. Otherwise a fetch that ends
            // between the two reads could be counted twice or not at all.
            std::lock_guard<std::recursive_mutex> guard(state.lock);
            return state.fetchesInProgress.size() + state.finishedFetches.size();
        }
    };

    // The max-age of one second is what lets the expiry tests sleep 1100 ms and find the device
    // lapsed. Raising the version for the same id asks for a new fetch; repeating it renews the
    // device.
    std::string notify(const std::string& id, int version, const std::string& location)
    {
        return "NOTIFY * HTTP/1.1\r\nX-ZELMAR-ID: " + id + "\r\nX-ZELMAR-CV: " + std::to_string(version) +
               "\r\nLOCATION: " + location + "\r\nCACHE-CONTROL: max-age=1\r\n\r\n";
    }

    // A complete HTTP answer whose Content-Length is taken from the finished body. The comma goes
    // in front of each talk group but the first, so an empty list still gives valid JSON, with
    // "talkGroups":[].
    std::string zelmarResponse(const std::string& device, const std::vector<std::string>& groups)
    {
        std::string body = R"({"thingInfo":{"id":")" + device + R"("},"talkGroups":[)";
        for (size_t i = 0; i < groups.size(); ++i)
            body += (i > 0 ? "," : "") + std::string(R"({"type":1,"id":")") + groups[i] + R"("})";
        body += "]}";
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
}

// The id is folded to upper case: grp-1 and GRP-1 are one group, so the second advert is a
// rediscovery. That advert also carries its own transmit address, and the JSON handed over with
// the rediscovery shows it, so a known group takes over changed details.
TEST(DiscoveryManagerTest, SapGroupsAreDiscoveredRediscoveredAndExpire)
{
    Fixture f([](DiscoveryConfiguration& c) { c.sap.ageTimeoutMs = 100; });
    f.sap({"a=tavricgroup:grp-1 1 239.1.2.3 5000"});
    f.sap({"a=tavricgroup:GRP-1 1 239.1.2.3 5000 239.1.2.4 5002"});
    EXPECT_EQ((std::vector<std::string>{"groupDiscovered GRP-1", "groupRediscovered GRP-1"}), f.listener.events);
    EXPECT_EQ(R"({"id":"GRP-1","rx":{"address":"239.1.2.3","port":5000},"tx":{"address":"239.1.2.4","port":5002},)"
              R"("type":1})",
              f.listener.jsons[1]);
    f.listener.takeEvents();
    // Run right away, well inside the 100 ms age, so nothing may lapse. The same call after 120 ms
    // has to report the group gone.
    f.manager->performHousekeeping();
    EXPECT_TRUE(f.listener.takeEvents().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    f.manager->performHousekeeping();
    EXPECT_EQ(std::vector<std::string>{"groupUndiscovered GRP-1"}, f.listener.takeEvents());
}

// When another node announces a group that this node advertises too, this node draws a new
// interval and so puts its own advert off. With alwaysAdvertise set it ignores the other node. The
// ids differ in case to show that the comparison does not depend on it.
TEST(DiscoveryManagerTest, AnotherNodesAnnouncementBacksOffOursIgnoringCase)
{
    for (const bool always : {false, true})
    {
        RecordingLogger logger;
        logger.setMaxLevel(ILogger::debug);
        Fixture f([always](DiscoveryConfiguration& c) {
            c.sap.enabled = false;
            c.sap.advertising.alwaysAdvertise = always;
        });
        // Advertising needs SAP on: configure a copy with it on but start no receiver for it.
        DiscoveryConfiguration on;
        on.sap.enabled = true;
        on.sap.interfaceName = "lo";
        on.sap.advertising.enabled = true;
        on.sap.advertising.intervalMs = 3000;
        on.sap.advertising.alwaysAdvertise = always;
        f.manager->configure(&on);
        f.manager->advertiseGroup("mixed-Case-id", ConfigurationObjects::Group::gtAudio, "239.1.2.3", 5000, "239.1.2.3",
                                  5000);
        // The same id again with another address. It draws no interval: the expected counts leave
        // room for one draw by the first call and, unless alwaysAdvertise is set, one by the
        // back-off.
        f.manager->advertiseGroup("mixed-Case-id", ConfigurationObjects::Group::gtAudio, "239.9.9.9", 1, "239.9.9.9",
                                  1);
        f.sap({"a=tavricgroup:MIXED-CASE-ID 1 239.1.2.3 5000"});
        EXPECT_EQ(always ? 0u : 1u, findLines(logger, "D/DiscoveryManager", "is advertised by another").size());
        // One line is logged for each draw. With alwaysAdvertise that is 1, from advertising;
        // without it 2, from advertising and from backing off.
        const auto intervals = findLines(logger, "D/DiscoveryManager", "randomizedAdvertisingInterval 3000");
        EXPECT_EQ(always ? 1u : 2u, intervals.size());
    }
}

// Three things are in the manager when it stops: a group heard from another node, a radio asset
// and a group of its own. The first two were reported as discovered and are now reported gone, the
// asset ahead of the group. MINE was never reported to the listener as discovered, so it gets no
// event.
TEST(DiscoveryManagerTest, StopReportsOnlyAssetsAndDiscoveredGroups)
{
    // Long enough that the radio cannot age out before stop, so its event comes from stopping and
    // not from expiry.
    Fixture f([](DiscoveryConfiguration& c) { c.cistech.ageTimeoutMs = 30000; });
    f.sap({"a=tavricgroup:G1 1 239.1.2.3 5000"});
    f.manager->processCistechPacket(
        DiscoveryTest::datagramFrom(f.pool, DiscoveryTest::cistechDatagram("Radio1", "10.0.0.5", "5000"), "10.0.0.9")
            .get());
    f.manager->advertiseGroup("MINE", ConfigurationObjects::Group::gtAudio, "239.1.2.3", 5000, "239.1.2.3", 5000);
    f.listener.takeEvents();
    f.manager->stop();
    const auto events = f.listener.takeEvents();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(0u, events[0].rfind("assetUndiscovered ", 0));
    EXPECT_EQ("groupUndiscovered G1", events[1]);
}

// A radio has no id of its own, so one is derived: the MD5 digest of its name, address and port,
// joined with the address the datagram came from. The same announcement from the same sender
// therefore gives the same id, and the second one is a rediscovery.
TEST(DiscoveryManagerTest, CistechAnnouncementsBecomeAudioAssetsThatExpire)
{
    Fixture f([](DiscoveryConfiguration& c) { c.cistech.ageTimeoutMs = 100; });
    const auto datagram = DiscoveryTest::cistechDatagram("Radio1", "10.0.0.5", "5000");
    const std::string identity = "Radio1|10.0.0.5|5000@10.0.0.9";
    const std::string id = Crypto::md5Digest(reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
    f.manager->processCistechPacket(DiscoveryTest::datagramFrom(f.pool, datagram, "10.0.0.9").get());
    f.manager->processCistechPacket(DiscoveryTest::datagramFrom(f.pool, datagram, "10.0.0.9").get());
    EXPECT_EQ((std::vector<std::string>{"assetDiscovered " + id, "assetRediscovered " + id}), f.listener.events);
    ConfigurationObjects::Group group;
    ASSERT_TRUE(group.deserialize(f.listener.jsons[0].c_str()));
    EXPECT_EQ(id, group.id);
    EXPECT_EQ("Radio1", group.name);
    EXPECT_EQ(ConfigurationObjects::Group::gtAudio, group.type);
    EXPECT_EQ("org.tavric.discovery.cistech", group.source);
    EXPECT_EQ("10.0.0.5", group.rx.address);
    EXPECT_EQ(5000, group.tx.port);
    // The RTCP port is derived, not announced: the media port plus one, here 5000 + 1.
    EXPECT_EQ(5001, group.rtcpPresenceRx.port);
    EXPECT_EQ(1, static_cast<int>(group.txAudio.encoder));
    f.listener.takeEvents();

    RecordingLogger logger;
    // Without a sender there is no way to form the id, so the datagram is refused with an error
    // line. It neither adds an asset nor renews the known one, which is why a single departure
    // follows below.
    f.manager->processCistechPacket(DiscoveryTest::datagramFrom(f.pool, datagram, nullptr).get());
    EXPECT_EQ(1u, findLines(logger, "E/DiscoveryManager", "no source ip address information").size());
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    f.manager->performHousekeeping();
    EXPECT_EQ(std::vector<std::string>{"assetUndiscovered " + id}, f.listener.takeEvents());
}

// Follows a device from its notice to its assets. The location in a notice has to name the host
// that sent it; after that the version decides whether a fetch is needed.
TEST(DiscoveryManagerTest, ZelmarDevicesAreFetchedFromTheirSenderOnly)
{
    // Declared before the fixture, so it is destroyed after it and still stands while the manager
    // ends its fetches. The one answer given here serves every connection.
    LocalHttpServer server(LocalHttpServer::answering({zelmarResponse("DEV-1", {"tg1", "tg2"})}));
    Fixture f;
    const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/cfg";
    auto receive = [&](const std::string& text, const char* sender) {
        f.manager->processSsdpPacket(DiscoveryTest::datagramFrom(f.pool, DiscoveryTest::bytesOf(text), sender).get());
    };

    // A notice naming another host than its sender is never fetched.
    RecordingLogger logger;
    receive(notify("DEV-1", 1, location), "10.0.0.9");
    EXPECT_EQ(1u, findLines(logger, "E/DiscoveryManager", "whose host is not its sender").size());

    receive(notify("DEV-1", 1, location), "127.0.0.1");
    ASSERT_TRUE(eventually([&] { return f.listener.countOf("assetDiscovered ") == 2; }));
    // The second event can show up while the document is still being finished on its thread.
    // Waiting for that thread first keeps takeEvents from running beside it.
    f.settle();
    EXPECT_EQ((std::vector<std::string>{"assetDiscovered tg1", "assetDiscovered tg2"}), f.listener.takeEvents());

    // The same version renews; a higher one drops the assets and fetches again.
    receive(notify("DEV-1", 1, location), "127.0.0.1");
    // Connections are counted from the server's start: still 1, so the repeated version made no
    // request.
    EXPECT_EQ(1, server.connections());
    receive(notify("DEV-1", 2, location), "127.0.0.1");
    // Read without waiting: the old assets are dropped while the notice is processed, before the
    // new document can bring them back.
    EXPECT_EQ((std::vector<std::string>{"assetUndiscovered tg1", "assetUndiscovered tg2"}), f.listener.takeEvents());
    ASSERT_TRUE(eventually([&] { return f.listener.countOf("assetDiscovered ") == 2; }));
    EXPECT_EQ(2, server.connections());
    f.manager->performHousekeeping();
}

// A gateway is configured from two documents, fetched as a pair. The line break in the address
// makes the requests fail as they begin, so the failure is known before platformServiceDiscovered
// returns, and the pair as a whole ends in one error line instead of one for each half.
TEST(DiscoveryManagerTest, AFailedBeginFetchCompletesTheGatewayPairOnce)
{
    RecordingLogger logger;
    Fixture f;
    const ConfigurationObjects::PlatformDiscoveredService service = [] {
        ConfigurationObjects::PlatformDiscoveredService s;
        s.id = "gw";
        s.type = "_dedozuvi._tcp";
        s.address.address = "bad host\r\nX: y";
        return s;
    }();
    f.manager->platformServiceDiscovered("gw", service.serialize(-1).c_str());
    EXPECT_EQ(1u, findLines(logger, "E/DiscoveryManager", "dirorezurur interrogation failed").size());
    f.settle();
    EXPECT_TRUE(f.listener.events.empty());
    f.manager->performHousekeeping();
}

// A channel's id is the MD5 digest of its name, its key and its two addresses, so the same
// documents handed over twice rediscover the asset instead of adding another. The port, 4000 here,
// is not part of the id.
TEST(DiscoveryManagerTest, DirorezururAssetsAreKeyedByTheirChannelId)
{
    Fixture f;
    f.report("gw", true);
    const char* tww = R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"A","comsec_key":"k"}]})";
    const char* gateway = R"([{"ingress":{"enabled":true,"address":"10.1.1.1","port":4000},)"
                          R"("egress":{"enabled":true,"address":"10.1.1.1","port":4000}}])";
    f.manager->processDirorezururConfiguration("gw", tww, gateway);
    // Settling between the calls matters: a document that still waits is replaced by a newer one
    // of the same service, and then there would be no second event to see.
    f.settle();
    f.manager->processDirorezururConfiguration("gw", tww, gateway);
    f.settle();
    const std::string identity = "A|k|10.1.1.1|10.1.1.1";
    const std::string id = Crypto::md5Digest(reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
    EXPECT_EQ((std::vector<std::string>{"assetDiscovered " + id, "assetRediscovered " + id}), f.listener.events);
    RecordingLogger logger;
    // The first of the two documents is cut short. The pair is refused with one error line even
    // though its other half is well formed.
    f.manager->processDirorezururConfiguration("gw", "{", gateway);
    f.settle();
    EXPECT_EQ(1u, findLines(logger, "E/DiscoveryManager", "failed to parse dirorezurur configuration").size());
}

// onPacketReceived hands each packet to the queue under a context number. Here 4 is a number
// without a handler, while 2 has one but comes with a packet of zero bytes; each is dropped with a
// line of its own.
TEST(DiscoveryManagerTest, APacketOfAnUnknownContextIsDropped)
{
    RecordingLogger logger;
    TestQueue queue("engineMainQ");
    BufferPool pool;
    auto manager = makeReferenced<DiscoveryManager>();
    manager->setTaskExecutor(&queue.executor());
    manager->onPacketReceived(4, DiscoveryTest::datagramFrom(pool, {1, 2, 3}, nullptr));
    manager->onPacketReceived(2, pool.allocate(nullptr, 0));
    // An empty task that returns once the two packets before it have been handled, so the log is
    // complete.
    queue.run([] {});
    EXPECT_EQ(1u, findLines(logger, "E/DiscoveryManager", "packet for an unknown context").size());
    EXPECT_EQ(1u, findLines(logger, "W/DiscoveryManager", "no data in inbound packet").size());
}

// Each notice raises the version, so each would start a fetch. Up to the cap they do; past it a
// notice is dropped whole, without noting its version, and the drops share one warning.
TEST(DiscoveryManagerTest, ANoticeFloodRunsNoMoreFetchesThanTheCapAndSaysSoOnce)
{
    // The device accepts and never answers: every fetch stays in progress until cancelled.
    LocalHttpServer::Options options;
    // Accepted connections stay open without an answer, so no fetch can end and make room while
    // the flood runs.
    options.silent = true;
    LocalHttpServer server(options);
    const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/cfg";
    const size_t cap = ConfigurationObjects::DiscoveryDefaults::MAX_FETCHES_IN_PROGRESS;
    RecordingLogger logger;
    Fixture f;
    // Versions 1 to 16 fill the cap, and the other 284 notices are turned away.
    for (int version = 1; version <= 300; ++version)
        f.ssdp(notify("DEV-1", version, location));
    EXPECT_EQ(cap, f.fetchesInProgress());
    // One line for the 284 notices dropped.
    EXPECT_EQ(1u, findLines(logger, "W/DiscoveryManager").size());
    EXPECT_EQ(1u, findLines(logger, "W/DiscoveryManager",
                            "} 16 configuration fetches in progress, at most 16 - dropping the notice of DEV-1")
                      .size());

    // A dropped notice left the table as it was: once the fetches end, the next one is fetched.
    f.manager->cancelFetches();
    // Cancelling is not a failure of the host: the very next notice from it is fetched, where a
    // failed fetch would have held the host back for a while.
    EXPECT_EQ(0u, f.fetchesInProgress());
    f.ssdp(notify("DEV-1", 301, location));
    EXPECT_EQ(1u, f.fetchesInProgress());
    // Its thread logs into whichever logger is current: end it before the next logger takes over.
    f.manager->cancelFetches();

    // A gateway needs two fetches at once, so a cap of one drops it.
    RecordingLogger gatewayLogger;
    // The count stays at 0: half a pair would be of no use, so room for both fetches is needed
    // before either starts.
    Fixture one([](DiscoveryConfiguration& c) { c.maxFetchesInProgress = 1; });
    ConfigurationObjects::PlatformDiscoveredService gateway;
    gateway.id = "gw";
    gateway.type = "_dedozuvi._tcp";
    gateway.address.address = "127.0.0.1";
    one.manager->platformServiceDiscovered("gw", gateway.serialize(-1).c_str());
    EXPECT_EQ(0u, one.fetchesInProgress());
    EXPECT_EQ(1u, findLines(gatewayLogger, "W/DiscoveryManager", "at most 1 - dropping the notice of gw").size());
}

// A fetch that has ended still holds its thread until it is deleted. If only running fetches
// counted towards the cap, quick answers could pile up threads, so the running and the ended ones
// are counted together after each notice.
TEST(DiscoveryManagerTest, EndedFetchesAreDeletedBeforeNewOnesStartSoTheirThreadsStayWithinTheCap)
{
    // A device that answers at once: its fetches end in a moment and wait to be deleted.
    LocalHttpServer server(LocalHttpServer::answering({zelmarResponse("DEV-1", {})}));
    const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/cfg";
    RecordingLogger logger;
    Fixture f([](DiscoveryConfiguration& c) { c.maxFetchesInProgress = 4; });
    for (int version = 1; version <= 100; ++version)
    {
        f.ssdp(notify("DEV-1", version, location));
        ASSERT_LE(f.fetchesHoldingThreads(), 4u) << version;
        // Gives a fetch time to end before the next notice. More than 4 connections in all then
        // prove that places were used again, not merely that later notices were dropped.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(eventually([&] { return f.fetchesInProgress() == 0; }));
    EXPECT_GT(server.connections(), 4);
}

// Makes thread creation fail for real and checks that the failure stays with the one fetch: it is
// logged as failed, and the queue still runs tasks afterwards.
TEST(DiscoveryManagerTest, AFetchWhoseThreadCannotBeMadeFailsAndTheQueueGoesOn)
{
    // In a child process of its own, where the default thread stack is made too large to map.
    RUN_IN_PRIVATE_NETWORK("", [] {
        RecordingLogger logger;
        TestQueue queue("engineMainQ");
        BufferPool pool;
        auto manager = makeReferenced<DiscoveryManager>();
        manager->setTaskExecutor(&queue.executor());
        DiscoveryConfiguration configuration;
        manager->configure(&configuration);
        manager->start();

        // Two copies of the default attributes: one is changed, the other kept to restore the
        // default. Both are filled in by the get calls and have to be destroyed afterwards.
        pthread_attr_t original;
        pthread_attr_t huge;
        pthread_getattr_default_np(&original);
        pthread_getattr_default_np(&huge);
        // 2^62 bytes is more than an address space can hold. The default is changed after the
        // queue and the manager have been started, so that the thread it stops is the fetch's.
        pthread_attr_setstacksize(&huge, size_t(1) << 62);
        pthread_setattr_default_np(&huge);
        manager->onPacketReceived(
            DiscoveryManager::ctxSsdp,
            DiscoveryTest::datagramFrom(pool, DiscoveryTest::bytesOf(notify("DEV-1", 1, "http://127.0.0.1:9/cfg")),
                                        "127.0.0.1"));
        // The notice is handled on the queue, so this waits for it while the huge default is still
        // in force. Restoring the default any earlier could let the thread start.
        queue.run([] {});
        pthread_setattr_default_np(&original);
        pthread_attr_destroy(&huge);
        pthread_attr_destroy(&original);
        manager->stop();

        // The lambda's return type is deduced, so each return has to give a std::string; a bare
        // literal here would not compile beside the others.
        if (findLines(logger, "E/UrlRetriever", "cannot start a fetch thread").size() != 1)
            return std::string("no line for the thread that could not be made");
        if (findLines(logger, "E/DiscoveryManager", "zelmar interrogation failed").size() != 1)
            return std::string("the fetch did not fail");
        bool ranAfter = false;
        queue.run([&] { ranAfter = true; });
        return std::string(ranAfter ? "" : "the queue stopped");
    });
}

namespace
{
    // The version is fixed at 1, so a second notice for the same id is a renewal and asks for no
    // new fetch.
    std::string notifyFor(const std::string& id, const std::string& location)
    {
        return "NOTIFY * HTTP/1.1\r\nX-ZELMAR-ID: " + id + "\r\nX-ZELMAR-CV: 1\r\nLOCATION: " + location +
               "\r\nCACHE-CONTROL: max-age=1\r\n\r\n";
    }

    size_t countOf(const std::vector<std::string>& events, const std::string& prefix)
    {
        // rfind from position 0 can match nowhere but at the start, which makes it a test for a
        // prefix.
        return static_cast<size_t>(
            std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
    }
}

// Of 1000 new devices the first 100, DEV-0 to DEV-99, are taken. DEV-100 is the first one dropped
// and gives the warning its text; the 899 after it add no line. The bound applies to new devices,
// so a known one can still renew when the table is full.
TEST(DiscoveryManagerTest, NoticesOfNewDevicesStopAtTheServicesBoundWithOneLine)
{
    Fixture f([](DiscoveryConfiguration& c) { c.maxServices = 100; });
    // Stopped, so that no fetch and no fetch bound stands in front of the table.
    f.manager->stop();
    RecordingLogger logger;
    for (int i = 0; i < 1000; ++i)
        f.ssdp(notifyFor("DEV-" + std::to_string(i), "http://127.0.0.1:9/cfg"));
    // A known device is still renewed at the bound.
    f.ssdp(notifyFor("DEV-0", "http://127.0.0.1:9/cfg"));
    EXPECT_EQ(1u, findLines(logger, "W/DiscoveryManager").size());
    EXPECT_EQ(1u, findLines(logger, "W/DiscoveryManager",
                            "} 100 ssdp devices known, at most 100 - dropping the notice of DEV-100")
                      .size());

    // Only the devices taken expire; then new ones are taken again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    f.manager->performHousekeeping();
    // They lapse together: one line, not one per device.
    EXPECT_EQ(1u, findLines(logger, "W/DiscoveryManager", "has disappeared").size());
    // A fresh logger, so that the earlier warnings do not count. No warning for DEV-NEW means it
    // found a free place, because the lapsed devices had left the table.
    RecordingLogger after;
    f.ssdp(notifyFor("DEV-NEW", "http://127.0.0.1:9/cfg"));
    EXPECT_TRUE(findLines(after, "W/DiscoveryManager").empty());
}

// The max-age here is about 10^20, more than the 1.8 * 10^19 that 64 bits hold. It has to be cut
// to the longest validity: a value that wrapped round or turned negative could make the device
// lapse at once.
TEST(DiscoveryManagerTest, AHugeMaxAgeKeepsTheDeviceForTheLongestValidity)
{
    // With room for one device, whether DEV-1 is still known shows from outside: a second device
    // is turned away for as long as it is.
    Fixture f([](DiscoveryConfiguration& c) { c.maxServices = 1; });
    f.manager->stop();
    RecordingLogger logger;
    f.ssdp("NOTIFY * HTTP/1.1\r\nX-ZELMAR-ID: DEV-1\r\nX-ZELMAR-CV: 1\r\nLOCATION: http://127.0.0.1:9/cfg\r\n"
           "CACHE-CONTROL: max-age=99999999999999999999\r\n\r\n");
    f.manager->performHousekeeping();
    EXPECT_TRUE(findLines(logger, "W/DiscoveryManager", "has disappeared").empty());
    // Still known: it holds the one place.
    f.ssdp(notifyFor("DEV-2", "http://127.0.0.1:9/cfg"));
    EXPECT_EQ(
        1u, findLines(logger, "W/DiscoveryManager", "} 1 ssdp devices known, at most 1 - dropping the notice of DEV-2")
                .size());
}

// The hold after a failure belongs to the host, not to the device id. All 200 notices name one
// host, so after the first 404 the others start no fetch, whatever id they carry.
TEST(DiscoveryManagerTest, ADeviceWhoseFetchFailedIsHeldBackAndItsFailuresAreOneLine)
{
    LocalHttpServer server(LocalHttpServer::answering({"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}));
    const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/cfg";
    RecordingLogger logger;
    Fixture f;
    for (int i = 0; i < 200; ++i)
    {
        f.ssdp(notifyFor("DEV-" + std::to_string(i), location));
        // Waits for the failure to be recorded before the next notice comes. Without this, several
        // fetches could start before the hold is in place.
        ASSERT_TRUE(eventually([&] { return f.fetchesInProgress() == 0; })) << i;
    }
    // One fetch: the device failed it, and every later notice came within its hold.
    EXPECT_EQ(1, server.connections());
    EXPECT_EQ(1u, findLines(logger, "E/DiscoveryManager", "zelmar interrogation failed").size());
    EXPECT_EQ(
        1u,
        findLines(logger, "W/DiscoveryManager", "} configuration fetches from 127.0.0.1 failed, next one in ").size());
    // The two lines above are all there is: one error for the failed fetch and one warning for the
    // hold, with nothing for the 199 notices held back.
    EXPECT_EQ(2u, findLines(logger, "W/DiscoveryManager").size() + findLines(logger, "E/DiscoveryManager").size());

    f.manager->performHousekeeping();

    // Failures of many devices, each failing at once, are one line of each kind.
    RecordingLogger many;
    Fixture g;
    for (const char* type : {"_zqvzelmarcore._tcp", "_dedozuvi._tcp"})
    {
        for (int i = 0; i < 20; ++i)
        {
            ConfigurationObjects::PlatformDiscoveredService service;
            service.id = "svc-" + std::to_string(i);
            service.type = type;
            service.uri = "/cfg";
            // Each address is different, so no hold stands in the way and each service fails by
            // itself. The blank and the line break make the request fail before any connection is
            // tried: 20 failures of each type, one line for each type.
            service.address.address = std::string("bad host ") + type + std::to_string(i) + "\r\n";
            service.address.port = 80;
            g.manager->platformServiceDiscovered(service.id.c_str(), service.serialize(-1).c_str());
        }
    }
    EXPECT_EQ(1u, findLines(many, "E/DiscoveryManager", "zelmar interrogation failed").size());
    EXPECT_EQ(1u, findLines(many, "E/DiscoveryManager", "dirorezurur interrogation failed").size());
    g.manager->performHousekeeping();
}

// The host is both the sender and the place named, which gets the notice past the sender check.
// The blank in "/c fg" then makes the retriever refuse the request before it connects. Fifty
// refusals leave one line from the retriever and one from the manager.
TEST(DiscoveryManagerTest, LinesOfFailedFetchesFromDevicesThatNameThemselvesAreOne)
{
    RecordingLogger logger;
    Fixture f;
    // Each from a host of its own, so that no hold after a failure stands in front of the fetch.
    for (int i = 1; i <= 50; ++i)
    {
        const std::string host = "127.0.0." + std::to_string(i);
        f.ssdp(notifyFor("DEV-" + std::to_string(i), "http://" + host + "/c fg"), host.c_str());
    }
    EXPECT_EQ(1u, findLines(logger, "E/UrlRetriever").size());
    EXPECT_EQ(1u, findLines(logger, "E/UrlRetriever", "refusing a request whose host, method or URI holds").size());
    EXPECT_EQ(1u, findLines(logger, "E/DiscoveryManager", "zelmar interrogation failed").size());
    f.manager->performHousekeeping();
}

// Two bounds work together: 30 groups for a node and 100 for all nodes. The counts below add up
// over the whole test, since events are not taken until the groups expire.
TEST(DiscoveryManagerTest, SapAdvertsAddNoMoreGroupsThanTheBoundsOfANodeAndOfAllWithOneLine)
{
    Fixture f([](DiscoveryConfiguration& c) {
        c.maxSapGroups = 100;
        c.maxSapGroupsPerNode = 30;
        c.sap.ageTimeoutMs = 200;
    });
    RecordingLogger logger;
    // Announces `count` groups numbered from `first` under one node's id. Different ranges give
    // new groups; a number used before gives a known one.
    auto advert = [&](const char* node, size_t count, size_t first) {
        std::vector<std::string> lines;
        for (size_t i = first; i < first + count; ++i)
            lines.push_back("a=tavricgroup:G-" + std::to_string(i) + " 1 239.1.2.3 5000");
        f.sap(lines, node);
    };
    // One node's 45 new groups an advert, three adverts: its bound holds.
    for (size_t i = 0; i < 3; ++i)
        advert("{node-a}", 45, i * 45);
    EXPECT_EQ(30u, countOf(f.listener.events, "groupDiscovered "));
    // Further nodes fill the table to its bound and no further.
    for (const char* node : {"{node-b}", "{node-c}", "{node-d}", "{node-e}"})
        advert(node, 45, 1000 + 100 * static_cast<size_t>(node[6] - 'a'));
    EXPECT_EQ(100u, countOf(f.listener.events, "groupDiscovered "));
    // A group already known is still renewed by a node past its bound.
    advert("{node-a}", 1, 0);
    EXPECT_EQ(1u, countOf(f.listener.events, "groupRediscovered G-0"));
    const auto warnings = findLines(logger, "W/DiscoveryManager");
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos,
              warnings[0].find("dropping 15 new groups of node {NODE-A}: 30 groups known, at most 100; 30 of them "
                               "from that node, at most 30"));

    // Expiry gives the room back, to the table and to each node.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    f.manager->performHousekeeping();
    EXPECT_EQ(100u, countOf(f.listener.takeEvents(), "groupUndiscovered "));
    // The same node gets 30 new groups in again, so expiry lowered its own count too. Had only the
    // table been emptied, none of these would have entered.
    advert("{node-a}", 45, 5000);
    EXPECT_EQ(30u, countOf(f.listener.takeEvents(), "groupDiscovered "));
}

// Radios and talk groups from documents are counted apart, each against its own bound, so a crowd
// of radios cannot keep a device's talk groups out.
TEST(DiscoveryManagerTest, CistechRadiosAndDocumentTalkGroupsStopAtTheirOwnBounds)
{
    Fixture f([](DiscoveryConfiguration& c) {
        c.maxCistechAssets = 20;
        c.maxDocumentAssets = 5;
        c.cistech.ageTimeoutMs = 200;
    });
    RecordingLogger logger;
    auto radio = [&](int i) {
        const std::string name = "Radio" + std::to_string(i);
        f.manager->processCistechPacket(
            DiscoveryTest::datagramFrom(f.pool, DiscoveryTest::cistechDatagram(name.c_str(), "10.0.0.5", "5000"),
                                        "10.0.0.9")
                .get());
    };
    for (int i = 0; i < 100; ++i)
        radio(i);
    EXPECT_EQ(20u, countOf(f.listener.events, "assetDiscovered "));
    // Radio0 is among the 20 known, so it is renewed although the table is full.
    radio(0);
    EXPECT_EQ(1u, countOf(f.listener.events, "assetRediscovered "));
    EXPECT_EQ(1u, findLines(logger, "W/DiscoveryManager", "} 20 cistech radios known, at most 20 - dropping").size());

    // A document's talk groups have bounds of their own, which the radios do not fill: in number,
    // and in size (tg0's name makes its JSON too long).
    std::string doc = R"({"thingInfo":{"id":"DEV-1"},"talkGroups":[)";
    // Eight talk groups for five places. tg0 is too long and is dropped without using a place, tg1
    // to tg5 enter, and tg6 and tg7 find no room: 3 dropped in all, as the line says.
    for (int i = 0; i < 8; ++i)
        doc += (i > 0 ? "," : "") + std::string(R"({"type":1,"id":"tg)") + std::to_string(i) + R"(","name":")" +
               std::string(i == 0 ? 5000 : 4, 'n') + R"("})";
    doc += "]}";
    f.listener.takeEvents();
    f.report("DEV-1");
    // The flag is false for a service that the host reports and true for a device known from its
    // SSDP notices.
    f.manager->processZelmarConfiguration("DEV-1", false, doc.c_str());
    f.settle();
    const auto events = f.listener.takeEvents();
    EXPECT_EQ(5u, countOf(events, "assetDiscovered tg"));
    EXPECT_EQ(0u, countOf(events, "assetDiscovered tg0"));
    EXPECT_EQ(
        1u, findLines(logger, "W/DiscoveryManager", "} dropping 3 talk groups of a device document: 5 known, at most 5")
                .size());
    EXPECT_EQ(2u, findLines(logger, "W/DiscoveryManager").size());

    // Radios that fall silent give their room back.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    f.manager->performHousekeeping();
    // Exactly the 20 radios go. The five talk groups do not age like radios; they stay for as long
    // as their service does.
    EXPECT_EQ(20u, countOf(f.listener.takeEvents(), "assetUndiscovered "));
    for (int i = 100; i < 130; ++i)
        radio(i);
    EXPECT_EQ(20u, countOf(f.listener.takeEvents(), "assetDiscovered "));
}

// Two kinds of unreadable datagram take turns, 200 in all, and share one warning, whose text comes
// from the first: an announcement signed with a key the manager does not use. None of them reaches
// the listener.
TEST(DiscoveryManagerTest, UnreadableSapAdvertsAreOneLine)
{
    Fixture f;
    RecordingLogger logger;
    auto forged = SapAnnouncement::buildDatagram({"a=tavricgroup:G 1 239.1.2.3 5000"}, "{node-b}", "", "{wrong-key}",
                                                 "224.2.127.254", nullptr);
    for (int i = 0; i < 100; ++i)
    {
        f.manager->processSapPacket(DiscoveryTest::datagramFrom(f.pool, forged, "10.0.0.2").get());
        f.manager->processSapPacket(DiscoveryTest::datagramFrom(f.pool, {0x24, 0, 1, 1, 0, 0, 0, 0}, "10.0.0.2").get());
    }
    const auto warnings = findLines(logger, "W/DiscoveryManager");
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find("digest does not check out"));
    EXPECT_TRUE(f.listener.events.empty());
}

namespace
{
    // Takes the version as text, so that a test can announce numbers no integer type holds and
    // spellings that are not plain digits.
    std::string notifyWithVersion(const std::string& id, const std::string& version, const std::string& location)
    {
        return "NOTIFY * HTTP/1.1\r\nX-ZELMAR-ID: " + id + "\r\nX-ZELMAR-CV: " + version + "\r\nLOCATION: " + location +
               "\r\nCACHE-CONTROL: max-age=1\r\n\r\n";
    }

    // Talk groups first..first+count of a device, each naming a key a device does not set.
    std::string talkGroupsDocument(const std::string& device, int first, int count)
    {
        std::string doc = R"({"thingInfo":{"id":")" + device + R"("},"talkGroups":[)";
        for (int i = first; i < first + count; ++i)
            doc += (i > first ? "," : "") + std::string(R"({"type":1,"id":"tg)") + std::to_string(i) +
                   R"(","capture":true})";
        return doc + "]}";
    }
}

// Ten devices each bring a document whose talk groups are all refused, an empty one and a good
// one, and then all leave. The events have to be complete, one for each talk group, while the log
// keeps to about one line for each kind of message.
TEST(DiscoveryManagerTest, DocumentsAndDeparturesOfDevicesAreALineOfEachKindNotOneATalkGroup)
{
    Fixture f;
    // Stopped: notices enter the table without a fetch; the documents come as fetches hand them.
    f.manager->stop();
    // All 300 talk groups name their password by a file reference, which the parser refuses in a
    // document from a device. Nothing of this document enters the table.
    std::string refused = R"({"thingInfo":{"id":"x"},"talkGroups":[)";
    for (int i = 0; i < 300; ++i)
        refused += (i > 0 ? "," : "") + std::string(R"({"type":1,"id":"r)") + std::to_string(i) +
                   R"(","cryptoPassword":"@file:///etc/key"})";
    refused += "]}";
    RecordingLogger logger;
    const auto start = std::chrono::steady_clock::now();
    constexpr int kDevices = 10;
    constexpr int kTalkGroups = 30;
    for (int d = 0; d < kDevices; ++d)
    {
        const std::string device = "DEV-" + std::to_string(d);
        f.ssdp(notifyFor(device, "http://127.0.0.1:9/cfg"));
        // As fetches that end one after another hand them over, each read before the next comes.
        for (const std::string& doc : {refused, std::string(R"({"thingInfo":{"id":"x"},"talkGroups":[]})"),
                                       talkGroupsDocument(device, d * kTalkGroups, kTalkGroups)})
        {
            f.manager->processZelmarConfiguration(device.c_str(), true, doc.c_str());
            // Without this a later document could take the place of one still waiting, and the
            // lines counted below might never be written.
            f.settle();
        }
    }
    EXPECT_EQ(size_t(kDevices * kTalkGroups), countOf(f.listener.takeEvents(), "assetDiscovered "));
    // Half the devices raise their version, and all of them then go quiet.
    for (int d = 0; d < kDevices / 2; ++d)
        f.ssdp(notifyWithVersion("DEV-" + std::to_string(d), "2", "http://127.0.0.1:9/cfg"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    f.manager->performHousekeeping();
    EXPECT_EQ(size_t(kDevices * kTalkGroups), countOf(f.listener.takeEvents(), "assetUndiscovered "));

    // A line of each kind, each counting what its kind held back (on a machine slow enough to
    // take 10 s, one more of each a 10 s): no kind's flood hides another kind.
    const auto windows = static_cast<size_t>(1 + (std::chrono::steady_clock::now() - start) / std::chrono::seconds(10));
    const auto references = findLines(logger, "E/ZelmarParser: refusing 300 of 300 talk groups whose cryptoPassword");
    const auto empty = findLines(logger, "E/ZelmarParser: no talk group elements found");
    const auto unreadable = findLines(logger, "E/DiscoveryManager: failed to parse zelmar configuration");
    const auto dropped = findLines(logger, "W/ZelmarParser: dropped what a device does not set");
    for (const auto* kind : {&references, &empty, &unreadable, &dropped})
    {
        ASSERT_GE(kind->size(), 1u);
        EXPECT_LE(kind->size(), windows);
    }
    // Three kinds of error are expected: refused references, empty documents and documents that
    // could not be used. A fourth kind would break this limit.
    EXPECT_LE(findLines(logger, "E/").size(), 3 * windows);
    const auto departures = findLines(logger, "W/DiscoveryManager");
    ASSERT_GE(departures.size(), 1u);
    // Two kinds of departure are warned about: assets removed with their service and devices that
    // lapsed. DEV-0 was the first to raise its version, so the first warning names it and its 30
    // assets.
    EXPECT_LE(departures.size(), 2 * windows);
    EXPECT_NE(std::string::npos, departures[0].find("has removed due to it's hosting service being removed (30 assets "
                                                    "of service 'DEV-0')"));
}

// Three reports that lead nowhere, repeated 100 times: a service gone that was never known, a
// service of a type the manager does not use, and a description that is not valid JSON. The 300
// calls share one line, and its text is that of the first call.
TEST(DiscoveryManagerTest, WhatTheHostReportsOfTheLansServicesIsALineAtATimeNotOneACall)
{
    Fixture f;
    ConfigurationObjects::PlatformDiscoveredService printer;
    printer.id = "printer";
    printer.type = "_ipp._tcp";
    RecordingLogger logger;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
    {
        f.manager->platformServiceUndiscovered(("gone-" + std::to_string(i)).c_str());
        f.manager->platformServiceRediscovered("printer", printer.serialize(-1).c_str());
        f.manager->platformServiceRediscovered("bad", "{");
    }
    const auto windows = static_cast<size_t>(1 + (std::chrono::steady_clock::now() - start) / std::chrono::seconds(10));
    // The calls log at two levels, so errors and warnings are gathered into one list and the limit
    // holds for both together.
    std::vector<std::string> lines = findLines(logger, "E/DiscoveryManager", "platformService");
    for (const std::string& line : findLines(logger, "W/DiscoveryManager", "platformService"))
        lines.push_back(line);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), windows);
    EXPECT_NE(std::string::npos, lines[0].find("TODO platformServiceUndiscovered gone-0")) << lines[0];
}

// Talk groups are filed under the id of the notice or report that led to them, not under the id
// inside the document, here SOMEONE-ELSE. Otherwise they would stay behind when DEV-A leaves. The
// bound of 3 shows this as well: any left over would take a place the next three need.
TEST(DiscoveryManagerTest, TalkGroupsLeaveWithTheDeviceWhoseNoticeBroughtThemWhateverItsDocumentCallsIt)
{
    const std::string document = zelmarResponse("SOMEONE-ELSE", {"tg1", "tg2", "tg3"});
    LocalHttpServer server(LocalHttpServer::answering({document}));
    const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/cfg";
    Fixture f([](DiscoveryConfiguration& c) { c.maxDocumentAssets = 3; });
    const std::vector<std::string> three = {"tg1", "tg2", "tg3"};
    // Keeps the events that start with the prefix and returns what follows it, in order, so that
    // ids can be compared without the event names.
    auto idsOf = [](std::vector<std::string> events, const char* prefix) {
        std::vector<std::string> ids;
        for (const std::string& e : events)
            if (e.rfind(prefix, 0) == 0)
                ids.push_back(e.substr(std::strlen(prefix)));
        return ids;
    };
    auto entered = [&] {
        EXPECT_TRUE(eventually([&] { return f.listener.countOf("assetDiscovered ") == 3; }));
        f.settle();
        return idsOf(f.listener.takeEvents(), "assetDiscovered ");
    };

    f.ssdp(notify("DEV-A", 1, location));
    EXPECT_EQ(three, entered());
    // A higher version takes them away and brings them again.
    f.ssdp(notify("DEV-A", 2, location));
    EXPECT_EQ(three, idsOf(f.listener.takeEvents(), "assetUndiscovered "));
    EXPECT_EQ(three, entered());
    // The device's max-age passes: they go with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    f.manager->performHousekeeping();
    EXPECT_EQ(three, idsOf(f.listener.takeEvents(), "assetUndiscovered "));
    // A document that comes after its device left would stay for good: it is dropped.
    const std::string body = document.substr(document.find("\r\n\r\n") + 4);
    RecordingLogger logger;
    f.manager->processZelmarConfiguration("DEV-A", true, body.c_str());
    f.settle();
    EXPECT_TRUE(f.listener.takeEvents().empty());
    EXPECT_EQ(1u, findLines(logger, "W/DiscoveryManager", "configuration of 'DEV-A', a device that has left").size());
    // The table is empty: a service the host reports takes the three places, and leaves with them.
    f.report("HOST-REPORTED");
    f.manager->processZelmarConfiguration("HOST-REPORTED", false, body.c_str());
    EXPECT_EQ(three, entered());
    // Given in lower case, though the service was reported in upper case: the lookup ignores case.
    f.manager->removeAssetsForService("host-reported");
    EXPECT_EQ(three, idsOf(f.listener.takeEvents(), "assetUndiscovered "));
}

// A fetch follows a version higher than the last one taken. Each case announces its versions in
// turn and counts the fetches, which shows how the numbers were read.
TEST(DiscoveryManagerTest, VersionsAreWholeNumbersOf64BitsAndOneBeyondIsRefusedNamingIt)
{
    LocalHttpServer server(LocalHttpServer::answering({zelmarResponse("DEV", {"tg1"})}));
    const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/cfg";
    struct Case
    {
        std::vector<std::string> versions; // announced in turn
        int fetches;
        const char* refused; // the line of a version beyond 64 bits
    };
    // 4294967299 is 2^32 + 3: cut to 32 bits it would be 3, and the 4 and 5 after it would look
    // newer and be fetched. 18446744073709551621 is 2^64 + 5: wrapped it would be 5, and the 4 and
    // 5 after it would bring nothing. Instead it is ignored, so both of them are fetched.
    const Case cases[] = {
        {{"4294967295", "4294967296", "4294967296"}, 2, nullptr},
        {{"4294967299", "4", "5", "4294967299"}, 1, nullptr},
        {{"18446744073709551614", "18446744073709551615", "18446744073709551615"}, 2, nullptr},
        {{"18446744073709551621", "4", "5"},
         2,
         "} ssdp zelmar device DEV-3 announces version 18446744073709551621, beyond 64 bits - ignored"},
        {{"7", "18446744073709551616", "6"}, 1, "announces version 18446744073709551616, beyond 64 bits"},
        {{"+12abc", "0012", "-13", "13"}, 2, nullptr},
    };
    int device = 0;
    for (const Case& c : cases)
    {
        RecordingLogger logger;
        Fixture f;
        // The server is shared by all cases, so each one counts from where the last left off. The
        // manager is new each time and starts with no device known.
        const int before = server.connections();
        const std::string id = "DEV-" + std::to_string(device++);
        for (const std::string& version : c.versions)
        {
            f.ssdp(notifyWithVersion(id, version, location));
            // Lets each fetch end before the next version comes, so the count depends on the
            // versions alone and not on timing.
            ASSERT_TRUE(eventually([&] { return f.fetchesInProgress() == 0; })) << version;
        }
        EXPECT_EQ(c.fetches, server.connections() - before) << c.versions[0];
        // A case without a refused version looks for the general text instead and has to find
        // none.
        EXPECT_EQ(c.refused != nullptr ? 1u : 0u,
                  findLines(logger, "E/DiscoveryManager", c.refused != nullptr ? c.refused : "beyond 64 bits").size())
            << c.versions[0];
        f.manager->performHousekeeping();
    }
}
