#include <gtest/gtest.h>

#include <functional>

#include "shared/RecordingLogger.h"
#include "tavric/DiscoveryFill.h"

namespace
{
    // The bounds docs/discovery.md states for an entry, the group the engine makes of it included.
    constexpr double kMaxBytesPerEntryWithGroup = 24 * 1024;
    constexpr double kMaxBytesPerEntryOfTheLongestJson = 48 * 1024;
    constexpr double kMaxBytesPerSapGroup = 2 * 1024;

    struct Kind
    {
        const char* name;
        const char* capKey;
        int cap;
        double maxBytesPerEntry;
        bool makesGroups;
        std::function<void(Engine&, int first, int count)> fill;
    };
}

// Peers fill the tables to their caps: what that costs, the engines' groups included, stays within
// what the document promises an operator, and more announcements once full cost nothing.
TEST(EngineDiscoveryMemoryTest, AnEntryCostsNoMoreThanTheDocumentSaysAndAFullTableStaysFlat)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's count is of its allocator's rounded sizes, not of the bytes an entry asks for";
#endif
    if (!DiscoveryFill::heapBytes())
        GTEST_SKIP() << "no count of the heap without a sanitizer's allocator";
    // Caps below the defaults, the cost of an entry being what is checked, yet large enough that
    // what the process allocates or frees meanwhile (up to some 250 KB under AddressSanitizer) is
    // little beside the entries.
    constexpr int kGroupsCap = 400;
    constexpr int kSapCap = 2048;
    const Kind kinds[] = {
        {"cistech radios", "maxCistechAssets", kGroupsCap, kMaxBytesPerEntryWithGroup, true,
         [](Engine& e, int first, int count) { DiscoveryFill::announceRadios(e, first, count); }},
        {"zelmar talk groups", "maxDocumentAssets", kGroupsCap, kMaxBytesPerEntryWithGroup, true,
         [](Engine& e, int first, int count) { DiscoveryFill::forwardZelmarDocuments(e, first, count, 32); }},
        {"zelmar talk groups of the longest JSON", "maxDocumentAssets", kGroupsCap, kMaxBytesPerEntryOfTheLongestJson,
         true,
         [](Engine& e, int first, int count) {
             DiscoveryFill::forwardZelmarDocuments(e, first, count, 32, DiscoveryFill::kLongestIdPadding);
         }},
        {"dirorezurur channels", "maxDocumentAssets", kGroupsCap, kMaxBytesPerEntryWithGroup, true,
         [](Engine& e, int first, int count) { DiscoveryFill::forwardDirorezururGateways(e, first, count, 32); }},
        {"sap groups", "maxSapGroups", kSapCap, kMaxBytesPerSapGroup, false,
         [](Engine& e, int first, int count) { DiscoveryFill::advertSapGroups(e, first, count, kSapCap); }},
    };
    for (const Kind& kind : kinds)
    {
        RecordingLogger logger;
        // Its lines would be heap of its own.
        logger.setMaxLevel(ILogger::error);
        nlohmann::json policy = EngineTest::basePolicy();
        policy["discovery"]["dirorezurur"] = {{"enabled", true},
                                              {"security", {{"certificate", EngineTest::identity().certificatePem}}}};
        policy["discovery"][kind.capKey] = kind.cap;
        policy["discovery"]["maxSapGroupsPerNode"] = kind.cap;
        EngineTest::Host host;
        Engine engine{host};
        engine.performInitialization();
        ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
        engine.start();
        DiscoveryFill::settle(engine);
        // What the first half sets up once (pools, limiters, the digest's first use) is no entry's.
        const int warm = kind.cap / 2;
        kind.fill(engine, 0, warm);
        const size_t before = *DiscoveryFill::heapBytes();
        kind.fill(engine, warm, kind.cap - warm);
        const size_t full = *DiscoveryFill::heapBytes();
        kind.fill(engine, kind.cap, kind.cap / 2);
        const size_t beyond = *DiscoveryFill::heapBytes();
        const size_t groups = EngineTestAccess::groupCount(engine);
        engine.stop();
        engine.performCleanup();

        const double perEntry = (static_cast<double>(full) - static_cast<double>(before)) / (kind.cap - warm);
        EXPECT_EQ(kind.makesGroups ? kind.cap : 0, static_cast<int>(groups))
            << kind.name << ::testing::PrintToString(logger.lines());
        EXPECT_LT(perEntry, kind.maxBytesPerEntry) << kind.name;
        // Nothing an entry holds is left of a dropped announcement: what half a cap of entries
        // would cost (at least 700 KB) is not spent.
        EXPECT_LT(static_cast<double>(beyond) - static_cast<double>(full), 512.0 * 1024) << kind.name;
    }
}
