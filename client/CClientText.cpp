/*
 * Converts text in both directions and formats dates; line ends and control bytes are replaced
 * byte by byte before UText changes the character set.
 */
#include "client/CClientText.h"

#include <cstdio>

#include "framework/UBytes.h"
#include "framework/UText.h"

namespace CClientText {

std::string Shown(std::string_view macRoman) {
    std::string lines(macRoman);
    for (char& c : lines) {
        if (c == '\r') {
            c = '\n';
        } else if (c != '\t' && UText::IsControl(c)) {
            c = '?';
        }
    }
    return UText::MacRomanToUtf8(lines);
}

std::string ToServer(std::string_view utf8) {
    std::string lines;
    lines.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        // Only the "\r" of a pair is skipped, and its "\n" then becomes the one "\r": "a\r\nb"
        // gives "a\rb".
        if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
        lines += utf8[i] == '\n' ? '\r' : utf8[i];
    }
    return UText::Utf8ToMacRoman(lines);
}

std::string NameToServer(std::string_view utf8) {
    return UText::Utf8ToMacRoman(utf8);
}

std::string DateText(std::span<const uint8_t> date) {
    if (date.size() != 8) return {};
    unsigned year = UBytes::GetU16(date.data());
    uint32_t seconds = UBytes::GetU32(date.data() + 4);
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Day 60, counted from 0, is March 2 in a common year (60 - 31 - 28 = 1) and March 1 in a leap
    // year. December takes whatever is left, so month stays within 0 to 11.
    unsigned day = seconds / 86400, month = 0;
    for (; month < 11; ++month) {
        unsigned length = kDays[month] + (month == 1 && leap ? 1 : 0);
        if (day < length) break;
        day -= length;
    }
    char text[32];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", year, month + 1, day + 1,
             unsigned(seconds % 86400 / 3600), unsigned(seconds % 3600 / 60),
             unsigned(seconds % 60));
    return text;
}

}  // namespace CClientText
