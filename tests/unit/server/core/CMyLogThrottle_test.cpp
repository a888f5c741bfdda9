// The allowance per peer and in all, and the count summed up once a window
// is over.
#include "server/core/CMyLogThrottle.h"

#include <gtest/gtest.h>

namespace {

TEST(CMyLogThrottle, AdmitsAFewLinesPerPeerAndCountsTheRest) {
    CMyLogThrottle throttle(3, 30);
    int written = 0;
    for (int i = 0; i < 100; ++i) written += throttle.Admit(7, 1000);
    EXPECT_EQ(written, 3);
    // Another peer keeps its own allowance in the same second.
    EXPECT_TRUE(throttle.Admit(8, 1000));
    EXPECT_FALSE(throttle.SummaryDue(1000));
    EXPECT_TRUE(throttle.SummaryDue(1001));
    EXPECT_EQ(throttle.TakeSummary(), 97u);
    EXPECT_FALSE(throttle.HasHeldBack());
    // The next window gives the peer its allowance again.
    EXPECT_TRUE(throttle.Admit(7, 1001));
}

TEST(CMyLogThrottle, ManyPeersShareTheTotal) {
    CMyLogThrottle throttle(3, 30);
    int written = 0;
    for (uint64_t peer = 0; peer < 10000; ++peer) written += throttle.Admit(peer, 50);
    EXPECT_EQ(written, 30);
    EXPECT_EQ(throttle.TakeSummary(), 9970u);
    written = 0;
    for (uint64_t peer = 0; peer < 10000; ++peer) written += throttle.Admit(peer, 51);
    EXPECT_EQ(written, 30);
}

TEST(CMyLogThrottle, SummaryWindowStartsAtTheFirstLineHeldBack) {
    CMyLogThrottle throttle(1, 30);
    EXPECT_TRUE(throttle.Admit(1, 10));
    EXPECT_FALSE(throttle.Admit(1, 10));
    EXPECT_EQ(throttle.WindowEnd(), 11u);
    EXPECT_FALSE(throttle.SummaryDue(10));
    EXPECT_TRUE(throttle.SummaryDue(11));
}

}  // namespace
