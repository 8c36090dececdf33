/*
 * Checks how SmartBuffer allocates, grows and hands over its array, reading its data, length and
 * capacity fields directly. Capacities are compared exactly, so a change to the growth rule shows
 * up here. Lengths and capacities count elements, whatever their type.
 */
#include "shared/base/SmartBuffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace
{

    // Makes a rising run from first, so bytes(5, 10) is 10 to 14 and continues bytes(10).
    std::vector<unsigned char> bytes(size_t count, unsigned char first = 0)
    {
        std::vector<unsigned char> result(count);
        std::iota(result.begin(), result.end(), first);
        return result;
    }

    TEST(SmartBufferTest, GrowsToTwoAndAHalfTimesTheNeededLength)
    {
        SmartBuffer<unsigned char> buffer;
        const auto first = bytes(10);
        const auto second = bytes(5, 10);

        buffer.append(first.data(), first.size());
        // A first append allocates one element more than it needs, 10 + 1, without the factor of
        // 2.5.
        EXPECT_EQ(buffer.capacity, 11u);
        EXPECT_EQ(buffer.length, 10u);

        buffer.append(second.data(), second.size());
        EXPECT_EQ(buffer.capacity, 38u); // (10 + 5) x 2.5 + 1, truncated
        ASSERT_EQ(buffer.length, 15u);
        EXPECT_EQ(std::vector<unsigned char>(buffer.data, buffer.data + 15), bytes(15));
    }

    TEST(SmartBufferTest, ReusesStorageThatFits)
    {
        SmartBuffer<unsigned char> buffer;
        const auto data = bytes(20);
        buffer.append(data.data(), 20);
        // Empties the buffer but keeps its 21 elements of storage, so the 15 appended next fit
        // without a new array.
        buffer.length = 0;
        unsigned char* storage = buffer.data;
        buffer.append(data.data(), 15);
        EXPECT_EQ(buffer.data, storage);
        EXPECT_EQ(buffer.capacity, 21u);
        EXPECT_EQ(buffer.length, 15u);
    }

    TEST(SmartBufferTest, NullAndEmptyAppendsChangeNothing)
    {
        SmartBuffer<unsigned char> buffer;
        const auto data = bytes(10);
        buffer.append(data.data(), 10);

        buffer.append(data.data(), 0);
        // A null source is ignored even with a count of 5; neither length nor capacity may move.
        buffer.append(nullptr, 5);
        EXPECT_EQ(buffer.capacity, 11u);
        EXPECT_EQ(buffer.length, 10u);

        buffer.freeStorage();
        EXPECT_EQ(buffer.data, nullptr);
        EXPECT_EQ(buffer.capacity, 0u);
        EXPECT_EQ(buffer.length, 0u);
    }

    TEST(SmartBufferTest, ReserveKeepsTheContentAndAllocatesOnlyWhenTooSmall)
    {
        using Headroom = SmartBuffer<unsigned char>::Headroom;
        // The buffer first receives initialLength elements, then reserve is called with count, the
        // total wanted rather than the extra. So 11 fits after 10 elements, whose append already
        // made a capacity of 11. allocates is the result expected from reserve.
        struct Case
        {
            size_t initialLength;
            size_t count;
            Headroom headroom;
            bool allocates;
            size_t capacity;
        };
        const Case cases[] = {
            {0, 7, Headroom::none, true, 7},      // first storage, exact
            {0, 7, Headroom::growth, true, 8},    // first storage, as append's first
            {10, 11, Headroom::none, false, 11},  // fits already
            {10, 40, Headroom::none, true, 40},   // grows, exact
            {10, 40, Headroom::growth, true, 101} // grows, 40 x 2.5 + 1
        };
        for (const Case& c : cases)
        {
            SmartBuffer<unsigned char> buffer;
            const auto data = bytes(c.initialLength, 1);
            // With an initialLength of 0 this append does nothing, so the first storage comes from
            // reserve.
            buffer.append(data.data(), data.size());
            EXPECT_EQ(buffer.reserve(c.count, c.headroom), c.allocates) << c.count;
            EXPECT_EQ(buffer.capacity, c.capacity) << c.count;
            ASSERT_EQ(buffer.length, c.initialLength);
            EXPECT_EQ(std::vector<unsigned char>(buffer.data, buffer.data + buffer.length), data);
        }
    }

    TEST(SmartBufferTest, CountsElementsNotBytes)
    {
        SmartBuffer<short> samples;
        const std::vector<short> values{-1, 2, -3, 4};
        samples.append(values.data(), values.size());
        samples.append(values.data(), values.size());
        // The first append makes room for 4 + 1 = 5; the second needs 8, giving 8 x 2.5 + 1 = 21
        // elements.
        EXPECT_EQ(samples.capacity, 21u);
        EXPECT_EQ(std::vector<short>(samples.data, samples.data + 8), (std::vector<short>{-1, 2, -3, 4, -1, 2, -3, 4}));
    }

    TEST(SmartBufferTest, AppendingItsOwnContentWhileGrowing)
    {
        SmartBuffer<unsigned char> buffer;
        const auto data = bytes(10);
        buffer.append(data.data(), 10);
        // 20 elements do not fit in 11, so the old array must stay readable until its content has
        // been copied twice into the new one.
        buffer.append(buffer.data, buffer.length); // needs a larger array than the source lives in
        ASSERT_EQ(buffer.length, 20u);
        for (size_t i = 0; i < 20; ++i)
        {
            EXPECT_EQ(buffer.data[i], i % 10) << i;
        }
    }

    TEST(SmartBufferTest, MoveTransfersOwnership)
    {
        SmartBuffer<float> source;
        const float values[] = {1.5f, 2.5f};
        source.append(values, 2);
        float* storage = source.data;

        SmartBuffer<float> target(std::move(source));
        // The same address proves that the array itself changed hands and was not copied.
        EXPECT_EQ(target.data, storage);
        EXPECT_EQ(target.length, 2u);
        EXPECT_EQ(source.data, nullptr);
        EXPECT_EQ(source.capacity, 0u);

        SmartBuffer<float> other;
        other.append(values, 1);
        other = std::move(target);
        EXPECT_EQ(other.data, storage);
        // 3 is the capacity that came with the moved array, 2 + 1; the replaced array had 1 + 1 =
        // 2.
        EXPECT_EQ(other.capacity, 3u);
    }

} // namespace
