/*
 * Checks that text becomes a four-byte address only when it holds exactly four decimal numbers of
 * one to three digits, none above 255, and that printing an address drops leading zeros.
 */
#include "store/CMyBanAddress.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(CMyBanAddress, ParsesFourNumbersOfOneToThreeDigits) {
    struct {
        const char* text;
        std::optional<std::string> shown;  // none: refused
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},    {"255.255.255.255", "255.255.255.255"},
        {"010.001.0.9", "10.1.0.9"}, {"0.0.0.0", "0.0.0.0"},
        {"256.1.1.1", std::nullopt}, {"1.2.3", std::nullopt},
        {"1.2.3.4.", std::nullopt},  {"1.2.3.4 ", std::nullopt},
        {"1..3.4", std::nullopt},    {"0001.2.3.4", std::nullopt},
        {"", std::nullopt},          {"a.b.c.d", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<uint32_t> address = CMyBanAddress::Parse(c.text);
        EXPECT_EQ(address.has_value(), c.shown.has_value()) << c.text;
        if (address && c.shown) {
            EXPECT_EQ(CMyBanAddress::Text(*address), *c.shown);
        }
    }
    uint8_t bytes[4];
    uint32_t address = *CMyBanAddress::Parse("1.2.3.4");
    // Copying the integer's bytes out shows how they lie in memory, so 1 must come first whatever
    // the byte order of the host.
    std::memcpy(bytes, &address, 4);
    EXPECT_EQ(bytes[0], 1);  // network order, as the ban file keeps it
    EXPECT_EQ(bytes[3], 4);
}

}  // namespace
