#include "framework/UMath.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

TEST(UMathRandom, FollowsTheGeneratorFromAGivenState) {
    struct {
        uint32_t state;
        int32_t min, max;
        std::vector<int32_t> want;
    } cases[] = {
        {1, 1, 100, {76, 9, 66, 27, 48}},
        {12345, -1000, 1000, {-345, -696, -325, 107, -484}},
        // States whose next value is INT32_MIN and INT32_MAX: the two ends.
        {0x7C77A683, 1, 6, {1}},
        {0x8DBDBB1E, 1, 6, {6}},
        {0x8DBDBB1E, INT32_MIN, INT32_MAX, {INT32_MAX - 1}},
        // The formula alone gives min - 1 here; the result stays at min.
        {0x7C77A683, INT32_MIN, INT32_MAX, {INT32_MIN}},
        {77, 5, 5, {5, 5, 5}},
    };
    for (const auto& c : cases) {
        UMath::SetRandomState(c.state);
        for (int32_t want : c.want)
            EXPECT_EQ(UMath::Random(c.min, c.max), want) << "state " << c.state;
    }
}

TEST(UMathRandom, StaysWithinMinAndMaxInclusive) {
    UMath::SetRandomState(0);  // seeded from the clock
    bool seen[6] = {};
    for (int k = 0; k < 10000; ++k) {
        int32_t r = UMath::Random(1, 6);
        ASSERT_GE(r, 1);
        ASSERT_LE(r, 6);
        seen[r - 1] = true;
        int32_t negative = UMath::Random(-3, -1);
        ASSERT_GE(negative, -3);
        ASSERT_LE(negative, -1);
    }
    for (bool s : seen) EXPECT_TRUE(s);
}

}  // namespace
