#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/ExecutorTestSupport.h"
#include "tavric/EngineTestSupport.h"

namespace
{
    class Registrant : public IHighResTimerNotification
    {
    public:
        Registrant(const char* name, std::vector<std::string>* log, std::mutex* lock)
            : _name(name), _log(log), _lock(lock)
        {}
        void onHighResTimerPreTick(uint64_t, uint64_t tick) override { add("pre", tick); }
        void onHighResTimerTick(uint64_t, uint64_t tick) override { add("tick", tick); }
        void onHighResTimerPostTick(uint64_t, uint64_t tick) override { add("post", tick); }
        void onAddHighResTimerReference() override { ++references; }
        void onReleaseHighResTimerReference() override { --references; }
        std::atomic<int> references{0};

    private:
        void add(const char* what, uint64_t tick)
        {
            std::lock_guard<std::mutex> guard(*_lock);
            _log->push_back(_name + " " + what + " " + std::to_string(tick));
        }
        std::string _name;
        std::vector<std::string>* _log;
        std::mutex* _lock;
    };
}

TEST(EngineCoreTimerTest, OneFiringCallsEveryRegistrantInThreePasses)
{
    std::vector<std::string> log;
    std::mutex lock;
    Registrant a("A", &log, &lock);
    Registrant b("B", &log, &lock);
    EngineTest::Host host;
    Engine engine{host};
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(EngineTest::basePolicy().dump().c_str()));

    engine.registerForCoreTimer(&a, 20000000);
    EXPECT_EQ(0, a.references.load());
    engine.start();
    Gate gate;
    {
        // Firings queue behind the gate, so the first 20 ms one finds both registrants and the
        // 50 ms one, which fires meanwhile, finds its timer gone.
        gate.closeOn(*engine.getMainQueue());
        engine.registerForCoreTimer(&a, 20000000);
        engine.registerForCoreTimer(&a, 20000000);
        engine.registerForCoreTimer(&b, 20000000);
        EXPECT_EQ(1, a.references.load());
        EXPECT_EQ(1u, EngineTestAccess::coreTimerCount(engine));
        engine.registerForCoreTimer(&b, 50000000);
        EXPECT_EQ(2u, EngineTestAccess::coreTimerCount(engine));
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        engine.unregisterFromHigResTimer(&b, 50000000);
        EXPECT_EQ(1u, EngineTestAccess::coreTimerCount(engine));
        gate.open();
    }

    for (int i = 0; i < 200; ++i)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (log.size() >= 12)
            {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    engine.stop();
    std::vector<std::string> seen;
    {
        std::lock_guard<std::mutex> guard(lock);
        seen = log;
    }
    ASSERT_GE(seen.size(), 12u);
    EXPECT_EQ((std::vector<std::string>{"A pre 1", "B pre 1", "A tick 0", "B tick 0", "A post 1", "B post 1", "A pre 2",
                                        "B pre 2", "A tick 1", "B tick 1", "A post 2", "B post 2"}),
              std::vector<std::string>(seen.begin(), seen.begin() + 12));
    EXPECT_EQ(0u, EngineTestAccess::coreTimerCount(engine));
    EXPECT_EQ(0, a.references.load());
    EXPECT_EQ(0, b.references.load());
    engine.performCleanup();
}
