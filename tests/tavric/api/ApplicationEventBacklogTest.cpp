// Events waiting on "apiNotificationQ" for an application slower than the engine: a node's newer
// descriptor or a newer speaker list takes the place of the waiting one, the rest stop at a cap
// with one line, a stop drops what still waits, and nothing overtakes what it must follow.

#include "tavric/api/ApplicationEventBacklog.h"
#include "shared/RecordingLogger.h"
#include "shared/base/UtilsBasics.h"
#include "tavric/InterfaceTestSupport.h"
#include "tavric/api/NotificationAdapters.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
    std::mutex g_lock;
    std::vector<std::string> g_delivered;
    // While set, every callback waits: events pile up as behind a slow application.
    std::atomic<bool> g_held{false};
    std::atomic<int> g_callbackMs{0};

    void record(std::string line)
    {
        while (g_held.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (const int ms = g_callbackMs.load(); ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::lock_guard<std::mutex> guard(g_lock);
        g_delivered.push_back(std::move(line));
    }

    std::vector<std::string> delivered()
    {
        std::lock_guard<std::mutex> guard(g_lock);
        return g_delivered;
    }

    size_t deliveredCount()
    {
        std::lock_guard<std::mutex> guard(g_lock);
        return g_delivered.size();
    }

    // A readable descriptor of `node`; `version` tells its states apart, `padding` makes it as
    // large as a LAN node's.
    std::string descriptor(const std::string& node, int version, size_t padding = 0)
    {
        return R"({"identity":{"nodeId":")" + node + R"("},"ts":1,"nextUpdate":2,"comment":"v)" +
               std::to_string(version) + std::string(padding, 'x') + R"("})";
    }

    std::string versionOf(const std::string& json)
    {
        const size_t at = json.find("\"v");
        return at == std::string::npos ? "?" : json.substr(at + 1, json.find_first_of("x\"", at + 2) - at - 1);
    }

    ApplicationEventBacklog::Counts counts()
    {
        const InterfaceQueues queues = interfaceQueues();
        return queues.events != nullptr ? queues.events->counts() : ApplicationEventBacklog::Counts();
    }

    size_t linesWith(RecordingLogger& logger, const std::string& text)
    {
        size_t found = 0;
        for (const std::string& line : logger.lines())
            found += line.find(text) != std::string::npos;
        return found;
    }

    class ApplicationEventBacklogTest : public InterfaceFixture
    {
    protected:
        void SetUp() override
        {
            InterfaceFixture::SetUp();
            {
                std::lock_guard<std::mutex> guard(g_lock);
                g_delivered.clear();
            }
            g_held = false;
            g_callbackMs = 0;
            TavricEvents_t events{};
            events.onEngineStarted = [](const char*) { record("started"); };
            events.onEngineStopped = [](const char*) { record("stopped"); };
            events.onGroupNodeDiscovered = [](const char* g, const char* n, const char*) {
                record(std::string("D ") + g + " " + versionOf(n));
            };
            events.onGroupNodeRediscovered = [](const char* g, const char* n, const char*) {
                record(std::string("R ") + g + " " + versionOf(n));
            };
            events.onGroupNodeUndiscovered = [](const char* g, const char* n, const char*) {
                record(std::string("U ") + g + " " + versionOf(n));
            };
            events.onGroupRxSpeakersChanged = [](const char* g, const char* t, const char*) {
                record(std::string("S ") + g + " " + t);
            };
            events.onGroupRxEnded = [](const char* g, const char*) { record(std::string("E ") + g); };
            events.onGroupLeft = [](const char* g, const char*) { record(std::string("L ") + g); };
            events.onGroupRxDtmf = [](const char*, const char*, const char*) { record("dtmf"); };
            events.onGroupBlobReceived = [](const char*, const char*, const uint8_t*, size_t, const char*) {
                record("blob");
            };
            ASSERT_EQ(tavricRegisterEventCallbacks(&events), 0);
            ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
        }

        void TearDown() override
        {
            g_held = false;
            g_callbackMs = 0;
            InterfaceFixture::TearDown();
        }

        // Holds the application until the events raised so far wait behind the one it is in.
        void holdApplication()
        {
            g_held = true;
            g_gn.onGroupLeft("hold", "");
            ASSERT_TRUE(waitUntil([] { return counts().waitingEvents == 0; }));
        }
    };
}

