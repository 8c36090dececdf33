/*
 * Checks that SmallFunction copies and moves a callable without losing its capture or destroying
 * it the wrong number of times. The typed test repeats the same steps for a small and a large
 * capture and watches a counter of live objects. The other tests cover empty sources and move-only
 * arguments.
 */
#include "shared/base/SmallFunction.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace
{
    // Counts live copies, so a test sees every capture destroyed exactly once.
    struct Tracked
    {
        explicit Tracked(int* live) : live(live) { ++*live; }
        Tracked(const Tracked& other) : live(other.live) { ++*live; }
        // The source of a move stays counted until its own destructor runs.
        Tracked(Tracked&& other) noexcept : live(other.live) { ++*live; }
        ~Tracked() { --*live; }
        int* live;
    };

    // Copyable throughout, since copying the function copies its capture; the string shows that
    // the content came along.
    template <size_t Padding>
    struct Capture
    {
        Tracked tracked;
        std::array<char, Padding> padding{};
        std::string text;
    };

    // One small enough to stay inline, one that must go to the heap.
    template <typename T>
    class SmallFunctionTest : public ::testing::Test
    {};
    using CaptureSizes = ::testing::Types<Capture<1>, Capture<200>>;
    TYPED_TEST_SUITE(SmallFunctionTest, CaptureSizes);

    TYPED_TEST(SmallFunctionTest, CopiesAndMovesKeepTheCaptureAndDestroyItOnce)
    {
        int live = 0;
        {
            TypeParam capture{Tracked(&live), {}, "kept"};
            SmallFunction<std::string(int)> original = [capture](int n) { return capture.text + std::to_string(n); };
            SmallFunction<std::string(int)> copy = original;
            SmallFunction<std::string(int)> moved = std::move(original);
            EXPECT_FALSE(original);
            EXPECT_EQ(copy(1), "kept1");
            EXPECT_EQ(moved(2), "kept2");

            SmallFunction<std::string(int)> assigned;
            // First a copy into an empty function, then a move over a held capture, which has to
            // be destroyed on the way.
            assigned = moved;
            assigned = std::move(copy);
            EXPECT_EQ(assigned(3), "kept3");
            moved = nullptr;
            EXPECT_TRUE(moved == nullptr);
        }
        // The outer capture is gone by now too, so a leaked copy would leave this above zero and a
        // double destruction below it.
        EXPECT_EQ(live, 0);
    }

    TEST(SmallFunction, EmptySourcesMakeAnEmptyFunction)
    {
        const std::function<void()> none;
        void (*noPointer)() = nullptr;
        // Emptiness of the source must carry over to the wrapper.
        EXPECT_FALSE(SmallFunction<void()>(none));
        EXPECT_FALSE(SmallFunction<void()>(noPointer));
        EXPECT_THROW(SmallFunction<void()>()(), std::bad_function_call);
    }

    TEST(SmallFunction, MoveOnlyArgumentsReachTheCallable)
    {
        SmallFunction<int(std::unique_ptr<int>)> take = [](std::unique_ptr<int> value) { return *value; };
        EXPECT_EQ(take(std::make_unique<int>(7)), 7);
    }
} // namespace
