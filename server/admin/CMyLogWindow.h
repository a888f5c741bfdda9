// The log window's text: one dated line for every notable event.
//
// Each line is "\r%#-21.21s %#-20.20s %#s" (at most 256 bytes): the date and
// time, the name column (a nickname, a dotted address, or empty) and the
// message. Name and message often hold what a peer sent (a nickname, the
// bytes of a handshake), so every control byte in them (0x00 to 0x1F, 0x7F)
// is shown as '?' before the line is made: a peer can neither forge a second
// line nor steer the terminal that shows standard output. The carriage
// return that separates lines is the line's own.
//
// When the text already holds more than 16384 bytes it is cleared before the
// next line; the first line of an empty text drops its leading carriage
// return. The text lives only in memory; the operator view shows each line
// as it comes (CMyOperatorView.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class CMyLogWindow {
public:
    static constexpr size_t kClearAbove = 16384;
    static constexpr uint32_t kMaxLine = 256;
    // Where a line's columns lie: the date in its first 21 bytes, the name
    // in the 20 after the blank, the message after the next blank.
    static constexpr size_t kDateWidth = 21;
    static constexpr size_t kNameAt = 22;
    static constexpr size_t kNameWidth = 20;
    static constexpr size_t kMessageAt = 43;

    // A line (without its carriage return) cut into the date, the name and
    // the message, the blanks that pad the first two dropped; a short line
    // has empty columns at its end.
    static std::array<std::string_view, 3> Columns(std::string_view line) {
        auto column = [line](size_t at, size_t width) {
            std::string_view text = line.substr(std::min(at, line.size()), width);
            return text.substr(0, text.find_last_not_of(' ') + 1);
        };
        return {column(0, kDateWidth), column(kNameAt, kNameWidth),
                line.substr(std::min(kMessageAt, line.size()))};
    }

    // Appends one line; name and message are Mac Roman bytes. Returns the
    // line as appended, without its leading carriage return (a view into the
    // text, valid until the next change).
    std::string_view AppendLine(std::string_view name, std::string_view message);
    const std::string& Text() const { return text_; }
    void Clear() { text_.clear(); }

private:
    std::string text_;  // Mac Roman, lines separated by "\r"
};
