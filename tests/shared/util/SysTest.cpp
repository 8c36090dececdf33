/*
 * Tests the CPU load arithmetic, the background process monitor and the listener that turns
 * semaphore posts into callbacks. The load tests feed tick counts by hand, in order, since a
 * published value depends on the samples before it. The listener tests share a semaphore name and
 * a fixture whose callback records calls under a mutex, while the test body waits on a condition
 * variable.
 */
#include "shared/util/Sys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "shared/RecordingLogger.h"
#include "shared/base/Platform.h"

namespace
{

    TEST(SysCpuLoad, ParsesTheFirstCpuLine)
    {
        struct Case
        {
            const char* text;
            bool ok;
            uint64_t idle;
            uint64_t total;
        };
        // Idle is the 4th plus the 5th number (40 + 50 = 90) and total is the sum of the first
        // eight (360); Linux already counts the last two, the guest times, in the user and nice
        // fields. Fewer than four numbers, or a per-core line such as cpu0, is refused.
        const Case cases[] = {
            {"cpu  10 20 30 40 50 60 70 80 90 100\n", true, 90, 360},
            {"cpu 1 2 3 4\n", true, 4, 10},
            {"cpu 1 2 3\n", false, 0, 0},
            {"cpu0 1 2 3 4 5 6 7 8\n", false, 0, 0},
            {"", false, 0, 0},
        };
        for (const Case& c : cases)
        {
            uint64_t idle = 0;
            uint64_t total = 0;
            EXPECT_EQ(Sys::CpuLoad::parseProcStat(c.text, &idle, &total), c.ok) << c.text;
            EXPECT_EQ(idle, c.idle) << c.text;
            EXPECT_EQ(total, c.total) << c.text;
        }
        EXPECT_FALSE(Sys::CpuLoad::parseProcStat(nullptr, nullptr, nullptr));
    }

    TEST(SysCpuLoad, PublishesDeltasAndSkipsImpossibleSamples)
    {
        Sys::CpuLoad load;
        struct Step
        {
            uint64_t idle;
            uint64_t total;
            double published;
        };
        const Step steps[] = {
            {100, 1000, 0},     // first sample: nothing to compare with
            {150, 1100, 50},    // half idle
            {160, 1100, 50},    // no time passed
            {140, 1200, 50},    // idle went backwards: new base, nothing published
            {165, 1300, 75},    // a quarter idle since the new base
            {166, 1303, 66.67}, // two decimals
        };
        // The steps share one object and must run in order. Load is 100 * (1 - idle delta / total
        // delta): 165 - 140 = 25 idle out of 1300 - 1200 = 100 gives 75, and 1 out of 3 gives
        // 66.67.
        for (const Step& step : steps)
        {
            load.updateWithTicks(step.idle, step.total);
            EXPECT_DOUBLE_EQ(load.currentLoad.load(), step.published) << step.idle << "/" << step.total;
        }
        EXPECT_DOUBLE_EQ(load.calculateCpuLoad(25, 100), 0.75);
        // -1 marks a load that cannot be computed, here because the total did not move.
        EXPECT_DOUBLE_EQ(load.calculateCpuLoad(0, 0), -1);
    }

    TEST(SysCpuLoad, PublishedPercentagesAreCappedAndImpossibleOnesIgnored)
    {
        Sys::CpuLoad load;
        // Each expected value depends on the rows before it: 150 is capped to 100, and the next
        // three are ignored and leave that 100 in place. Infinity is ignored, not capped.
        const std::pair<double, double> cases[] = {
            {150, 100},
            {-5, 100},
            {std::numeric_limits<double>::quiet_NaN(), 100},
            {std::numeric_limits<double>::infinity(), 100},
            {66.666, 66.67},
            {0, 0},
        };
        for (const auto& [percent, published] : cases)
        {
            load.publishCpuPercentageUse(percent);
            EXPECT_DOUBLE_EQ(load.currentLoad.load(), published) << percent;
        }
        load.publishCpuPercentageUse(12);
        load.resetCpuUsagePublishedValues();
        EXPECT_DOUBLE_EQ(load.currentLoad.load(), 0);
    }

    TEST(SysCpuLoad, LiveSamplesFromProcStat)
    {
        Sys::CpuLoad load;
        EXPECT_DOUBLE_EQ(load.getCpuLoad(), -1);
        EXPECT_EQ(load.updateSystemCpuUsage(), 0);
    }

    TEST(SysProcessMonitor, SamplesAndStopsPromptly)
    {
        Sys::ProcessMonitor monitor;
        monitor.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const auto before = std::chrono::steady_clock::now();
        monitor.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
        const double load = monitor.cpuLoad().currentLoad.load();
        EXPECT_GE(load, 0);
        EXPECT_LE(load, 100);
        // Stopping a second time must be allowed.
        monitor.stop();
    }

    class SignalListenerTest : public ::testing::Test
    {
    protected:
        // The process id keeps parallel test runs apart. Tests in one process share the name, so
        // TearDown has to remove the semaphore.
        void SetUp() override { name = "/tavricSysTest" + std::to_string(getpid()); }
        void TearDown() override { sem_unlink(name.c_str()); }

