#include "server/files/CMyHandshakeStrikes.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kA = 0x0100007F;  // 127.0.0.1 in network order
constexpr uint32_t kB = 0x0200007F;

// Strikes until the one that makes a flood; the number of strikes it took.
uint32_t StrikesToFlood(CMyHandshakeStrikes& strikes, uint32_t address, uint32_t now) {
    for (uint32_t n = 1; n <= 2 * CMyHandshakeStrikes::kStrikesAllowed; ++n)
        if (strikes.Strike(address, now)) return n;
    return 0;
}

TEST(CMyHandshakeStrikes, TheStrikePastTheAllowanceInOneWindowIsAFlood) {
    CMyHandshakeStrikes strikes;
    EXPECT_EQ(StrikesToFlood(strikes, kA, 100), CMyHandshakeStrikes::kStrikesAllowed + 1);
    // The flood's count is dropped (a ban follows); the address starts afresh.
    EXPECT_EQ(StrikesToFlood(strikes, kA, 101), CMyHandshakeStrikes::kStrikesAllowed + 1);
}

TEST(CMyHandshakeStrikes, AddressesAndWindowsAreCountedApart) {
    struct SCase {
        const char* what;
        uint32_t secondStrikeAt;  // the first strike is at 1000
        bool flood;               // kStrikesAllowed more strikes then make a flood
    } const cases[] = {
        {"within the window", 1000 + CMyHandshakeStrikes::kWindowSeconds, true},
        {"after the window", 1000 + CMyHandshakeStrikes::kWindowSeconds + 1, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CMyHandshakeStrikes strikes;
        EXPECT_FALSE(strikes.Strike(kA, 1000));
        for (uint32_t n = 1; n < CMyHandshakeStrikes::kStrikesAllowed; ++n)
            EXPECT_FALSE(strikes.Strike(kB, 1000)) << "another address's strikes are its own";
        bool flood = false;
        for (uint32_t n = 0; n < CMyHandshakeStrikes::kStrikesAllowed; ++n)
            flood = strikes.Strike(kA, c.secondStrikeAt) || flood;
        EXPECT_EQ(flood, c.flood);
    }
}

// A flood from many addresses fills the table; a busy address keeps its count.
TEST(CMyHandshakeStrikes, TheTableIsBoundedAndKeepsTheBusyAddresses) {
    CMyHandshakeStrikes strikes;
    for (uint32_t n = 0; n < CMyHandshakeStrikes::kStrikesAllowed; ++n) strikes.Strike(kA, 5);
    for (uint32_t n = 0; n < 5 * CMyHandshakeStrikes::kMaxAddresses; ++n)
        strikes.Strike(0x0A000000 + n, 5);
    EXPECT_LE(strikes.Count(), CMyHandshakeStrikes::kMaxAddresses);
    EXPECT_TRUE(strikes.Strike(kA, 5));
}

}  // namespace
