/*
 * Checks that ApiCallPacer spaces out the calls of a paced lane, refuses those beyond its depth
 * and lets unpaced lanes straight through to a TaskExecutor. Each test submits recorders that note
 * a number and a time when they run, then compares which ran, in what order and how far apart. The
 * recorders run on the queue's thread, so their results are read under the fixture's lock, after a
 * wait or a drain.
 */
#include "tavric/api/ApiCallPacer.h"
#include "shared/runtime/TaskExecutor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;

    class ApiCallPacerTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            queue = std::make_shared<TaskExecutor>();
            queue->setName("apiCallQ");
            queue->start();
            pacer.setExecutor(queue);
        }
        void TearDown() override
        {
            // The pacer stops first, so it releases nothing to a stopped queue. The queue stops
            // before the fixture goes away, because the recorders write to its members through
            // this.
            pacer.shutdown();
            queue->stop();
            pacer.setExecutor(nullptr);
        }

        // Only the topology lane is set; the other lanes keep the defaults of the settings.
        void configureTopology(int32_t intervalMs, uint32_t depth)
        {
            ConfigurationObjects::ApiCallPacingSettings settings;
            settings.topology.intervalMs = intervalMs;
            settings.topology.maxQueueDepth = depth;
            pacer.configure(settings);
        }

        std::function<void()> recorder(int value)
        {
            return [this, value] {
                std::lock_guard<std::mutex> guard(lock);
                ran.push_back(value);
                times.push_back(Clock::now());
            };
        }

        std::vector<int> ranSoFar()
        {
            std::lock_guard<std::mutex> guard(lock);
            return ran;
        }

        void drain()
        {
            // An empty task at the end of the queue: once it is done, the tasks queued before it
            // have run. Calls a paced lane still holds are not on the queue yet, so this does not
            // wait for them.
            queue->submitAndWait("drain", [] {});
        }

        // The pacer releases a lane's first call from its own timer, not at submission.
        std::vector<int> waitForRuns(size_t count)
        {
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            // Gives up after five seconds and returns what has run, so the caller's comparison
            // fails instead of hanging.
            while (ranSoFar().size() < count && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            drain();
            return ranSoFar();
        }

        std::shared_ptr<TaskExecutor> queue;
        ApiCallPacer pacer;
        std::mutex lock;
        std::vector<int> ran;
        std::vector<Clock::time_point> times;
    };
}

TEST_F(ApiCallPacerTest, UnpacedCallsPassStraightThroughInOrder)
{
    // Five calls against a depth of 1 show that the depth does not count when the interval is 0.
    configureTopology(0, 1);
    EXPECT_FALSE(pacer.isLanePaced(ApiCallLane::topology));
    for (int i = 0; i < 5; i++)
    {
        ASSERT_TRUE(pacer.submit("call", ApiCallLane::topology, recorder(i), 0));
    }
    drain();
    EXPECT_EQ(ranSoFar(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(ApiCallPacerTest, PacedLaneRefusesBeyondItsDepthAndReleasesAnIntervalApart)
{
    configureTopology(250, 2);
    // Hold the queue so the burst arrives before the first drain runs.
    std::mutex gate;
    gate.lock();
    queue->submit("hold", [&gate] { std::lock_guard<std::mutex> wait(gate); });
    EXPECT_TRUE(pacer.submit("a", ApiCallLane::topology, recorder(1), 0));
    EXPECT_TRUE(pacer.submit("b", ApiCallLane::topology, recorder(2), 0));
    // Calls a and b already fill the depth of 2.
    EXPECT_FALSE(pacer.submit("c", ApiCallLane::topology, recorder(3), 0));
    EXPECT_TRUE(pacer.submit("plain", ApiCallLane::none, recorder(0), 0)) << "lane 0 is never paced";
    gate.unlock();

    // The plain call comes first although it was submitted last: it went straight onto the queue,
    // while call a waited for the pacer's timer.
    ASSERT_EQ(waitForRuns(3), (std::vector<int>{0, 1, 2}));
    std::lock_guard<std::mutex> guard(lock);
    const auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(times[2] - times[1]);
    // Times are taken when a recorder runs, not when the pacer releases it, so the bound sits 10
    // ms below the 250 ms interval.
    EXPECT_GE(apart.count(), 240);
    EXPECT_LT(apart.count(), 2000);
}

TEST_F(ApiCallPacerTest, ShutdownDropsHeldCallsAndRefusesPacedOnesUntilConfigured)
{
    // A depth of 0 does not mean no room: it selects the default of 512, as the last test checks.
    configureTopology(200, 0);
    ASSERT_TRUE(pacer.submit("a", ApiCallLane::topology, recorder(1), 0));
    ASSERT_TRUE(pacer.submit("b", ApiCallLane::topology, recorder(2), 0));
    ASSERT_EQ(waitForRuns(1), (std::vector<int>{1}));
    pacer.shutdown();
    // Longer than the 200 ms interval, so call b would have run by now if shutdown had kept it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drain();
    EXPECT_EQ(ranSoFar(), (std::vector<int>{1})) << "the held call never runs";
    // After shutdown the lane still counts as paced but refuses calls until configure is called
    // again.
    EXPECT_FALSE(pacer.submit("c", ApiCallLane::topology, recorder(3), 0));
    EXPECT_TRUE(pacer.submit("d", ApiCallLane::transmission, recorder(4), 0)) << "unpaced lanes still pass";
    configureTopology(200, 0);
    EXPECT_TRUE(pacer.submit("e", ApiCallLane::topology, recorder(5), 0));
    EXPECT_EQ(waitForRuns(3), (std::vector<int>{1, 4, 5}));
}

TEST_F(ApiCallPacerTest, LaneConfigurationTakesDefaultsForZeroAndNegative)
{
    ConfigurationObjects::ApiCallPacingSettings settings;
    settings.topology.intervalMs = -5;
    settings.topology.maxQueueDepth = 0;
    settings.configuration.intervalMs = 30;
    settings.configuration.maxQueueDepth = 7;
    const auto topology = ApiCallPacer::laneConfigFor(ApiCallLane::topology, settings);
    // A negative interval becomes 0, which means unpaced, and does not wrap round to a huge
    // unsigned wait.
    EXPECT_EQ(topology.intervalMs, 0u);
    EXPECT_EQ(topology.maxQueueDepth, 512u);
    const auto configuration = ApiCallPacer::laneConfigFor(ApiCallLane::configuration, settings);
    EXPECT_EQ(configuration.intervalMs, 30u);
    EXPECT_EQ(configuration.maxQueueDepth, 7u);
    // The cast makes a lane value with no settings of its own here; it has to come out with
    // interval 0, that is, unpaced.
    EXPECT_EQ(ApiCallPacer::laneConfigFor(static_cast<ApiCallLane>(9), settings).intervalMs, 0u);
}