// Raised while the application is held, the sequences deliver as listed: a newer state replaces
// the waiting one in its place, and nothing is replaced across an event it must follow.
TEST_F(ApplicationEventBacklogTest, ANewerStateTakesTheWaitingOnesPlaceButNeverOvertakesWhatItFollows)
{
    holdApplication();
    const std::string a = "{aaaaaaaa-0000-0000-0000-000000000001}";
    const std::string b = "{bbbbbbbb-0000-0000-0000-000000000002}";
    g_gn.onGroupNodeDiscovered("g", descriptor(a, 1).c_str(), "");
    for (int v = 2; v <= 500; ++v)
    {
        g_gn.onGroupNodeRediscovered("g", descriptor(a, v).c_str(), "");
        g_gn.onGroupNodeRediscovered("g", descriptor(b, v).c_str(), "");
        g_gn.onGroupNodeRediscovered("h", descriptor(a, v).c_str(), "");
    }
    g_gn.onGroupNodeUndiscovered("g", descriptor(a, 501).c_str(), "");
    g_gn.onGroupNodeRediscovered("g", descriptor(a, 502).c_str(), ""); // after its loss: queued anew
    g_gn.onGroupNodeRediscovered("g", descriptor(a, 503).c_str(), "");
    g_gn.onGroupRxSpeakersChanged("g", "[1]", "");
    g_gn.onGroupRxSpeakersChanged("g", "[1,2]", "");
    g_gn.onGroupRxEnded("g", "");
    g_gn.onGroupRxSpeakersChanged("g", "[]", "");
    g_gn.onGroupLeft("h", "");
    g_gn.onGroupNodeRediscovered("h", descriptor(a, 600).c_str(), "");
    g_gn.onGroupNodeRediscovered("h", descriptor(a, 601).c_str(), "");
    const std::vector<std::string> expected{"L hold",   "D g v1",    "R g v500", "R g v500", "R h v500", "U g v501",
                                            "R g v503", "S g [1,2]", "E g",      "S g []",   "L h",      "R h v601"};
    EXPECT_EQ(counts().waitingEvents, expected.size() - 1);
    EXPECT_EQ(counts().coalesced, 3u * 498 + 1 + 1 + 1);
    g_held = false;
    ASSERT_TRUE(waitUntil([&] { return deliveredCount() >= expected.size(); }));
    EXPECT_EQ(delivered(), expected);
}

// A flood of node descriptors (a LAN node's, about 4 KB, 3000 a second) while every callback takes
// a millisecond: one event per node waits, however long the flood goes on.
TEST_F(ApplicationEventBacklogTest, AFloodOfDescriptorsForASlowApplicationHoldsOneEventPerNode)
{
    constexpr int kNodes = 4;
    constexpr int kRounds = 750;
    g_callbackMs = 1;
    size_t mostWaiting = 0;
    for (int v = 1; v <= kRounds; ++v)
    {
        for (int n = 0; n < kNodes; ++n)
        {
            const std::string node = "{0000000" + std::to_string(n) + "-0000-0000-0000-000000000000}";
            g_gn.onGroupNodeRediscovered("g", descriptor(node, v, 4000).c_str(), "");
        }
        mostWaiting = std::max(mostWaiting, counts().waitingEvents);
    }
    EXPECT_LE(mostWaiting, static_cast<size_t>(kNodes));
    EXPECT_LE(counts().mostWaitingEvents, static_cast<size_t>(kNodes));
    // Every event raised was delivered or gave its state to one that was.
    ASSERT_TRUE(waitUntil([] { return counts().coalesced + deliveredCount() == uint64_t(kNodes) * kRounds; }));
    EXPECT_GT(counts().coalesced, 0u);
    // Each node's latest state reaches the application, once.
    size_t latest = 0;
    for (const std::string& line : delivered())
        latest += line == "R g v" + std::to_string(kRounds);
    EXPECT_EQ(latest, static_cast<size_t>(kNodes));
}

