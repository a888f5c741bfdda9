#include "protocol/ULoginText.h"

#include <gtest/gtest.h>

namespace {

// The wire bytes of a login are its bytes inverted; the server turns them
// back with the same operation, so a client and the server that share it
// agree on every byte value, NUL and 0xFF included.
TEST(ULoginText, InvertsEveryByteAndTurnsItBack) {
    struct {
        std::string text;
        std::string wire;
    } cases[] = {
        {"", ""},
        {"admin", "\x9E\x9B\x92\x96\x91"},
        {std::string("\0\xFF", 2), std::string("\xFF\0", 2)},
        {"\r-", "\xF2\xD2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ULoginText::Inverted(c.text), c.wire) << c.text;
        EXPECT_EQ(ULoginText::Inverted(c.wire), c.text) << c.text;
    }
}

}  // namespace
