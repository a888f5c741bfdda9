/*
 * Tests the text helpers: a printf-like formatter, conversion between Mac Roman and UTF-8, and the
 * replacement of control bytes. Formatting is checked first with ample room, through rows that
 * pair a result with the expected text, and then with tight buffers. The conversions are checked
 * in both directions, including input that has no proper counterpart.
 */
#include "framework/UText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct SCase {
    const char* format;
    std::string got;
    std::string want;
};

// Formats with plenty of room; the row keeps the format for the failure text.
template <typename... Args>
SCase Row(std::string want, const char* format, Args... args) {
    // The formatting happens here, while the table is being built; the loop at the end of the test
    // just compares. No row comes near 256 characters, so none is cut.
    return {format, UText::FormatString(256, format, args...), std::move(want)};
}

// Length-prefixed texts for "%#s".
const uint8_t kHello[] = {5, 'h', 'e', 'l', 'l', 'o'};
// The leading byte gives the length, so the zero in the middle is an ordinary character and does
// not end the text.
const uint8_t kWithNul[] = {3, 'a', 0, 'b'};
const uint8_t kEmpty[] = {0};
// 30 characters, longer than the precision of 21 used in the rows, so the cut can be seen.
const uint8_t kLong[] = {30,  'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j',
                         'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u',
                         'v', 'w', 'x', 'y', 'z', '0', '1', '2', '3'};

TEST(UTextFormat, ConversionsFlagsWidthsAndPrecisions) {
    // Deliberately without a terminating NUL: "%4.4s" must stop after four characters, since
    // reading a fifth would leave the array.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    // Some rows worth tracing: "%+7.4d" with 42 first pads to 0042, adds the sign for five
    // characters, then two blanks to reach the width. "%#06x" puts its zeros after the 0x prefix.
    // A negative "*" width means left-aligned, and a negative "*" precision counts as none given.
    // "%hu" keeps 16 bits, so 65537 prints as 1. Unknown conversions come out unchanged.
    const std::vector<SCase> cases = {
        // Plain text, "%%" and conversions a format should never meet.
        Row("plain", "plain"),
        Row("100%", "100%%"),
        Row("%q %5q", "%q %5q"),
        Row("cut %", "cut %"),
        // Characters.
        Row("A", "%c", 'A'),
        Row("  A|A  |", "%3c|%-3c|", 'A', 'A'),
        // Signed decimals, signs and padding.
        Row("0 -42 123", "%d %d %i", 0, -42, 123),
        Row("-2147483648 2147483647", "%d %i", INT_MIN, INT_MAX),
        Row("+5 -5 +0", "%+d %+d %+d", 5, -5, 0),
        Row(" 5 -5", "% d % d", 5, -5),
        Row("+5", "%+ d", 5),
        Row("00042 -0042", "%05d %05d", 42, -42),
        Row("42   |-42  |", "%-5d|%-5d|", 42, -42),
        Row("42   |", "%-05d|", 42),
        Row("   42", "%5d", 42),
        Row("007 -007", "%.3d %.3d", 7, -7),
        Row("  007", "%5.3d", 7),
        Row("  007", "%05.3d", 7),  // a precision turns zero padding off
        Row("[]", "[%.0d]", 0),
        Row("   42|42   |", "%*d|%*d|", 5, 42, -5, 42),
        Row("0007|7", "%.*d|%.*d", 4, 7, -1, 7),
        Row("  +0042", "%+7.4d", 42),
        // Unsigned, octal and hexadecimal with the alternate form.
        Row("4294967295", "%u", 4294967295u),
        Row("10 010 0 0", "%o %#o %#o %#.0o", 8u, 8u, 0u, 0u),
        Row("ff FF 0xff 0XFF 0", "%x %X %#x %#X %#x", 255u, 255u, 255u, 255u, 0u),
        Row("0x00ff", "%#06x", 255u),
        Row("  0xff", "%#6x", 255u),
        Row("deadbeef", "%x", 0xDEADBEEFu),
        // Sizes: "h" takes an int and keeps 16 bits, "l" long, "L" long long.
        Row("-1 1 2345", "%hi %hu %hx", 65535, 65537, 0x12345),
        Row("-32768 32767", "%hd %hd", 32768, 32767),
        Row("-5000000000 4294967296", "%li %lu", -5000000000L, 4294967296UL),
        Row("ffffffffffffffff", "%lx", ~0UL),
        Row("-9223372036854775808", "%Li", LLONG_MIN),
        Row("18446744073709551615", "%Lu", ULLONG_MAX),
        // Pointers.
        Row("0x1234", "%p", reinterpret_cast<const void*>(0x1234)),
        Row("0x0", "%p", static_cast<const void*>(nullptr)),
        Row("  0x1234", "%8p", reinterpret_cast<const void*>(0x1234)),
        // C strings: width, precision, a precision that reads no further.
        Row("hello", "%s", "hello"),
        Row("  hello|hello  |", "%7s|%-7s|", "hello", "hello"),
        Row("he", "%.2s", "hello"),
        Row("    ab", "%*.*s", 6, 2, "abcdef"),
        Row("abcd", "%4.4s", unterminated),
        Row("[][   ]", "[%s][%3s]", static_cast<const char*>(nullptr),
            static_cast<const char*>(nullptr)),
        // Length-prefixed strings.
        Row("hello", "%#s", kHello),
        Row("hel", "%#.3s", kHello),
        Row(std::string("a\0b", 3), "%#s", kWithNul),
        Row("[]", "[%#s]", kEmpty),
        Row("[]", "[%#s]", static_cast<const uint8_t*>(nullptr)),
        Row("hello                |", "%#-21.21s|", kHello),
        Row("abcdefghijklmnopqrstu|", "%#-21.21s|", kLong),
        Row("   hello", "%#8s", kHello),
        Row("x hello y", "x %#s y", kHello),
    };
    for (const SCase& c : cases) EXPECT_EQ(c.got, c.want) << "format \"" << c.format << "\"";
}