// Events that each matter (telephone events here) wait up to the cap; beyond it they are dropped,
// counted and said once a second, and the engine's stop still reaches the application.
TEST_F(ApplicationEventBacklogTest, EventsBeyondTheCapAreDroppedWithOneLine)
{
    RecordingLogger logger;
    holdApplication();
    const size_t flood = kMaxWaitingEventDeliveries + 1000;
    for (size_t i = 0; i < flood; ++i)
        g_gn.onGroupRxDtmf("g", "{}", "");
    EXPECT_EQ(counts().waitingEvents, kMaxWaitingEventDeliveries);
    EXPECT_EQ(counts().droppedEvents, 1000u);
    EXPECT_EQ(linesWith(logger, "4096 events wait for the application - dropping onGroupRxDtmf of 'g'"), 1u);
    g_en.onEngineStopped(nullptr);
    g_held = false;
    ASSERT_TRUE(waitUntil([] { return deliveredCount() == 1 + kMaxWaitingEventDeliveries + 1; }));
    EXPECT_EQ(delivered().back(), "stopped");
    EXPECT_EQ(counts().mostWaitingEvents, kMaxWaitingEventDeliveries);
}

// An application a millisecond a callback behind a flood of events and payloads: the stop drops
// what waits, says how much, and the application hears the engine stop and shutdown return within
// two seconds.
TEST_F(ApplicationEventBacklogTest, AStopDropsWhatWaitsAndReachesTheApplicationWithinTwoSeconds)
{
    RecordingLogger logger;
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    ASSERT_TRUE(waitUntil([] { return deliveredCount() == 1; }));
    g_callbackMs = 1;
    const uint8_t bytes[] = {1, 2, 3};
    for (size_t i = 0; i < kMaxWaitingEventDeliveries; ++i)
    {
        g_gn.onGroupRxDtmf("g", "{}", "");
        g_gn.onGroupBlobReceived("g", "{}", bytes, sizeof(bytes), "");
    }
    const size_t waiting = counts().waitingEvents + counts().waitingPayloads;
    ASSERT_GT(waiting, kMaxWaitingEventDeliveries); // several seconds of the application's time

    // A payload that arrives while the engine stops is dropped too.
    engine->beforeRecord = [](const std::string& call) {
        if (call == "stop")
        {
            const uint8_t late[] = {4};
            g_gn.onGroupBlobReceived("g", "{}", late, sizeof(late), "");
        }
    };
    const auto stopAt = std::chrono::steady_clock::now();
    ASSERT_EQ(tavricStop(), TAVRIC_RESULT_OK);
    ASSERT_TRUE(waitUntil([] { return !delivered().empty() && delivered().back() == "stopped"; }));
    const auto heardStopAt = std::chrono::steady_clock::now();
    ASSERT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    const auto shutDownAt = std::chrono::steady_clock::now();
    EXPECT_LT(heardStopAt - stopAt, std::chrono::seconds(2));
    EXPECT_LT(shutDownAt - stopAt, std::chrono::seconds(2));

    const size_t ran = deliveredCount() - 2; // less the engine's start and stop
    EXPECT_LT(ran, 2000u);
    EXPECT_EQ(linesWith(logger, "events that still wait for the application"), 1u);
    EXPECT_EQ(linesWith(logger, "1 received payloads that arrived while the engine stopped were dropped"), 1u);
}
