/*
 * Checks that the window averages mean squares over at most 500 blocks, fed as PCM or as ready
 * values.
 */
#include <gtest/gtest.h>

#include "tavric/group/PcmPowerWindow.h"

TEST(PcmPowerWindowTest, TheMeanOfTheLast500BlocksWithTheNewestReplacingTheOldest)
{
    PcmPowerWindow window;
    EXPECT_EQ(0.0, window.power());
    const int16_t block[] = {3, -4};
    window.addBlock(block, 2);
    // (9 + 16) / 2.
    EXPECT_DOUBLE_EQ(12.5, window.power());
    window.addBlock(block, 0);
    // An empty block is not counted.
    EXPECT_EQ(1u, window.count());

    PcmPowerWindow full;
    full.add(1000.0);
    for (int i = 1; i < 500; ++i)
        full.add(4.0);
    // Value 501 takes the place of the first.
    full.add(504.0);
    EXPECT_EQ(500u, full.count());
    // The 1000 is gone: (499 x 4 + 504) / 500 = 5.
    EXPECT_DOUBLE_EQ(5.0, full.power());
}
