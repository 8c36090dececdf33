// Events waiting on "apiNotificationQ" for an application slower than the engine: what the
// application's view rests on waits as one slot per subject that is never dropped and delivers the
// subject's latest state after everything raised before it; the rest stop at a cap with one line;
// a stop drops what still waits.

#include "tavric/api/ApplicationEventBacklog.h"
#include "shared/RecordingLogger.h"
#include "shared/base/UtilsBasics.h"
#include "tavric/InterfaceTestSupport.h"
#include "tavric/api/NotificationAdapters.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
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

    std::string textBetween(const std::string& json, const std::string& before, const char* ends)
    {
        const size_t at = json.find(before);
        if (at == std::string::npos)
            return "?";
        const size_t from = at + before.size();
        return json.substr(from, json.find_first_of(ends, from) - from);
    }

    // "<group>/<node> v<version>"
    std::string nodeLine(const char* group, const char* json)
    {
        return std::string(group) + "/" + textBetween(json, R"("nodeId":")", "\"") + " v" +
               textBetween(json, R"("comment":"v)", "x\"");
    }

    ApplicationEventBacklog::Counts counts()
    {
        const InterfaceQueues queues = interfaceQueues();
        return queues.events != nullptr ? queues.events->counts() : ApplicationEventBacklog::Counts();
    }

    size_t waitingCount()
    {
        const ApplicationEventBacklog::Counts now = counts();
        return now.waitingEvents + now.waitingPayloads + now.waitingStates;
    }

    size_t linesWith(RecordingLogger& logger, const std::string& text)
    {
        size_t found = 0;
        for (const std::string& line : logger.lines())
            found += line.find(text) != std::string::npos;
        return found;
    }

    // What a careful application makes of the delivered lines ("<letter> <key> [<value>]"): the
    // states it holds, and the events that contradict what it knew (a second join, the loss of a
    // node it never heard of, a rediscovery of one it does not know...).
    struct View
    {
        std::map<std::string, std::string> states;
        size_t contradictions = 0;
    };

    View replay(const std::vector<std::string>& lines)
    {
        enum Says
        {
            appears,
            changes, // of a subject that must be there
            sets,    // a value, there or not
            disappears
        };
        struct Letter
        {
            const char* subject;
            Says says;
        };
        const std::map<char, Letter> letters{
            {'D', {"node", appears}},          {'R', {"node", changes}},
            {'U', {"node", disappears}},       {'C', {"life", appears}},
            {'X', {"life", disappears}},       {'K', {"connection", appears}},
            {'k', {"connection", disappears}}, {'J', {"membership", appears}},
            {'L', {"membership", disappears}}, {'T', {"tx", appears}},
            {'t', {"tx", disappears}},         {'S', {"speakers", sets}},
            {'N', {"members", sets}},          {'A', {"asset", appears}},
            {'a', {"asset", disappears}},      {'B', {"bridge", appears}},
            {'b', {"bridge", disappears}},     {'H', {"link", sets}},
        };
        View view;
        for (const std::string& line : lines)
        {
            const auto letter = letters.find(line.empty() ? ' ' : line[0]);
            if (letter == letters.end() || line.size() < 3 || line[1] != ' ')
                continue;
            std::istringstream words(line.substr(2));
            std::string key;
            std::string value = "there";
            words >> key >> value;
            key = std::string(letter->second.subject) + " " + key;
            const bool there = view.states.count(key) != 0;
            switch (letter->second.says)
            {
            case appears: view.contradictions += there; break;
            case changes: view.contradictions += !there; break;
            case sets: break;
            case disappears: view.contradictions += !there; break;
            }
            if (letter->second.says == disappears)
                view.states.erase(key);
            else
                view.states[key] = value;
        }
        return view;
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
                record("D " + nodeLine(g, n));
            };
            events.onGroupNodeRediscovered = [](const char* g, const char* n, const char*) {
                record("R " + nodeLine(g, n));
            };
            events.onGroupNodeUndiscovered = [](const char* g, const char* n, const char*) {
                record("U " + nodeLine(g, n));
            };
            events.onGroupCreated = [](const char* g, const char*) { record(std::string("C ") + g); };
            events.onGroupDeleted = [](const char* g, const char*) { record(std::string("X ") + g); };
            events.onGroupConnected = [](const char* g, const char*) { record(std::string("K ") + g); };
            events.onGroupDisconnected = [](const char* g, const char*) { record(std::string("k ") + g); };
            events.onGroupJoined = [](const char* g, const char*) { record(std::string("J ") + g); };
            events.onGroupLeft = [](const char* g, const char*) { record(std::string("L ") + g); };
            events.onGroupTxStarted = [](const char* g, const char*) { record(std::string("T ") + g); };
            events.onGroupTxEnded = [](const char* g, const char*) { record(std::string("t ") + g); };
            events.onGroupRxSpeakersChanged = [](const char* g, const char* t, const char*) {
                record(std::string("S ") + g + " " + t);
            };
            events.onGroupMembershipCountChanged = [](const char* g, size_t count, const char*) {
                record(std::string("N ") + g + " " + std::to_string(count));
            };
            events.onGroupAssetDiscovered = [](const char* id, const char*, const char*) {
                record(std::string("A ") + id);
            };
            events.onGroupAssetUndiscovered = [](const char* id, const char*, const char*) {
                record(std::string("a ") + id);
            };
            events.onBridgeCreated = [](const char* id, const char*) { record(std::string("B ") + id); };
            events.onBridgeDeleted = [](const char* id, const char*) { record(std::string("b ") + id); };
            events.onNhLeafConnecting = [](const char* h, const char*) {
                record(std::string("H ") + h + " connecting");
            };
            events.onNhLeafConnected = [](const char* h, const char*) { record(std::string("H ") + h + " connected"); };
            events.onNhLeafDisconnected = [](const char* h, const char*) {
                record(std::string("H ") + h + " disconnected");
            };
            events.onGroupRxDtmf = [](const char* g, const char*, const char*) { record(std::string("dtmf ") + g); };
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
            g_gn.onGroupRxDtmf("hold", "{}", "");
            ASSERT_TRUE(waitUntil([] { return waitingCount() == 0; }));
        }

        // Raises a last event and waits (bounded) until the application has had it, and so
        // everything before it.
        static bool drained(std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
        {
            if (!waitUntil([] { return counts().waitingEvents < kMaxWaitingEventDeliveries; }, limit))
                return false;
            g_gn.onGroupRxDtmf("end", "{}", "");
            return waitUntil([] { return !delivered().empty() && delivered().back() == "dtmf end"; }, limit);
        }
    };
}

