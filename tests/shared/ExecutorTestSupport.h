#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include "shared/runtime/TaskExecutor.h"

// Polls until the condition holds; generous so a loaded machine does not fail it.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether the queue runs a task within the margin.
inline bool answersWithin(TaskExecutor& queue, std::chrono::milliseconds margin)
{
    auto answered = std::make_shared<std::promise<void>>();
    std::future<void> done = answered->get_future();
    queue.submit("probe", [answered] { answered->set_value(); });
    return done.wait_for(margin) == std::future_status::ready;
}

// Holds an executor's dispatcher inside one item until opened, so items can be queued behind it.
// Open it, and let the executor run past it, before the gate goes out of scope.
class Gate
{
public:
    void closeOn(TaskExecutor& executor, int flags = 0, const char* name = "gate")
    {
        ASSERT_TRUE(executor.submit(
            name,
            [this] {
                _entered.notify();
                _release.wait();
            },
            flags));
        _entered.wait();
    }
    void open() { _release.notify(); }

private:
    TavricSemaphore _entered;
    TavricSemaphore _release;
};

// A started, named queue for tests that drive queue-checked objects: run() runs a call on it
// and hands back what the call returns.
class TestQueue
{
public:
    explicit TestQueue(const char* name)
    {
        _executor.setName(name);
        _executor.start();
    }

    template <typename Call>
    auto run(Call call) -> decltype(call())
    {
        if constexpr (std::is_void_v<decltype(call())>)
        {
            EXPECT_TRUE(_executor.submitAndWait("TestQueue::run", [&] { call(); }));
        }
        else
        {
            decltype(call()) result{};
            EXPECT_TRUE(_executor.submitAndWait("TestQueue::run", [&] { result = call(); }));
            return result;
        }
    }

    TaskExecutor& executor() { return _executor; }

private:
    TaskExecutor _executor;
};

// A test whose body runs on a test queue of the given name, for objects whose state that queue
// owns.
#define TEST_ON_QUEUE(suite, name, queueName)                                                                          \
    static void suite##_##name##_onQueue();                                                                            \
    TEST(suite, name) { TestQueue(queueName).run(suite##_##name##_onQueue); }                                          \
    static void suite##_##name##_onQueue()
