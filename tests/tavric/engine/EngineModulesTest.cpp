/*
 * Loads external codec modules through an engine's policy and judges the outcome from the captured
 * log and the payload registry. ModuleEngine applies a policy whose externalCodecs come from
 * moduleEntry and modulePath, starts the engine, and stops and cleans it up on destruction. The
 * tests therefore hold the logger in an outer scope and the engine in an inner one: live lookups
 * happen inside, checks on the unloading order after the inner brace.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TavricTestPaths.h"
#include "shared/LoggerTestSupport.h"
#include "tavric/EngineTestSupport.h"

namespace
{
    std::string modulePath(const char* variant)
    {
        return std::string(TAVRIC_TEST_MODULE_DIR) + "/test-codec-module-" + variant + ".so";
    }

    nlohmann::json moduleEntry(const char* name, const std::string& file)
    {
        return {{"name", name}, {"file", file}, {"configuration", {{"gain", 2}}}};
    }

    // The position of the first captured line that holds the text; npos when none does.
    size_t positionOf(const TestLogger& logs, const std::string& text)
    {
        // Callers compare two results as earlier and later, which relies on the lines being kept
        // in the order they were logged.
        const auto lines = logs.lines();
        for (size_t i = 0; i < lines.size(); ++i)
        {
            if (lines[i].text.find(text) != std::string::npos)
                return i;
        }
        return std::string::npos;
    }

    class ModuleEngine
    {
    public:
        explicit ModuleEngine(const nlohmann::json& modules)
        {
            nlohmann::json policy = EngineTest::basePolicy();
            policy["externalCodecs"] = modules;
            engine.performInitialization();
            // A constructor cannot use ASSERT_TRUE, so a refused policy is recorded as a failure
            // and the engine still starts.
            EXPECT_TRUE(engine.setPolicy(policy.dump().c_str()));
            engine.start();
        }
        ~ModuleEngine()
        {
            engine.stop();
            engine.performCleanup();
        }

        // Must stay above engine, which is constructed from it and has to be destroyed first.
        EngineTest::Host host;
        Engine engine{host};
    };
}

TEST(EngineModules, LoadingStopsAtTheFirstFailureAndLoadedCodecsWork)
{
    TestLogger logs;
    {
        // The entry that cannot load sits in the middle, so a key of 0 for ext-third shows that
        // loading did not go on past it.
        ModuleEngine running(nlohmann::json::array({moduleEntry("ext-good", modulePath("good")),
                                                    moduleEntry("ext-missing", "/nonexistent/codec.so"),
                                                    moduleEntry("ext-third", modulePath("no-optional-entries"))}));
        Engine& engine = running.engine;
        EXPECT_TRUE(logs.contains("initialized with {\"gain\":2}"));
        EXPECT_TRUE(logs.contains("loaded module '" + modulePath("good") + "'"));
        EXPECT_TRUE(logs.contains("cannot load module '/nonexistent/codec.so'"));
        const bool carried = EngineTest::onMainQueue(engine, [&] {
            RtpPayloadManager& registry = engine.getPayloadManager();
            EXPECT_EQ(registry.keyOfName("ext-third"), 0u);
            EXPECT_NE(registry.keyOfPayloadType(101), 0u);
            std::unique_ptr<IEncoder> encoder = registry.getEncoderByName("ext-good", false);
            std::unique_ptr<IDecoder> decoder = registry.getDecoderByPayloadType(101);
            // ASSERT macros do not compile in a lambda that returns a value, so a failed step
            // returns false and the check on carried reports it.
            if (encoder == nullptr || decoder == nullptr)
                return false;
            encoder->setFramingMs(20);
            if (!encoder->start() || !decoder->start())
                return false;
            // One 20 ms packet at 8000 Hz gives 160 bytes; the engine's default format is 16 kHz stereo.
            const std::vector<int16_t> pcm(640 * 3, 4096);
            // A packet needs 16000 * 0.020 * 2 = 640 samples, so these 1920 hold 60 ms, more than
            // the single packet extracted below.
            encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrNone);
            std::vector<uint8_t> payload(1024);
            std::vector<int16_t> area(40000);
            size_t count = 0;
            const size_t bytes = encoder->extract(payload.data(), payload.size(), &count);
            return bytes == 160 && count == 160 && decoder->decode(payload.data(), bytes, area.data(), area.size()) > 0;
        });
        EXPECT_TRUE(carried);
    }
    // Stopping deinitializes the module before it is unmapped.
    const size_t deinitialized = positionOf(logs, "deinitialized");
    ASSERT_NE(deinitialized, std::string::npos);
    const size_t unloaded = positionOf(logs, "unloaded");
    // npos is the largest size_t, so without this check a missing unload line would pass the
    // comparison below.
    ASSERT_NE(unloaded, std::string::npos);
    EXPECT_LT(deinitialized, unloaded);
}

TEST(EngineModules, AModuleRefusedAfterInitializingIsDeinitializedBeforeItIsClosed)
{
    const struct
    {
        const char* variant;
        const char* line;
        // Whether a deinitialize line is expected: only bad-descriptor gets past initialization
        // before it fails, so only it has something to undo.
        bool initializes;
    } rows[] = {
        {"bad-descriptor", "getModuleDescriptor() failed for module", true},
        {"initialize-fails", "initializeModule() failed for module", false},
        {"entry-fails", "cannot load module", false},
    };
    for (const auto& row : rows)
    {
        // A new logger for each row keeps the lines of one variant from satisfying the checks of
        // the next.
        TestLogger logs;
        {
            ModuleEngine running(nlohmann::json::array({moduleEntry("ext", modulePath(row.variant))}));
            EXPECT_TRUE(logs.contains(row.line)) << row.variant;
            EXPECT_EQ(EngineTest::onMainQueue(running.engine,
                                              [&] { return running.engine.getPayloadManager().keyOfName("ext"); }),
                      0u)
                << row.variant;
        }
        const size_t deinitialized = positionOf(logs, "deinitialized");
        EXPECT_EQ(deinitialized != std::string::npos, row.initializes) << row.variant;
        if (row.initializes)
        {
            EXPECT_LT(deinitialized, positionOf(logs, "unloaded")) << row.variant;
        }
    }
}
