// A group's framingMs and blockCount as the application writes them, codec by codec: the largest
// setting a codec takes and the values just past it are refused, used as given, or (framingMs not
// a multiple of 10) used as 10 ms with a warning; a value outside 16 bits is refused before that
// rounding could make it 10 ms.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/RecordingLogger.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/GroupTestSupport.h"

namespace
{
    constexpr int kCreated = 1;
    constexpr int kRefused = -5;
    constexpr int64_t kAsGiven = -1;

    struct _FramingRow_t
    {
        int encoder;
        const char* setting;
        nlohmann::json value;
        int status;
        int64_t framingMs; // what a created group keeps; kAsGiven: the framingMs given
        int rate = 16000;  // the engine format
        int channels = 2;
    };

    // An engine of one format; its groups are never joined, so they open nothing.
    class FormatEngine
    {
    public:
        FormatEngine(int rate, int channels)
        {
            engine.performInitialization();
            engine.setGroupNotificationSubscriber(&events);
            nlohmann::json policy = EngineTest::basePolicy();
            policy["audio"]["internalRate"] = rate;
            policy["audio"]["internalChannels"] = channels;
            EXPECT_TRUE(engine.setPolicy(policy.dump().c_str()));
            engine.start();
        }
        ~FormatEngine()
        {
            engine.stop();
            engine.performCleanup();
        }

        int create(const _FramingRow_t& row, int64_t* framingMs)
        {
            const nlohmann::json txAudio = {{"enabled", true}, {"encoder", row.encoder}, {row.setting, row.value}};
            return create(txAudio.dump(), framingMs);
        }

        // The creation status, and the framing the group keeps when it was created, for the
        // txAudio object given as JSON text.
        int create(const std::string& txAudio, int64_t* framingMs)
        {
            nlohmann::json group;
            group["id"] = "g";
            group["type"] = 1;
            group["rx"] = {{"address", "239.42.0.9"}, {"port", 40000}};
            group["tx"] = {{"address", "239.42.0.9"}, {"port", 40000}};
            group["txAudio"] = "TXAUDIO";
            std::string text = group.dump();
            text.replace(text.find(R"("TXAUDIO")"), 9, txAudio);
            events.clear();
            engine.createGroup(text.c_str());
            EngineTestAccess::flush(engine);
            EngineTestAccess::flush(engine);
            int status = 0;
            for (const GroupEvent& e : events.all())
            {
                if (e.name == "onGroupCreated" || e.name == "onGroupCreateFailed")
                    status = nlohmann::json::parse(e.text)["groupCreationDetail"]["status"].get<int>();
            }
            if (status == kCreated)
            {
                *framingMs = EngineTest::onMainQueue(engine, [&] {
                    const Group* made = engine.getGroup("g");
                    return made != nullptr ? made->configuration().txAudio.framingMs : int64_t{-2};
                });
                engine.deleteGroup("g");
                EngineTestAccess::flush(engine);
            }
            return status;
        }

        GroupEventRecorder events;
        EngineTest::Host host;
        Engine engine{host};
    };
}

