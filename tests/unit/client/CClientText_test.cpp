/*
 * Checks the conversion between the server's Mac Roman text with carriage returns and the client's
 * UTF-8 with line feeds, both ways, and the reading of 8-byte dates.
 */
#include "client/CClientText.h"

#include <gtest/gtest.h>

namespace {

TEST(CClientText, ServerTextIsShownAsUtf8Lines) {
    // In the escape row only the control bytes turn into "?", while the printable "[2J" stays. The
    // NUL row passes its length, 4, because a string made from the bare literal would end at the
    // NUL.
    struct {
        const char* what;
        std::string macRoman;
        std::string shown;
    } cases[] = {
        {"plain", "hello", "hello"},
        {"carriage returns end lines", "one\rtwo\r", "one\ntwo\n"},
        {"upper half", "caf\x8E \xD0 na\x95ve \xD2quoted\xD3", "café – naïve “quoted”"},
        {"tab kept", "a\tb", "a\tb"},
        {"escape and bell shown as ?", "\x1B[2Jx\x07", "?[2Jx?"},
        {"NUL and DEL", std::string("a\0b\x7F", 4), "a?b?"},
    };
    for (const auto& c : cases) EXPECT_EQ(CClientText::Shown(c.macRoman), c.shown) << c.what;
}

TEST(CClientText, TypedTextGoesToTheServerAsMacRomanWithCarriageReturns) {
    // The "Grüße" literal is split after \xA7 because a hex escape takes in every hex digit that
    // follows, and the next letter is an "e".
    struct {
        const char* what;
        std::string utf8;
        std::string macRoman;
    } cases[] = {
        {"new lines", "one\ntwo", "one\rtwo"},
        {"CR LF is one line end", "one\r\ntwo\r\n", "one\rtwo\r"},
        {"upper half", "Grüße – año",
         "Gr\x9F\xA7"
         "e \xD0 a\x96o"},
        {"what Mac Roman cannot hold", "snow ☃", "snow ?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CClientText::ToServer(c.utf8), c.macRoman) << c.what;
    }
    // Names keep what they hold; only the characters change.
    EXPECT_EQ(CClientText::NameToServer("a\nb é"), "a\nb \x8E");
    // Both ways round.
    EXPECT_EQ(CClientText::Shown(CClientText::ToServer("line ü\nnext")), "line ü\nnext");
}

TEST(CClientText, DatesOfTheProtocolReadAsCalendarTimes) {
    // Packs the date big-endian: two bytes of year (2026 is 07 EA), two zero bytes, then four
    // bytes of seconds since that year began.
    auto date = [](uint16_t year, uint32_t seconds) {
        std::vector<uint8_t> d = {uint8_t(year >> 8),
                                  uint8_t(year),
                                  0,
                                  0,
                                  uint8_t(seconds >> 24),
                                  uint8_t(seconds >> 16),
                                  uint8_t(seconds >> 8),
                                  uint8_t(seconds)};
        return CClientText::DateText(d);
    };
    EXPECT_EQ(date(2026, 5), "2026-01-01 00:00:05");
    // 31 + 29 days lead to 1 March here; in 2023, 31 + 28 do.
    EXPECT_EQ(date(2024, 60 * 86400), "2024-03-01 00:00:00");  // a leap year
    EXPECT_EQ(date(2023, 59 * 86400), "2023-03-01 00:00:00");
    EXPECT_EQ(date(2026, 364 * 86400 + 86399), "2026-12-31 23:59:59");
    // One byte short of a date gives an empty text.
    EXPECT_EQ(CClientText::DateText(std::vector<uint8_t>(7)), "");
}

}  // namespace