// Raised while the application is held, each subject's events reach it as the few that take it to
// the latest state, after everything raised before the latest; a group left and joined again holds
// back what its nodes say from then on.
TEST_F(ApplicationEventBacklogTest, EachSubjectDeliversItsLatestStateAfterWhatCameBeforeIt)
{
    holdApplication();
    g_gn.onGroupNodeDiscovered("g", descriptor("a", 1).c_str(), "");
    for (int v = 2; v <= 500; ++v)
    {
        g_gn.onGroupNodeRediscovered("g", descriptor("a", v).c_str(), "");
        g_gn.onGroupNodeRediscovered("g", descriptor("b", v).c_str(), "");
        g_gn.onGroupNodeRediscovered("h", descriptor("a", v).c_str(), "");
    }
    g_gn.onGroupRxDtmf("g", "{}", "");
    g_gn.onGroupNodeUndiscovered("g", descriptor("b", 501).c_str(), "");
    g_gn.onGroupNodeDiscovered("g", descriptor("c", 1).c_str(), ""); // comes and goes unheard
    g_gn.onGroupNodeUndiscovered("g", descriptor("c", 1).c_str(), "");
    g_gn.onGroupRxSpeakersChanged("g", "[1]", "");
    g_gn.onGroupRxSpeakersChanged("g", "[1,2]", "");
    g_gn.onGroupRxSpeakersChanged("g", "[]", "");
    g_gn.onGroupNodeUndiscovered("h", descriptor("a", 501).c_str(), "");
    g_gn.onGroupLeft("h", "");
    g_gn.onGroupJoined("h", "");
    g_gn.onGroupNodeDiscovered("h", descriptor("a", 600).c_str(), "");
    g_gn.onGroupNodeRediscovered("h", descriptor("a", 601).c_str(), "");
    EXPECT_EQ(counts().waitingEvents, 1u);
    EXPECT_EQ(counts().waitingStates, 7u); // g/a, g/b, g/c, g's speakers, h/a twice, h's membership
    EXPECT_EQ(counts().coalesced, 3u * 499 + 1 + 2 + 1 + 1);
    g_held = false;
    ASSERT_TRUE(drained());
    const std::vector<std::string> expected{"dtmf hold",  "D g/a v1",   "R g/a v500", "dtmf g",
                                            "U g/b v501", "S g []",     "U h/a v501", "L h",
                                            "J h",        "D h/a v600", "R h/a v601", "dtmf end"};
    EXPECT_EQ(delivered(), expected);
}

