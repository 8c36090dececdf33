/*
 * Checks how the engine's core timers call their registrants, share timers and let registrants go.
 * Registrants write each call into one common log, so the order across them can be compared line
 * by line. The tests hold the main queue behind a gate while they register, let firings pile up,
 * then open it and wait for the log to fill. Timers are told apart by their interval in
 * nanoseconds, and reference counts show when the engine has let go of a registrant.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/ExecutorTestSupport.h"
#include "tavric/EngineTestSupport.h"

namespace
{
    // Logs each call as name, pass and tick, such as "A pre 1". The log and lock are borrowed and
    // must outlive the engine's use of the registrant. References are only counted and nothing is
    // deleted, so a registrant can live on the stack.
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
    // Before start() a registration takes no reference.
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
        // Registering the same object twice for one interval counts once, and B joins the timer A
        // already has.
        EXPECT_EQ(1, a.references.load());
        EXPECT_EQ(1u, EngineTestAccess::coreTimerCount(engine));
        engine.registerForCoreTimer(&b, 50000000);
        EXPECT_EQ(2u, EngineTestAccess::coreTimerCount(engine));
        // Longer than 50 ms, so that timer has fired at least once before its only registrant
        // leaves. Its waiting firing must then add no line to the log.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        engine.unregisterFromHigResTimer(&b, 50000000);
        EXPECT_EQ(1u, EngineTestAccess::coreTimerCount(engine));
        gate.open();
    }

    for (int i = 0; i < 200; ++i)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            // Two firings of three passes over two registrants make 12 lines. The loop gives them
            // about two seconds.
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
    // Each pass visits all registrants before the next one begins. The tick pass carries the count
    // before the firing and the other two the count after it: 0 between 1 and 1, then 1 between 2
    // and 2.
    EXPECT_EQ((std::vector<std::string>{"A pre 1", "B pre 1", "A tick 0", "B tick 0", "A post 1", "B post 1", "A pre 2",
                                        "B pre 2", "A tick 1", "B tick 1", "A post 2", "B post 2"}),
              std::vector<std::string>(seen.begin(), seen.begin() + 12));
    // Neither registrant left the 20 ms timer, so it is stop() that removes it and releases both.
    EXPECT_EQ(0u, EngineTestAccess::coreTimerCount(engine));
    EXPECT_EQ(0, a.references.load());
    EXPECT_EQ(0, b.references.load());
    engine.performCleanup();
}

namespace
{
    // Leaves the timer from inside its own tick, as a transmitter ending its transmission does.
    class Quitter : public Registrant
    {
    public:
        Quitter(Engine* engine, std::vector<std::string>* log, std::mutex* lock)
            : Registrant("Q", log, lock), _engine(engine)
        {}
        void onHighResTimerTick(uint64_t interval, uint64_t tick) override
        {
            // Logged first, so the tick in which it leaves is still seen. The log's lock is free
            // again before the engine is called.
            Registrant::onHighResTimerTick(interval, tick);
            _engine->unregisterFromHigResTimer(this, interval);
        }

    private:
        Engine* _engine;
    };
}

TEST(EngineCoreTimerTest, ARegistrantLeavingDuringItsTickEndsItsCallsAndSparesTheOthers)
{
    std::vector<std::string> log;
    std::mutex lock;
    EngineTest::Host host;
    Engine engine{host};
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(EngineTest::basePolicy().dump().c_str()));
    engine.start();
    Quitter alone(&engine, &log, &lock);
    Quitter first(&engine, &log, &lock);
    Registrant b("B", &log, &lock);
    Gate gate;
    Gate secondGate;
    {
        // The only registrant of its timer takes the timer with it.
        gate.closeOn(*engine.getMainQueue());
        engine.registerForCoreTimer(&alone, 30000000);
        // Lets the 30 ms timer fire while the queue is held.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        gate.open();
    }
    ASSERT_TRUE(eventually([&] { return EngineTestAccess::coreTimerCount(engine) == 0; }));
    {
        std::lock_guard<std::mutex> guard(lock);
        // There is no "Q post 1": having left in the tick pass, it is not called in the pass that
        // follows.
        EXPECT_EQ((std::vector<std::string>{"Q pre 1", "Q tick 0"}), log);
        log.clear();
    }
    {
        secondGate.closeOn(*engine.getMainQueue());
        engine.registerForCoreTimer(&first, 20000000);
        engine.registerForCoreTimer(&b, 20000000);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        secondGate.open();
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(lock);
        return log.size() >= 5;
    }));
    engine.stop();
    {
        std::lock_guard<std::mutex> guard(lock);
        // Q leaves in the middle of the pass, yet B still gets its tick and post calls. Only the
        // first five lines are compared, as B's timer keeps firing until stop().
        EXPECT_EQ((std::vector<std::string>{"Q pre 1", "B pre 1", "Q tick 0", "B tick 0", "B post 1"}),
                  std::vector<std::string>(log.begin(), log.begin() + 5));
    }
    // Q's reference went when it left, B's when the engine stopped.
    EXPECT_EQ(0, first.references.load());
    EXPECT_EQ(0, b.references.load());
    engine.performCleanup();
}
