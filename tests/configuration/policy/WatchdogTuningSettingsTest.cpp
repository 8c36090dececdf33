/*
 * Checks how two settings structs read and write JSON. The watchdog reader fills a missing or
 * wrongly typed key from its own defaults, the tuning reader fills a missing one with zero, and
 * both overwrite what the object held before. Writing gives compact text with sorted keys, so the
 * tests compare whole strings.
 */
#include "configuration/policy/TuningSettings.h"
#include "configuration/policy/WatchdogSettings.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;

TEST(WatchdogSettings, ReaderTakesDefaultsPerKey)
{
    struct Case
    {
        const char* json;
        bool enabled;
        int32_t intervalMs;
    };
    // Negative numbers pass unclamped, so -3 stays -3, while the string "10" is not converted and
    // gives 5000. The bare 5 has no keys and still reads as defaults.
    const Case cases[] = {
        {R"({"enabled":false})", false, 5000},
        {R"(5)", true, 5000},
        {R"({"intervalMs":"10"})", true, 5000},
        {R"({"intervalMs":-3})", true, -3},
    };
    for (const auto& c : cases)
    {
        WatchdogSettings w;
        // Non-default values show that absent keys are overwritten, not left alone.
        w.hangDetectionMs = 1;
        w.abortOnHang = false;
        from_json(Json::parse(c.json), w);
        EXPECT_EQ(w.enabled, c.enabled) << c.json;
        EXPECT_EQ(w.intervalMs, c.intervalMs) << c.json;
        EXPECT_EQ(w.hangDetectionMs, 2000);
        EXPECT_TRUE(w.abortOnHang);
        EXPECT_EQ(w.slowExecutionThresholdMs, 100);
    }
}

TEST(WatchdogSettings, WritesFiveKeysAndInitForDocumentingResets)
{
    WatchdogSettings w;
    w.intervalMs = 1;
    w.initForDocumenting();
    EXPECT_FALSE(w.isDocumenting());
    EXPECT_EQ(
        Json(w).dump(),
        R"({"abortOnHang":true,"enabled":true,"hangDetectionMs":2000,"intervalMs":5000,"slowExecutionThresholdMs":100})");
}

TEST(TuningSettings, ReadsOneFieldAndWrapsNegatives)
{
    TuningSettings t;
    t.maxPooledRtpMb = 7;
    from_json(Json::parse(R"({"maxActiveRtpProcessors":32,"maxPooledBlobMb":-1})"), t);
    EXPECT_EQ(t.maxActiveRtpProcessors, 32u);
    // -1 wraps to 2^32 - 1 = 4294967295.
    EXPECT_EQ(t.maxPooledBlobMb, 4294967295u);
    EXPECT_EQ(t.maxPooledRtpMb, 0u);
}

TEST(TuningSettings, DefaultWritesTenZeroKeysSorted)
{
    EXPECT_EQ(Json(TuningSettings()).dump(),
              R"({"maxActiveBlobObjects":0,"maxActiveBufferObjects":0,"maxActiveRtpObjects":0,)"
              R"("maxActiveRtpProcessors":0,"maxPooledBlobMb":0,"maxPooledBlobObjects":0,"maxPooledBufferMb":0,)"
              R"("maxPooledBufferObjects":0,"maxPooledRtpMb":0,"maxPooledRtpObjects":0})");
}
