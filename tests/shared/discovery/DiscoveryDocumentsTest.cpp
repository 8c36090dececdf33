// Which talk groups a manager keeps as devices come, change and go while their documents are on
// their way: after each story the table holds exactly what the live devices' latest documents
// name. Devices are HTTP servers on 127.0.0.1 whose notices the manager reads as its receivers
// would hand them over.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <set>
#include <thread>

#include "shared/ExecutorTestSupport.h"
#include "shared/LogLines.h"
#include "shared/RecordingLogger.h"
#include "shared/discovery/LocalHttpServer.h"
#include "shared/discovery/StartedDiscoveryManager.h"
#include "shared/runtime/TavricSemaphore.h"

namespace
{
    using namespace std::chrono_literals;

    struct Manager : DiscoveryTest::StartedManager
    {
        using StartedManager::StartedManager;

        void notice(const std::string& id, int version, const std::string& location, int maxAgeSecs = 60)
        {
            ssdp("NOTIFY * HTTP/1.1\r\nX-ZELMAR-ID: " + id + "\r\nX-ZELMAR-CV: " + std::to_string(version) +
                 "\r\nLOCATION: " + location + "\r\nCACHE-CONTROL: max-age=" + std::to_string(maxAgeSecs) +
                 "\r\n\r\n");
        }
        // Once every fetch ended and its document is in: the assets the listener holds.
        std::set<std::string> held()
        {
            EXPECT_TRUE(eventually([&] { return fetchesInProgress() == 0; }, 10s));
            manager->waitForDocuments();
            std::set<std::string> ids;
            for (const std::string& event : listener.events)
            {
                const std::string id = event.substr(event.find(' ') + 1);
                if (event.rfind("assetDiscovered ", 0) == 0)
                {
                    EXPECT_TRUE(ids.insert(id).second) << "discovered twice: " << id;
                }
                else if (event.rfind("assetUndiscovered ", 0) == 0)
                {
                    EXPECT_EQ(1u, ids.erase(id)) << "undiscovered, never discovered: " << id;
                }
            }
            EXPECT_EQ(ids.size(), manager->getAssetCount());
            return ids;
        }
        void expire()
        {
            std::this_thread::sleep_for(1100ms);
            manager->performHousekeeping();
        }
    };