// A flood of node descriptors (a LAN node's, about 4 KB, 3000 a second) while every callback takes
// a millisecond: one slot per node waits, however long the flood goes on.
TEST_F(ApplicationEventBacklogTest, AFloodOfDescriptorsForASlowApplicationHoldsOneSlotPerNode)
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
        mostWaiting = std::max(mostWaiting, waitingCount());
    }
    EXPECT_LE(mostWaiting, static_cast<size_t>(kNodes));
    EXPECT_LE(counts().mostWaitingStates, static_cast<size_t>(kNodes));
    // Every event raised was delivered or gave its state to one that was.
    ASSERT_TRUE(waitUntil([] { return counts().coalesced + deliveredCount() == uint64_t(kNodes) * kRounds; }));
    EXPECT_GT(counts().coalesced, 0u);
    // Each node's latest state reaches the application, once.
    size_t latest = 0;
    for (const std::string& line : delivered())
        latest += line.size() > 5 && line.compare(line.size() - 5, 5, " v" + std::to_string(kRounds)) == 0;
    EXPECT_EQ(latest, static_cast<size_t>(kNodes));
}

// Nodes that appear and depart again and again, far past the cap, while every callback is slow;
// then each shows its final descriptor and the even ones depart. The application's view ends as
// the truth, built from events that never contradict what it knew, while no more than one slot per
// node waited.
TEST_F(ApplicationEventBacklogTest, AfterAFloodOfArrivalsAndDeparturesTheViewOfEveryNodeIsTheTruth)
{
    constexpr int kNodes = 200;
    constexpr int kRounds = 30; // 12,000 events, three times the cap
    g_callbackMs = 2;
    for (int round = 0; round < kRounds; ++round)
    {
        for (int n = 0; n < kNodes; ++n)
        {
            const std::string json = descriptor("n" + std::to_string(n), round);
            g_gn.onGroupNodeDiscovered("g", json.c_str(), "");
            g_gn.onGroupNodeUndiscovered("g", json.c_str(), "");
        }
    }
    std::map<std::string, std::string> truth;
    for (int n = 0; n < kNodes; ++n)
    {
        const std::string node = "n" + std::to_string(n);
        g_gn.onGroupNodeDiscovered("g", descriptor(node, 1000 + n).c_str(), "");
        truth["node g/" + node] = "v" + std::to_string(1000 + n);
    }
    for (int n = 0; n < kNodes; n += 2)
    {
        const std::string node = "n" + std::to_string(n);
        g_gn.onGroupNodeUndiscovered("g", descriptor(node, 1000 + n).c_str(), "");
        truth.erase("node g/" + node);
    }
    EXPECT_TRUE(drained());
    const View view = replay(delivered());
    EXPECT_EQ(view.states, truth);
    EXPECT_EQ(view.contradictions, 0u);
    EXPECT_EQ(counts().droppedEvents, 0u);
    EXPECT_LE(counts().mostWaitingStates, static_cast<size_t>(kNodes));
}

