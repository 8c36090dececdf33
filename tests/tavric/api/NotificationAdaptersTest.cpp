#include "tavric/api/NotificationAdapters.h"
#include "shared/RecordingLogger.h"
#include "shared/base/Platform.h"
#include "shared/base/UtilsBasics.h"
#include "tavric/InterfaceTestSupport.h"
#include "tavric/api/TavricInterfacePrivate.h"
#include "tavric/events/TavricEventList.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace
{
    std::mutex g_adaptedLock;
    std::vector<std::string> g_adapted;
    std::atomic<bool> g_offThread{false};

    void recordAdapted(const std::string& line)
    {
        char thread[64] = {};
        PlatformGetThreadName(thread, sizeof(thread));
        if (std::strcmp(thread, "apiNotificationQ") != 0)
        {
            g_offThread = true;
        }
        std::lock_guard<std::mutex> guard(g_adaptedLock);
        g_adapted.push_back(line);
    }

    std::vector<std::string> adapted()
    {
        std::lock_guard<std::mutex> guard(g_adaptedLock);
        return g_adapted;
    }

    std::string bytesText(const uint8_t* bytes, size_t size)
    {
        return std::string(reinterpret_cast<const char*>(bytes), size);
    }

    // One recorder per shape, writing the event name and every argument.
#define REC_T(name) [](const char* d) { recordAdapted(std::string(#name) + "|" + d); }
#define REC_TT(name) [](const char* a, const char* d) { recordAdapted(std::string(#name) + "|" + a + "|" + d); }
#define REC_TTT(name)                                                                                                  \
    [](const char* a, const char* b, const char* d) { recordAdapted(std::string(#name) + "|" + a + "|" + b + "|" + d); }
#define REC_TZT(name)                                                                                                  \
    [](const char* a, size_t n, const char* d) {                                                                       \
        recordAdapted(std::string(#name) + "|" + a + "|" + std::to_string(n) + "|" + d);                               \
    }
#define REC_TUUT(name)                                                                                                 \
    [](const char* a, uint32_t x, uint32_t y, const char* d) {                                                         \
        recordAdapted(std::string(#name) + "|" + a + "|" + std::to_string(x) + "|" + std::to_string(y) + "|" + d);     \
    }
#define REC_TIIT(name)                                                                                                 \
    [](const char* a, int16_t x, int16_t y, const char* d) {                                                           \
        recordAdapted(std::string(#name) + "|" + a + "|" + std::to_string(x) + "|" + std::to_string(y) + "|" + d);     \
    }
#define REC_TTBT(name)                                                                                                 \
    [](const char* a, const char* b, const uint8_t* p, size_t n, const char* d) {                                      \
        recordAdapted(std::string(#name) + "|" + a + "|" + b + "|" + bytesText(p, n) + "|" + d);                       \
    }
#define REC_TBT(name)                                                                                                  \
    [](const char* a, const uint8_t* p, size_t n, const char* d) {                                                     \
        recordAdapted(std::string(#name) + "|" + a + "|" + bytesText(p, n) + "|" + d);                                 \
    }

    const uint8_t kBytes[] = {'x', 'y', 'z'};

    // Raises the event with arguments derived from its name; returns what the slot must receive.
#define RAISE_T(adapter, name) (adapter.name(#name "-d"), std::string(#name "|" #name "-d"))
#define RAISE_TT(adapter, name) (adapter.name("id-" #name, #name "-d"), std::string(#name "|id-" #name "|" #name "-d"))
#define RAISE_TTT(adapter, name)                                                                                       \
    (adapter.name("id-" #name, "{\"t\":1}", #name "-d"), std::string(#name "|id-" #name "|{\"t\":1}|" #name "-d"))
#define RAISE_TZT(adapter, name)                                                                                       \
    (adapter.name("id-" #name, 7, #name "-d"), std::string(#name "|id-" #name "|7|" #name "-d"))
#define RAISE_TUUT(adapter, name)                                                                                      \
    (adapter.name("host", 4000000000u, 3, #name "-d"), std::string(#name "|host|4000000000|3|" #name "-d"))
#define RAISE_TIIT(adapter, name)                                                                                      \
    (adapter.name("id-" #name, 40000, -1, #name "-d"), std::string(#name "|id-" #name "|-25536|-1|" #name "-d"))
#define RAISE_TTBT(adapter, name)                                                                                      \
    (adapter.name("id-" #name, "{\"b\":2}", kBytes, 3, #name "-d"),                                                    \
     std::string(#name "|id-" #name "|{\"b\":2}|xyz|" #name "-d"))
#define RAISE_TBT(adapter, name)                                                                                       \
    (adapter.name("id-" #name, kBytes, 3, #name "-d"), std::string(#name "|id-" #name "|xyz|" #name "-d"))

    class NotificationAdapters : public InterfaceFixture
    {
    protected:
        void SetUp() override
        {
            InterfaceFixture::SetUp();
            {
                std::lock_guard<std::mutex> guard(g_adaptedLock);
                g_adapted.clear();
            }
            g_offThread = false;
            TavricEvents_t events{};
#define SET_SLOT(shape, name) events.name = REC_##shape(name);
            TAVRIC_ENGINE_EVENTS(SET_SLOT)
            TAVRIC_GROUP_EVENTS(SET_SLOT)
            TAVRIC_BRIDGE_EVENTS(SET_SLOT)
            TAVRIC_NEXHUB_EVENTS(SET_SLOT)
#undef SET_SLOT
            events.reserved35 = [] { recordAdapted("reserved"); };
            events.reserved67 = [] { recordAdapted("reserved"); };
            ASSERT_EQ(tavricRegisterEventCallbacks(&events), 0);
            ASSERT_EQ(initialize(), TAVRIC_RESULT_OK);
        }
    };
}

TEST_F(NotificationAdapters, EveryEventReachesItsOwnSlotWithItsArgumentsInOrder)
{
    std::vector<std::string> expected;
#define RAISE_ON(adapter, shape, name) expected.push_back(RAISE_##shape(adapter, name));
#define RAISE_ENGINE(shape, name) RAISE_ON(g_en, shape, name)
#define RAISE_GROUP(shape, name) RAISE_ON(g_gn, shape, name)
#define RAISE_BRIDGE(shape, name) RAISE_ON(g_bn, shape, name)
#define RAISE_NEXHUB(shape, name) RAISE_ON(g_nhn, shape, name)
    TAVRIC_ENGINE_EVENTS(RAISE_ENGINE)
    TAVRIC_GROUP_EVENTS(RAISE_GROUP)
    TAVRIC_BRIDGE_EVENTS(RAISE_BRIDGE)
    TAVRIC_NEXHUB_EVENTS(RAISE_NEXHUB)
    ASSERT_EQ(expected.size(), 64u);
    ASSERT_TRUE(waitUntil([] { return adapted().size() >= 64; }));
    EXPECT_EQ(adapted(), expected);
    EXPECT_FALSE(g_offThread) << "callbacks run only on apiNotificationQ";
}

TEST_F(NotificationAdapters, NullDetailArrivesAsEmptyTextAndEmptyPayloadWithSizeZero)
{
    g_gn.onGroupCreated("g", nullptr);
    g_en.onEngineAudioDeviceEvent(nullptr);
    g_gn.onGroupBlobReceived("g", "{}", kBytes, 0, nullptr);
    ASSERT_TRUE(waitUntil([] { return adapted().size() >= 3; }));
    EXPECT_EQ(adapted(), (std::vector<std::string>{"onGroupCreated|g|", "onEngineAudioDeviceEvent|",
                                                   "onGroupBlobReceived|g|{}||"}));
}

TEST_F(NotificationAdapters, ApplicationSwitchOffWarnsOncePerEventAndCallsNothing)
{
    RecordingLogger logger;
    tavricEnableNotifications(0);
    g_gn.onGroupJoined("g", "{}");
    g_bn.onBridgeDeleted("b", "{}");
    g_gn.onGroupBlobReceived("g", "{}", kBytes, 3, "{}");
    ASSERT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    EXPECT_TRUE(adapted().empty());
    std::vector<std::string> warnings;
    for (const std::string& line : logger.lines())
    {
        if (line.find("abort notifyConsumer") != std::string::npos)
        {
            warnings.push_back(line);
        }
    }
    EXPECT_EQ(warnings,
              (std::vector<std::string>{"W/====TavricInterface====: abort notifyConsumer(onGroupJoined)",
                                        "W/====TavricInterface====: abort notifyConsumer(onBridgeDeleted)",
                                        "W/====TavricInterface====: abort notifyConsumer(onGroupBlobReceived)"}));
}

// Payloads come once per datagram a peer sends: with the switch off, their warnings are one line a
// second, which counts the ones held back; every other event still warns once.
TEST_F(NotificationAdapters, ApplicationSwitchOffWarnsOfPayloadsOnceASecond)
{
    constexpr int kBlobs = 2000;
    RecordingLogger logger;
    tavricEnableNotifications(0);
    const int64_t startMs = Utils::getTickMs();
    for (int i = 0; i < kBlobs; ++i)
    {
        g_gn.onGroupBlobReceived("g", "{}", kBytes, 3, "{}");
        g_gn.onGroupRawReceived("g", kBytes, 3, "{}");
    }
    g_gn.onGroupJoined("g", "{}");
    g_gn.onGroupJoined("h", "{}");
    ASSERT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    const int64_t seconds = (Utils::getTickMs() - startMs) / 1000 + 1;
    size_t payloadLines = 0;
    size_t joinedLines = 0;
    for (const std::string& line : logger.lines())
    {
        payloadLines += line.find("abort notifyConsumer(onGroupBlobReceived)") != std::string::npos ||
                        line.find("abort notifyConsumer(onGroupRawReceived)") != std::string::npos;
        joinedLines += line.find("abort notifyConsumer(onGroupJoined)") != std::string::npos;
    }
    EXPECT_GE(payloadLines, 1u);
    EXPECT_LE(payloadLines, static_cast<size_t>(seconds) + 1);
    EXPECT_EQ(joinedLines, 2u);
    EXPECT_TRUE(adapted().empty());
}

TEST_F(NotificationAdapters, NewTableServesEventsAlreadyQueuedAndNullTableIsRefused)
{
    EXPECT_EQ(tavricRegisterEventCallbacks(nullptr), TAVRIC_RESULT_INVALID_PARAMETERS);
    g_gn.onGroupLeft("g", "{}");
    ASSERT_TRUE(waitUntil([] { return adapted().size() == 1; })) << "the old table stays after a null one";
    TavricEvents_t none{};
    ASSERT_EQ(tavricRegisterEventCallbacks(&none), 0);
    g_gn.onGroupLeft("g", "{}");
    ASSERT_EQ(tavricShutdown(), TAVRIC_RESULT_OK);
    EXPECT_EQ(adapted().size(), 1u);
}

// A peer's datagrams reach the application as fast as the network carries them: while the
// application is busy, at most a bounded number of received payloads wait (one line a second says
// what is dropped), and other events still wait their turn.
TEST_F(NotificationAdapters, ReceivedPayloadsWaitingForASlowApplicationAreBounded)
{
    RecordingLogger logger;
    static std::atomic<bool> released{false};
    static std::atomic<size_t> blobs{0};
    released = false;
    blobs = 0;
    TavricEvents_t events{};
    events.onGroupBlobReceived = [](const char*, const char*, const uint8_t*, size_t, const char*) {
        while (!released.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++blobs;
    };
    events.onGroupLeft = REC_TT(onGroupLeft);
    ASSERT_EQ(tavricRegisterEventCallbacks(&events), 0);

    const size_t flood = kMaxWaitingPayloadDeliveries + 1000;
    for (size_t i = 0; i < flood; ++i)
        g_gn.onGroupBlobReceived("g", "{}", kBytes, 3, "{}");
    g_gn.onGroupLeft("g", "{}");
    released = true;
    ASSERT_TRUE(waitUntil([] { return adapted().size() == 1; }));
    EXPECT_GE(blobs.load(), kMaxWaitingPayloadDeliveries);
    EXPECT_LE(blobs.load(), kMaxWaitingPayloadDeliveries + 1); // one may have left the queue at once
    size_t dropLines = 0;
    for (const std::string& line : logger.lines())
        dropLines += line.find("wait for the application - dropping onGroupBlobReceived") != std::string::npos;
    EXPECT_EQ(dropLines, 1u);
}