    std::string body(const std::vector<std::string>& ids)
    {
        std::string doc = R"({"thingInfo":{"id":"ANY"},"talkGroups":[)";
        for (size_t i = 0; i < ids.size(); ++i)
            doc += (i > 0 ? "," : "") + std::string(R"({"type":1,"id":")") + ids[i] + R"("})";
        return doc + "]}";
    }

    // A device that answers with the document naming `ids`, the body `pauseMs` after the head.
    LocalHttpServer::Options serving(const std::vector<std::string>& ids, int pauseMs = 0)
    {
        const std::string text = body(ids);
        LocalHttpServer::Options options;
        options.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n", text};
        options.pauseMs = pauseMs;
        return options;
    }

    std::string locationOf(const LocalHttpServer& server)
    {
        return "http://127.0.0.1:" + std::to_string(server.port()) + "/cfg";
    }

    std::string zelmarService(const std::string& id, const LocalHttpServer& server)
    {
        ConfigurationObjects::PlatformDiscoveredService service;
        service.id = id;
        service.type = "_zqvzelmarcore._tcp";
        service.uri = "/cfg";
        service.address.address = "127.0.0.1";
        service.address.port = server.port();
        return service.serialize(-1);
    }
}

TEST(DiscoveryDocumentsTest, AServiceTheHostReportsGoneWhileItsDocumentIsFetchedKeepsNone)
{
    LocalHttpServer slow(serving({"hs1", "hs2", "hs3"}, 600));
    RecordingLogger logger;
    Manager m;
    m.manager->platformServiceDiscovered("HS-3", zelmarService("HS-3", slow).c_str());
    ASSERT_TRUE(eventually([&] { return slow.requests().size() == 1; }));
    m.manager->platformServiceUndiscovered("HS-3");
    EXPECT_EQ(std::set<std::string>{}, m.held());
    EXPECT_EQ(1u, findLines(logger, "W/DiscoveryManager", "configuration of 'HS-3', a device that has left").size());

    // Reported again and not gone: its talk groups stay, until the host says it is gone.
    m.manager->platformServiceRediscovered("HS-3", zelmarService("HS-3", slow).c_str());
    EXPECT_EQ((std::set<std::string>{"hs1", "hs2", "hs3"}), m.held());
    m.manager->platformServiceUndiscovered("HS-3");
    EXPECT_EQ(std::set<std::string>{}, m.held());
}

TEST(DiscoveryDocumentsTest, AnOlderDocumentFetchedMoreSlowlyNeitherReplacesNorAddsToTheNewerOne)
{
    // Version 1 is served from one place slowly, version 2 from another at once.
    LocalHttpServer first(serving({"v1-a", "v1-b", "v1-c"}, 800));
    LocalHttpServer second(serving({"v2-a", "v2-b", "v2-c"}));
    RecordingLogger logger;
    Manager m;
    m.notice("CV", 1, locationOf(first));
    ASSERT_TRUE(eventually([&] { return first.requests().size() == 1; }));
    m.notice("CV", 2, locationOf(second));
    EXPECT_EQ((std::set<std::string>{"v2-a", "v2-b", "v2-c"}), m.held());
    EXPECT_EQ(1u, findLines(logger, "W/DiscoveryManager", "configuration of 'CV', older than the one asked").size());
}

TEST(DiscoveryDocumentsTest, TalkGroupsBelongToTheDeviceWhoseDocumentEnteredThemLast)
{
    // A device that announces itself under a new id from the same place.
    LocalHttpServer device(serving({"zx1", "zx2", "zx3"}));
    Manager m;
    m.notice("ZX1", 1, locationOf(device), 1);
    EXPECT_EQ((std::set<std::string>{"zx1", "zx2", "zx3"}), m.held());
    m.notice("ZX2", 1, locationOf(device), 1);
    EXPECT_EQ((std::set<std::string>{"zx1", "zx2", "zx3"}), m.held());
    // ZX1 falls silent while ZX2 still announces: the talk groups stay with ZX2.
    std::this_thread::sleep_for(600ms);
    m.notice("ZX2", 1, locationOf(device), 1);
    std::this_thread::sleep_for(600ms);
    m.manager->performHousekeeping();
    EXPECT_EQ((std::set<std::string>{"zx1", "zx2", "zx3"}), m.held());
    m.expire();
    EXPECT_EQ(std::set<std::string>{}, m.held());
}

TEST(DiscoveryDocumentsTest, AGatewaysChannelsLeaveWithItsServiceAndWithItsChangedDocument)
{
    // 45 reports of a gateway, each with 50 new channels: at most its latest 50 are kept, and a
    // device after them still finds room.
    Manager m;
    auto gatewayDocuments = [](int first) {
        std::string tww = R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[)";
        std::string sides = "[";
        for (int i = first; i < first + 50; ++i)
        {
            const char* comma = i == first ? "" : ",";
            const std::string side = R"({"enabled":true,"address":"239.20.0.1","port":)" + std::to_string(9000 + i) + "}";
            tww += std::string(comma) + R"({"name":"ch)" + std::to_string(i) + R"(","comsec_key":"k"})";
            sides += std::string(comma) + R"({"ingress":)" + side + R"(,"egress":)" + side + "}";
        }
        return std::make_pair(tww + "]}", sides + "]");
    };
    for (int report = 0; report < 45; ++report)
    {
        m.manager->platformServiceRediscovered("gw", DiscoveryTest::unreachableService("gw", true).c_str());
        const auto [tww, sides] = gatewayDocuments(report * 50);
        m.manager->processDirorezururConfiguration("gw", tww.c_str(), sides.c_str());
        ASSERT_EQ(50u, m.held().size()) << report;
    }
    LocalHttpServer device(serving({"after"}));
    m.notice("DEV", 1, locationOf(device));
    EXPECT_EQ(51u, m.held().size());
    EXPECT_EQ(1u, m.held().count("after"));

    // The host reports the gateway gone: its channels go with it.
    m.manager->platformServiceUndiscovered("gw");
    EXPECT_EQ(std::set<std::string>{"after"}, m.held());
}

// At the table's cap, a service's new document replaces the talk groups of its last one: those it
// no longer names make room for those it names now, and another service's stay.
TEST(DiscoveryDocumentsTest, AtTheTablesCapAServicesNewDocumentTakesTheRoomItsLastOneLeaves)
{
    RecordingLogger logger;
    Manager m([](ConfigurationObjects::DiscoveryConfiguration& c) { c.maxDocumentAssets = 4; });
    for (const char* service : {"A", "B"})
        m.manager->platformServiceDiscovered(service, DiscoveryTest::unreachableService(service, false).c_str());
    auto enter = [&](const char* service, const std::vector<std::string>& ids) {
        m.manager->processZelmarConfiguration(service, false, body(ids).c_str());
        return m.held();
    };
    enter("A", {"a1", "a2"});
    EXPECT_EQ((std::set<std::string>{"a1", "a2", "b1", "b2"}), enter("B", {"b1", "b2"}));
    EXPECT_EQ((std::set<std::string>{"a3", "a4", "b1", "b2"}), enter("A", {"a3", "a4"}));
    EXPECT_EQ((std::set<std::string>{"a4", "a5", "b1", "b2"}), enter("A", {"a4", "a5"}));
    // More than the room there is: what is past it is dropped, with its line.
    EXPECT_EQ((std::set<std::string>{"a6", "a7", "b1", "b2"}), enter("A", {"a6", "a7", "a8"}));
    EXPECT_EQ(1u, findLines(logger, "W/DiscoveryManager", "dropping 1 talk groups of a device document").size());
}

namespace
{
    // Holds the thread that writes an error line holding `marker` inside that write until opened:
    // the documents' thread, while it reads a document, and not under the discovery lock.
    class HoldingLogger : public RecordingLogger
    {
    public:
        explicit HoldingLogger(const char* marker) : _marker(marker) {}
        void e(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)))
        {
            char text[4096];
            va_list args;
            va_start(args, format);
            std::vsnprintf(text, sizeof(text), format, args);
            va_end(args);
            if (std::strstr(text, _marker) != nullptr)
            {
                entered.notify();
                _release.wait();
            }
            RecordingLogger::e(tag, "%s", text);
        }
        void open() { _release.notify(); }

