/*
 * Pins the two limits of the ban list, with times passed in as plain seconds: how long a ban
 * outlives Purge, and how many bans fit before Add drops the oldest.
 */
#include "server/users/CMyTempBanList.h"

#include <gtest/gtest.h>

TEST(CMyTempBanList, BanLastsExactly1800Seconds) {
    CMyTempBanList bans;
    bans.Add(0x0100007F, 1000);
    struct {
        uint32_t now;
        bool banned;
    } cases[] = {{1000, true}, {2800, true}, {2801, false}};
    for (const auto& c : cases) {
        // Purge alters the list, so each case purges its own copy.
        CMyTempBanList copy = bans;
        copy.Purge(c.now);
        EXPECT_EQ(copy.Contains(0x0100007F), c.banned) << "at " << c.now;
    }
}

TEST(CMyTempBanList, The33rdBanPushesOutTheOldestEvenUnexpired) {
    CMyTempBanList bans;
    for (uint32_t i = 0; i < 33; ++i) bans.Add(0x0A000000 + i, 100 + i);
    EXPECT_EQ(bans.Count(), 32u);
    EXPECT_FALSE(bans.Contains(0x0A000000));
    EXPECT_TRUE(bans.Contains(0x0A000001));
    EXPECT_TRUE(bans.Contains(0x0A000020));
}
