/*
 * Converts text from Mac Roman to QString and back, checking accents, curly quotes, bullets and
 * line ends, where a carriage return is shown as a newline.
 */
#include "framework/ui/UQtText.h"

#include <gtest/gtest.h>

namespace {

TEST(UQtText, ShowsMacRomanAndTakesItBack) {
    const struct {
        const char* macRoman;
        const char* utf8;
    } cases[] = {
        {"plain", "plain"},
        {"caf\x8E", "caf\u00e9"},
        {"\xD2quoted\xD3 \xD4single\xD5", "\u201cquoted\u201d \u2018single\u2019"},
        {"one\rtwo", "one\ntwo"},
        {"\xA5 bullet", "\u2022 bullet"},
    };
    for (const auto& c : cases) {
        QString shown = UQtText::FromMacRoman(c.macRoman);
        EXPECT_EQ(shown, QString::fromUtf8(c.utf8)) << c.macRoman;
        EXPECT_EQ(UQtText::ToMacRoman(shown), c.macRoman) << c.macRoman;
    }
    // What Mac Roman cannot hold becomes '?', and the limit is in bytes.
    EXPECT_EQ(UQtText::ToMacRoman(QString::fromUtf8("\u4e2d x")), "? x");
    // The limit counts Mac Roman bytes: é takes one there, so four bytes hold "café" and only the
    // s is cut.
    EXPECT_EQ(UQtText::ToMacRoman(QString::fromUtf8("caf\u00e9s"), 4), "caf\x8E");
}

}  // namespace