// With the cap full of telephone events, every state the application's view rests on still
// reaches it and ends as the engine left it: a group's life, connection, membership,
// transmission, speakers and member count, an asset, a bridge, a relay link.
TEST_F(ApplicationEventBacklogTest, StatesStillReachTheApplicationWhenTheCapIsFull)
{
    g_gn.onGroupCreated("known", "");
    g_gn.onGroupConnected("known", "");
    g_gn.onGroupJoined("known", "");
    g_bn.onBridgeCreated("old", "");
    ASSERT_TRUE(waitUntil([] { return deliveredCount() == 4; }));
    holdApplication();
    for (size_t i = 0; i < kMaxWaitingEventDeliveries; ++i)
        g_gn.onGroupRxDtmf("g", "{}", "");
    ASSERT_EQ(counts().waitingEvents, kMaxWaitingEventDeliveries);

    g_gn.onGroupCreated("new", "");
    g_gn.onGroupConnected("new", "");
    g_gn.onGroupJoined("new", "");
    for (int i = 0; i < 100; ++i)
    {
        g_gn.onGroupMembershipCountChanged("new", static_cast<size_t>(i), "");
        g_gn.onGroupRxSpeakersChanged("new", ("[" + std::to_string(i) + "]").c_str(), "");
        g_gn.onGroupTxStarted("new", "");
        g_gn.onGroupTxEnded("new", "");
        g_gn.onGroupDisconnected("known", "");
        g_gn.onGroupConnected("known", "");
        g_gn.onGroupAssetDiscovered("asset", "{}", "");
        g_gn.onGroupAssetUndiscovered("asset", "{}", "");
        g_nhn.onNhLeafConnecting("relay", "");
        g_nhn.onNhLeafConnected("relay", "");
        g_nhn.onNhLeafDisconnected("relay", "");
    }
    g_gn.onGroupTxStarted("new", "");
    g_gn.onGroupLeft("known", "");
    g_gn.onGroupAssetDiscovered("asset", "{}", "");
    g_bn.onBridgeDeleted("old", "");
    g_bn.onBridgeCreated("bridge", "");
    g_held = false;
    EXPECT_TRUE(drained());

    const std::map<std::string, std::string> truth{
        {"life new", "there"},      {"connection new", "there"},    {"membership new", "there"},
        {"tx new", "there"},        {"members new", "99"},          {"speakers new", "[99]"},
        {"life known", "there"},    {"connection known", "there"},  {"asset asset", "there"},
        {"bridge bridge", "there"}, {"link relay", "disconnected"},
    };
    const View view = replay(delivered());
    EXPECT_EQ(view.states, truth);
    EXPECT_EQ(view.contradictions, 0u);
    EXPECT_EQ(counts().droppedEvents, 0u);
}