        TavricSemaphore entered;

    private:
        const char* const _marker;
        TavricSemaphore _release;
    };
}

TEST(DiscoveryDocumentsTest, DocumentsOfMoreServicesThanMayWaitAreDroppedAndADeviceSoDroppedFetchesAgain)
{
    HoldingLogger logger("whose cryptoPassword is an");
    LocalHttpServer device(serving({"dev"}));
    Manager m;
    auto hand = [&](const std::string& service, const std::string& doc) {
        m.manager->platformServiceDiscovered(service.c_str(), DiscoveryTest::unreachableService(service).c_str());
        m.manager->processZelmarConfiguration(service.c_str(), false, doc.c_str());
    };
    // The documents' thread is held reading the first document; four services' documents wait.
    hand("HOLD", R"({"thingInfo":{"id":"x"},"talkGroups":[{"type":1,"id":"h","cryptoPassword":"@file:///k"}]})");
    logger.entered.wait();
    for (int s = 1; s <= 4; ++s)
        hand("S" + std::to_string(s), body({"s" + std::to_string(s) + "-old"}));
    // A newer document of a service that waits takes the older one's place.
    hand("S1", body({"s1"}));
    // A fifth service's is dropped, and so is a device's fetched meanwhile.
    hand("S5", body({"s5"}));
    m.notice("DEV", 1, locationOf(device));
    ASSERT_TRUE(eventually([&] { return m.fetchesInProgress() == 0 && device.connections() == 1; }));
    logger.open();
    EXPECT_EQ((std::set<std::string>{"s1", "s2-old", "s3-old", "s4-old"}), m.held());
    const auto drops = findLines(logger, "W/DiscoveryManager", "documents of 4 services wait to be read, at most 4");
    ASSERT_EQ(1u, drops.size());
    EXPECT_NE(std::string::npos, drops[0].find("dropping the document of S5")) << drops[0];

    // The device was forgotten: its next notice, of the same version, fetches its document again.
    m.notice("DEV", 1, locationOf(device));
    EXPECT_EQ((std::set<std::string>{"s1", "s2-old", "s3-old", "s4-old", "dev"}), m.held());
    EXPECT_EQ(2, device.connections());
}