TEST(UTextFormat, CutsAtCapacityWithoutOverrun) {
    using TFormatter = uint32_t (*)(char* out, uint32_t capacity);
    // Each formatter wraps a whole call because the argument types differ from case to case;
    // lambdas without captures convert to one plain function pointer type.
    struct {
        uint32_t capacity;
        std::string want;
        TFormatter format;
    } cases[] = {
        {5, "hello", [](char* o, uint32_t c) { return UText::Format(o, c, "hello world"); }},
        {3, "   ", [](char* o, uint32_t c) { return UText::Format(o, c, "%10d", 12); }},
        {4, "12  ", [](char* o, uint32_t c) { return UText::Format(o, c, "%-10d|", 12); }},
        {3, "000", [](char* o, uint32_t c) { return UText::Format(o, c, "%05d", 12); }},
        {1, "a", [](char* o, uint32_t c) { return UText::Format(o, c, "%x", 0xab); }},
        {2, "he", [](char* o, uint32_t c) { return UText::Format(o, c, "%s", "hello"); }},
        {6, "hello ", [](char* o, uint32_t c) { return UText::Format(o, c, "%#-21.21s", kHello); }},
        {4, "0xff", [](char* o, uint32_t c) { return UText::Format(o, c, "%p|", (void*)0xFFFF); }},
        {0, "", [](char* o, uint32_t c) { return UText::Format(o, c, "anything %d", 1); }},
    };
    for (const auto& c : cases) {
        char buf[32];
        // Fills the buffer with a marker so that a write at or beyond the capacity can be detected
        // below.
        std::memset(buf, '#', sizeof buf);
        uint32_t n = c.format(buf, c.capacity);
        // The length must come from the return value: text that fills the capacity has no
        // terminating NUL after it, as the marker check confirms.
        EXPECT_EQ(std::string(buf, n), c.want);
        for (size_t k = c.capacity; k < sizeof buf; ++k) ASSERT_EQ(buf[k], '#') << c.want;
    }
    // With a capacity of 0 the output pointer is not touched, so it may be null.
    EXPECT_EQ(UText::Format(nullptr, 0, "%s %d", "text", 5), 0u);
    EXPECT_EQ(UText::FormatString(3, "%d", 123456), "123");
}

