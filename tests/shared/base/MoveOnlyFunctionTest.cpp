/*
 * Checks that MoveOnlyFunction carries a callable through moves, assignment and reset without
 * losing or leaking its capture. The typed test runs the same steps with a small and a large
 * capture, while a counter of live objects shows whether each construction is matched by a
 * destruction. The other tests cover plain-byte captures, empty sources and move-only arguments.
 */
#include "shared/base/MoveOnlyFunction.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace
{
    // Counts live objects, so a test sees every capture destroyed exactly once.
    struct Tracked
    {
        explicit Tracked(int* live) : live(live) { ++*live; }
        Tracked(const Tracked& other) : live(other.live) { ++*live; }
        // A moved-from object still counts as live, because its destructor runs and decrements
        // too.
        Tracked(Tracked&& other) noexcept : live(other.live) { ++*live; }
        ~Tracked() { --*live; }
        int* live;
    };

    // Padding sets the size of the capture, and the unique_ptr makes it impossible to copy.
    template <size_t Padding>
    struct PaddedCapture
    {
        Tracked tracked;
        std::array<char, Padding> padding{};
        std::unique_ptr<std::string> text;
    };

    // One small enough to stay inline, one that must go to the heap; both move-only.
    template <typename T>
    class MoveOnlyFunctionTest : public ::testing::Test
    {};
    using CaptureSizes = ::testing::Types<PaddedCapture<1>, PaddedCapture<200>>;
    TYPED_TEST_SUITE(MoveOnlyFunctionTest, CaptureSizes);

    TYPED_TEST(MoveOnlyFunctionTest, MovesKeepAMoveOnlyCaptureAndDestroyItOnce)
    {
        int live = 0;
        {
            TypeParam capture{Tracked(&live), {}, std::make_unique<std::string>("kept")};
            MoveOnlyFunction<std::string(int)> original = [capture = std::move(capture)](int n) {
                return *capture.text + std::to_string(n);
            };
            MoveOnlyFunction<std::string(int)> moved = std::move(original);
            EXPECT_FALSE(original);
            EXPECT_EQ(moved(2), "kept2");

            MoveOnlyFunction<std::string(int)> assigned = [](int) { return std::string("replaced"); };
            // Assigning over a function that already holds a callable must drop the old one: the
            // result is "kept3", not "replaced".
            assigned = std::move(moved);
            EXPECT_FALSE(moved);
            EXPECT_EQ(assigned(3), "kept3");
            assigned = nullptr;
            EXPECT_TRUE(assigned == nullptr);
            EXPECT_EQ(live, 1); // the moved-from capture of the outer scope
        }
        EXPECT_EQ(live, 0);
    }

    TEST(MoveOnlyFunction, ACallableOfPlainBytesMovesWithItsState)
    {
        // Trivially copyable captures are moved as bytes: each must arrive whole.
        std::array<int, 12> values{};
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<int>(i * 7);
        MoveOnlyFunction<int()> sum = [values] {
            int total = 0;
            for (int v : values)
                total += v;
            return total;
        };
        MoveOnlyFunction<int()> moved = std::move(sum);
        MoveOnlyFunction<int()> again;
        again = std::move(moved);
        // The values are 0, 7, 14 up to 77, which is 7 times the sum of 0 to 11, or 7 x 66.
        EXPECT_EQ(again(), 7 * 66);
    }

    TEST(MoveOnlyFunction, EmptySourcesMakeAnEmptyFunction)
    {
        const std::function<void()> none;
        void (*noPointer)() = nullptr;
        // A wrapped empty std::function or null pointer must test as empty, not as a callable that
        // fails when called.
        EXPECT_FALSE(MoveOnlyFunction<void()>(none));
        EXPECT_FALSE(MoveOnlyFunction<void()>(noPointer));
        EXPECT_THROW(MoveOnlyFunction<void()>()(), std::bad_function_call);
    }

    TEST(MoveOnlyFunction, MoveOnlyArgumentsReachTheCallable)
    {
        MoveOnlyFunction<int(std::unique_ptr<int>)> take = [](std::unique_ptr<int> value) { return *value; };
        EXPECT_EQ(take(std::make_unique<int>(7)), 7);
    }
} // namespace