// A known group deleted, created, joined and deleted again while the application was behind: it
// hears the group gone once, its latest member count before, and nothing of a membership or a node
// that came and went unheard.
TEST_F(ApplicationEventBacklogTest, ALifeThatEndedUnheardReachesTheApplicationAsOneDeletion)
{
    g_gn.onGroupCreated("g", "");
    ASSERT_TRUE(waitUntil([] { return deliveredCount() == 1; }));
    holdApplication();
    g_gn.onGroupDeleted("g", "");
    g_gn.onGroupCreated("g", "");
    g_gn.onGroupJoined("g", "");
    g_gn.onGroupMembershipCountChanged("g", 3, "");
    g_gn.onGroupNodeDiscovered("g", descriptor("a", 1).c_str(), "");
    g_gn.onGroupNodeRediscovered("g", descriptor("a", 2).c_str(), "");
    g_gn.onGroupNodeUndiscovered("g", descriptor("a", 2).c_str(), "");
    g_gn.onGroupLeft("g", "");
    g_gn.onGroupDeleted("g", "");
    g_held = false;
    ASSERT_TRUE(drained());
    EXPECT_EQ(delivered(), (std::vector<std::string>{"C g", "dtmf hold", "N g 3", "X g", "dtmf end"}));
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

// The engine's stop deletes every group. An application that keeps pace hears each deletion before
// the engine's stop; one whose callbacks take 50 ms hears what it can in the time the stop allows,
// the rest are dropped with one line that counts them, and the engine's stop still comes last, so
// the stop and the shutdown end within their bounds rather than 301 callbacks later.
TEST_F(ApplicationEventBacklogTest, TheStopsOwnEventsReachTheApplicationWithinTheStopsBoundWhateverItsPace)
{
    constexpr int kGroups = 301;
    struct Pace
    {
        int callbackMs;
        bool hearsEveryDeletion;
    };
    for (const Pace pace : {Pace{0, true}, Pace{50, false}})
    {
        SCOPED_TRACE("callbacks of " + std::to_string(pace.callbackMs) + " ms");
        if (interfaceQueues().events == nullptr)
        {
            ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
        }
        RecordingLogger logger;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_delivered.clear();
        }
        g_callbackMs = 0;
        ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
        for (int g = 0; g < kGroups; ++g)
            g_gn.onGroupCreated(("g" + std::to_string(g)).c_str(), "");
        ASSERT_TRUE(waitUntil([] { return deliveredCount() == 1 + kGroups; }));
        engine->beforeRecord = [](const std::string& call) {
            if (call == "deleteAllGroups")
                for (int g = 0; g < kGroups; ++g)
                    g_gn.onGroupDeleted(("g" + std::to_string(g)).c_str(), "");
        };
        g_callbackMs = pace.callbackMs;

        const auto stopAt = std::chrono::steady_clock::now();
        ASSERT_EQ(tavricStop(), TAVRIC_RESULT_OK);
        ASSERT_TRUE(waitUntil([] { return !delivered().empty() && delivered().back() == "stopped"; },
                              std::chrono::milliseconds(30000)));
        ASSERT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
        const auto shutDownAt = std::chrono::steady_clock::now();
        engine->beforeRecord = nullptr;

        const std::vector<std::string> heard = delivered();
        size_t deletions = 0;
        for (size_t i = 1 + kGroups; i + 1 < heard.size(); ++i)
            deletions += heard[i].rfind("X g", 0) == 0;
        EXPECT_EQ(heard.size(), 1 + kGroups + deletions + 1) << "only deletions, then the engine's stop";
        if (pace.hearsEveryDeletion)
        {
            EXPECT_EQ(deletions, static_cast<size_t>(kGroups));
            EXPECT_EQ(linesWith(logger, "events of the engine's stop in time"), 0u);
            continue;
        }
        // The stop's 1000 ms hold some 20 callbacks of 50 ms; 301 would take 15 s.
        EXPECT_LT(deletions, 100u);
        EXPECT_EQ(linesWith(logger, "the application has not heard " + std::to_string(kGroups - deletions) +
                                        " events of the engine's stop in time - dropped"),
                  1u);
        EXPECT_LT(shutDownAt - stopAt, std::chrono::seconds(8));
    }
}

// A callback that never returns holds neither the stop nor the shutdown past its bound: the
// shutdown leaves the notification thread to it, says so, and nothing more is delivered on it once
// the callback returns, not even the engine's stop that waited behind it.
TEST_F(ApplicationEventBacklogTest, ACallbackThatNeverReturnsHoldsTheShutdownNoLongerThanItsBound)
{
    RecordingLogger logger;
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    ASSERT_TRUE(waitUntil([] { return deliveredCount() == 1; }));
    holdApplication();
    // Lets the callback go should the shutdown hang, so a regression fails rather than hangs.
    std::mutex releaseLock;
    std::condition_variable released;
    bool shutDown = false;
    std::thread guard([&] {
        std::unique_lock<std::mutex> lock(releaseLock);
        released.wait_for(lock, std::chrono::seconds(20), [&] { return shutDown; });
        g_held = false;
    });

    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(tavricStop(), TAVRIC_RESULT_OK);
    EXPECT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    const auto shutDownAt = std::chrono::steady_clock::now();
    const size_t heardAtShutdown = deliveredCount();
    {
        std::lock_guard<std::mutex> lock(releaseLock);
        shutDown = true;
    }
    released.notify_one();
    guard.join();

    EXPECT_LT(shutDownAt - stopAt, std::chrono::seconds(8)); // 2 s of the application's, with the stop's own
    EXPECT_EQ(linesWith(logger, "a callback of the application has not returned within 2000 ms"), 1u);
    // The held callback ends; what waited behind it stays unheard.
    ASSERT_TRUE(waitUntil([] { return !delivered().empty() && delivered().back() == "dtmf hold"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"started", "dtmf hold"}));
    EXPECT_EQ(heardAtShutdown, 1u);
    // A new interface does not wait for the thread left behind.
    ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
    ASSERT_EQ(tavricStart(), TAVRIC_RESULT_OK);
    EXPECT_TRUE(waitUntil([] { return delivered().back() == "started"; }));
}