TEST(EngineGroupFraming, EachCodecsLargestSettingIsTakenAndTheNextValueIsRefusedOrRounded)
{
    const _FramingRow_t rows[] = {
        // Codecs framed in 10 ms steps: one past the largest is 10 ms, the next step is refused.
        {5, "framingMs", 60, kCreated, kAsGiven},
        {5, "framingMs", 61, kCreated, 10},
        {5, "framingMs", 70, kRefused, 0},
        {5, "framingMs", 120, kCreated, kAsGiven, 16000, 1},
        {5, "framingMs", 121, kCreated, 10, 16000, 1},
        {5, "framingMs", 130, kRefused, 0, 16000, 1},
        {1, "framingMs", 500, kCreated, kAsGiven},
        {1, "framingMs", 501, kCreated, 10},
        {2, "framingMs", 509, kCreated, 10},
        {2, "framingMs", 510, kRefused, 0},
        {60, "framingMs", 4000, kCreated, kAsGiven},
        {60, "framingMs", 4005, kCreated, 10},
        {60, "framingMs", 4010, kRefused, 0},
        // Codecs framed in 20 ms steps take a multiple of 10 between two steps as 20 ms.
        {3, "framingMs", 2420, kCreated, kAsGiven},
        {3, "framingMs", 2430, kCreated, kAsGiven},
        {3, "framingMs", 2440, kRefused, 0},
        {4, "framingMs", 4000, kCreated, kAsGiven},
        {4, "framingMs", 4020, kRefused, 0},
        {30, "framingMs", 14880, kCreated, kAsGiven},
        {30, "framingMs", 14900, kRefused, 0},
        // Codecs framed by blocks.
        {47, "blockCount", 500, kCreated, 60},
        {47, "blockCount", 501, kRefused, 0},
        {40, "blockCount", 1638, kCreated, 60},
        {40, "blockCount", 1639, kRefused, 0},
        {51, "blockCount", 364, kCreated, 60},
        {51, "blockCount", 365, kRefused, 0},
        // Codecs whose packets stay small: only what does not fit 16 bits is refused.
        {17, "framingMs", 65530, kCreated, kAsGiven},
        {17, "framingMs", 65535, kCreated, 10},
        {17, "framingMs", 65536, kRefused, 0},
        {29, "framingMs", 120, kCreated, kAsGiven},
        {29, "framingMs", 65536, kRefused, 0},
        {29, "framingMs", -1, kRefused, 0},
        {1, "framingMs", 65536, kRefused, 0},
        {51, "blockCount", -1, kRefused, 0},
        // Beyond 32 bits: refused as given, not cut to the low bits (4294967296 was 0, so 10 ms).
        {29, "framingMs", 4294967296LL, kRefused, 0},
        {1, "framingMs", 4294967296LL, kRefused, 0},
        {1, "framingMs", 1e30, kRefused, 0},
        {1, "framingMs", 18446744073709551615ULL, kRefused, 0},
        {47, "blockCount", 4294967297LL, kRefused, 0},
        {51, "blockCount", 65536, kRefused, 0},
    };
    RecordingLogger logger;
    std::unique_ptr<FormatEngine> engine;
    int engineChannels = 0;
    for (const _FramingRow_t& row : rows)
    {
        const std::string given = row.value.dump();
        SCOPED_TRACE(std::string("encoder ") + std::to_string(row.encoder) + " " + row.setting + " " + given + " at " +
                     std::to_string(row.rate) + "/" + std::to_string(row.channels));
        if (engine == nullptr || engineChannels != row.channels)
        {
            engine.reset();
            engine = std::make_unique<FormatEngine>(row.rate, row.channels);
            engineChannels = row.channels;
        }
        logger.clear();
        int64_t framingMs = -3;
        EXPECT_EQ(engine->create(row, &framingMs), row.status);
        const std::string rounded =
            "W/Group: configure: txAudio.framingMs " + given + " is not a multiple of 10 - 10 ms is used";
        EXPECT_EQ(logger.linesStartingWith(rounded).size(), row.status == kCreated && row.framingMs == 10 ? 1u : 0u);
        if (row.status == kRefused)
        {
            const std::string unfit = "E/Group: configure: txAudio." + std::string(row.setting) + " ";
            EXPECT_EQ(logger.linesStartingWith(unfit).size(), 1u) << "the refusal names the setting";
            continue;
        }
        EXPECT_EQ(framingMs, row.framingMs == kAsGiven ? row.value.get<int64_t>() : row.framingMs);
    }
    // The engine's watchdog logs until it stops: the logger goes after it.
    engine.reset();
}

// Only a whole number is a framing or a block count: a value of another kind is refused by its
// value as given, where it used to be created with the default or what a cast made of it ("20"
// and null transmitted at 60 ms, true and 1.5 at 10 ms), and 2^64 was named 9223372036854775807.
TEST(EngineGroupFraming, AFramingSettingThatIsNoWholeNumberIsRefusedByItsValue)
{
    struct Row
    {
        const char* setting;
        const char* value; // JSON text; null: absent
        int status;
        int64_t framingMs;
    };
    const Row rows[] = {
        {"framingMs", R"("20")", kRefused, 0},  {"framingMs", "null", kRefused, 0},
        {"framingMs", "true", kRefused, 0},     {"framingMs", "1.5", kRefused, 0},
        {"framingMs", "20.0", kRefused, 0},     {"framingMs", "-1", kRefused, 0},
        {"framingMs", "65536", kRefused, 0},    {"framingMs", "18446744073709551616", kRefused, 0},
        {"framingMs", "20", kCreated, 20},      {"framingMs", nullptr, kCreated, 60},
        {"blockCount", R"("20")", kRefused, 0}, {"blockCount", "null", kRefused, 0},
        {"blockCount", "0", kCreated, 60},
    };
    RecordingLogger logger;
    auto engine = std::make_unique<FormatEngine>(16000, 2);
    for (const Row& row : rows)
    {
        const std::string given = row.value != nullptr ? row.value : "";
        SCOPED_TRACE(std::string(row.setting) + " " + (row.value != nullptr ? given : "absent"));
        std::string txAudio = R"({"enabled":true,"encoder":1)";
        if (row.value != nullptr)
            txAudio += std::string(R"(,")") + row.setting + R"(":)" + given;
        txAudio += "}";
        logger.clear();
        int64_t framingMs = -3;
        EXPECT_EQ(engine->create(txAudio, &framingMs), row.status);
        if (row.status == kRefused)
        {
            const std::string line = "E/Group: configure: txAudio." + std::string(row.setting) + " " + given +
                                     " is not a whole number from 0 to 65535";
            EXPECT_EQ(logger.linesStartingWith(line).size(), 1u);
            continue;
        }
        EXPECT_EQ(framingMs, row.framingMs);
    }
    engine.reset();
}
