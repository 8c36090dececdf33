#include <gtest/gtest.h>

#include "shared/RecordingLogger.h"
#include "tavric/EngineTestSupport.h"

namespace
{
    class BridgeRecorder : public IBridgeNotifications
    {
    public:
        void onBridgeCreated(const char* id, const char*) override { events.push_back(std::string("created ") + id); }
        void onBridgeCreateFailed(const char* id, const char*) override
        {
            events.push_back(std::string("failed ") + id);
        }
        void onBridgeDeleted(const char* id, const char*) override { events.push_back(std::string("deleted ") + id); }
        std::vector<std::string> events;
    };
}

TEST(EngineBridgeTest, BridgesAreRefusedOutLoudUntilTheyAreBuilt)
{
    RecordingLogger logger;
    BridgeRecorder recorder;
    EngineTest::Host host;
    Engine engine{host};
    engine.performInitialization();
    engine.setBridgeNotificationSubscriber(&recorder);
    engine.createBridge(R"({"id":"b1","groups":["g1","g2"]})");
    engine.createBridge("not json");
    EngineTestAccess::flush(engine);
    EXPECT_EQ((std::vector<std::string>{"failed b1", "failed "}), recorder.events);
    EXPECT_EQ(2u, logger.linesStartingWith("E/Engine: createBridge/bridges are not available in this engine").size());
    engine.performCleanup();
}