        void post()
        {
            // Opened without O_CREAT, so this fails unless the semaphore already exists.
            sem_t* other = sem_open(name.c_str(), 0);
            ASSERT_NE(other, SEM_FAILED);
            sem_post(other);
            sem_close(other);
        }

        bool waitForCalls(int count)
        {
            std::unique_lock<std::mutex> lock(mutex);
            // True once count or more calls were seen, false after 3 seconds. Surplus calls pass
            // here, so an exact number has to be checked separately.
            return changed.wait_for(lock, std::chrono::seconds(3), [&] { return calls >= count; });
        }

        // The returned function holds this and runs on the listener's thread; it fills the fields
        // under the mutex and then wakes the waiting test.
        Sys::SignalListener::Callback callback()
        {
            return [this](const void* context) {
                char threadName[32];
                PlatformGetThreadName(threadName, sizeof(threadName));
                std::lock_guard<std::mutex> lock(mutex);
                ++calls;
                lastContext = context;
                lastThreadName = threadName;
                listenerThread = pthread_self();
                changed.notify_all();
            };
        }

        std::string name;
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;
        const void* lastContext = nullptr;
        std::string lastThreadName;
        pthread_t listenerThread{};
    };

    void ignoreSignal(int) {}

    TEST_F(SignalListenerTest, EveryPostIsOneCallbackEvenAfterAnInterruptedWait)
    {
        // No SA_RESTART: the listener's sem_wait fails with EINTR.
        struct sigaction action
        {};
        struct sigaction previous
        {};
        action.sa_handler = ignoreSignal;
        sigaction(SIGUSR1, &action, &previous);

        Sys::SignalListener listener;
        int context = 0;
        ASSERT_TRUE(listener.start(name.c_str(), callback(), &context));
        post();
        ASSERT_TRUE(waitForCalls(1));
        EXPECT_EQ(lastContext, &context);
        EXPECT_EQ(lastThreadName, "sigListener:" + name);

        // Gives the listener time to return to sem_wait, so that the signal interrupts the wait
        // and not the callback.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(listenerThread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        post();
        post();
        EXPECT_TRUE(waitForCalls(3));
        listener.stop();
        sigaction(SIGUSR1, &previous, nullptr);
        // Read without the mutex because the listener has stopped. Exactly 3 means the interrupted
        // wait made no callback of its own.
        EXPECT_EQ(calls, 3);

        // stop removes the semaphore's name, so opening it without O_CREAT must fail with ENOENT.
        errno = 0;
        EXPECT_EQ(sem_open(name.c_str(), 0), SEM_FAILED);
        EXPECT_EQ(errno, ENOENT);
    }

    TEST_F(SignalListenerTest, PostsMadeBeforeStartAreDelivered)
    {
        // The count starts at 0 and is posted twice; closing the handle keeps the named semaphore
        // and its count. start must then open it without resetting that count.
        sem_t* early = sem_open(name.c_str(), O_CREAT, 0660, 0);
        ASSERT_NE(early, SEM_FAILED);
        sem_post(early);
        sem_post(early);
        sem_close(early);
        Sys::SignalListener listener;
        ASSERT_TRUE(listener.start(name.c_str(), callback(), nullptr));
        EXPECT_TRUE(waitForCalls(2));
    }

    // Two listeners on one name, as two services with the same signal name: stopping one neither
    // waits for a post the other may take nor hands the other a post nobody made.
    TEST_F(SignalListenerTest, StoppingOneOfTwoListenersOnANameReturnsPromptly)
    {
        Sys::SignalListener first;
        Sys::SignalListener second;
        // The second waits first, so a single post wakes it rather than the one stopping.
        ASSERT_TRUE(second.start(name.c_str(), callback(), nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(first.start(name.c_str(), nullptr, nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            first.stop();
            stopped = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!stopped && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Taken before the posts below, which could themselves end the stop.
        const bool prompt = stopped;
        // O_CREAT lets this succeed even when a finished stop has already removed the name.
        sem_t* shared = sem_open(name.c_str(), O_CREAT, 0660, 0);
        while (!stopped)
        {
            // Free a stop stuck in its wait, so the failure is reported rather than hung.
            sem_post(shared);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stopper.join();
        sem_close(shared);
        EXPECT_TRUE(prompt);
        // Leaves time for a stray post to reach second, which is still running; that is also why
        // calls is read under the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(calls, 0);
    }

    TEST_F(SignalListenerTest, BadNameIsRefusedAndLogged)
    {
        RecordingLogger logger;
        Sys::SignalListener listener;
        // A second slash is not valid in a semaphore name, and Linux reports it as EINVAL, 22.
        EXPECT_FALSE(listener.start("/a/b", callback(), nullptr));
        ASSERT_EQ(logger.lines().size(), 1u);
        EXPECT_EQ(logger.lines()[0], "E/Sys: sem_open failed with errno=22");
        listener.stop();
    }

}