TEST(UTextFormat, CountStoresWhatWasWrittenSoFar) {
    int n = -1;
    short h = -1;
    long l = -1;
    // The three counts are taken after "abc", "abcde" and "abcdef". The size letter has to match
    // the pointer type, or the store would have the wrong width.
    EXPECT_EQ(UText::FormatString(64, "abc%nde%hnf%ln", &n, &h, &l), "abcdef");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(h, 5);
    EXPECT_EQ(l, 6L);
    char buf[2];
    EXPECT_EQ(UText::Format(buf, sizeof buf, "abcd%n", &n), 2u);
    // The count covers what was really stored: four characters were asked for, but two fitted.
    EXPECT_EQ(n, 2);
}

TEST(UTextMacRoman, ConvertsTheUpperCharacters) {
    // Pairs must hold in both directions, so this table is limited to characters that exist in
    // both encodings.
    struct {
        std::string macRoman;
        std::string utf8;
    } cases[] = {
        {"\xD2quoted\xD3", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},  // curly double quotes
        {"\xD4\xD5", "\xE2\x80\x98\xE2\x80\x99"},              // curly single quotes
        {"\x80\x8E", "\xC3\x84\xC3\xA9"},                      // Ä é
        {"\xDB", "\xE2\x82\xAC"},                              // euro sign
        {"\xF0", "\xEF\xA3\xBF"},                              // Apple logo, private use
        {"\xCA", "\xC2\xA0"},                                  // no-break space
        {"\xFF", "\xCB\x87"},                                  // caron
        {"plain\r", "plain\r"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UText::MacRomanToUtf8(c.macRoman), c.utf8);
        EXPECT_EQ(UText::Utf8ToMacRoman(c.utf8), c.macRoman);
    }
}

TEST(UTextMacRoman, EveryByteSurvivesTheRoundTrip) {
    std::string all;
    // Starts at 1, leaving the zero byte out. The round trip works only if no two Mac Roman bytes
    // share a UTF-8 form.
    for (int b = 1; b < 256; ++b) all.push_back(char(b));
    EXPECT_EQ(UText::Utf8ToMacRoman(UText::MacRomanToUtf8(all)), all);
}

TEST(UTextMacRoman, UnmappableAndMalformedUtf8BecomeQuestionMarks) {
    // A well-formed character that cannot be mapped yields one question mark however many bytes it
    // has. In a malformed sequence the bad bytes are replaced one by one: the cut-off "\xE2\x80"
    // gives two. After "\xC3" the "(" is no continuation byte and must survive as itself.
    struct {
        std::string utf8;
        std::string want;
    } cases[] = {
        {"\xE6\x97\xA5", "?"},        // a character Mac Roman lacks
        {"\xF0\x9F\x98\x80x", "?x"},  // four-byte sequence
        {"\xFF", "?"},                // never a lead byte
        {"a\xE2\x80", "a??"},         // cut-off sequence
        {"\xC0\xAF", "??"},           // overlong '/'
        {"\xE0\x80\xAF", "???"},      // overlong '/', three bytes
        {"\xC3(", "?("},              // missing continuation
    };
    for (const auto& c : cases) EXPECT_EQ(UText::Utf8ToMacRoman(c.utf8), c.want);
}

TEST(UTextShowControls, EveryControlByteAndNothingElseBecomesAQuestionMark) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    std::string shown = UText::ShowControls(all);
    // The replacement works byte for byte, so the length stays the same and position b still
    // belongs to byte b.
    ASSERT_EQ(shown.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        // 0x7F is the one control byte outside the low range. Bytes from 0x80 up pass unchanged,
        // which leaves UTF-8 and Mac Roman text intact.
        bool control = b < 0x20 || b == 0x7F;
        EXPECT_EQ(shown[b], control ? '?' : char(b)) << "byte " << b;
    }
    // The escape byte, the carriage return and the line feed are replaced one for one, so the text
    // stays on a single line.
    EXPECT_EQ(UText::ShowControls("\x1B[2J\r\nforged"), "?[2J??forged");
}

}  // namespace
