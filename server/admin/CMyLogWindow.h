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

#include <cstdint>
#include <string>
#include <string_view>

class CMyLogWindow {
public:
    static constexpr size_t kClearAbove = 16384;
    static constexpr uint32_t kMaxLine = 256;

    // Appends one line; name and message are Mac Roman bytes. Returns the
    // line as appended, without its leading carriage return (a view into the
    // text, valid until the next change).
    std::string_view AppendLine(std::string_view name, std::string_view message);
    const std::string& Text() const { return text_; }
    void Clear() { text_.clear(); }

private:
    std::string text_;  // Mac Roman, lines separated by "\r"
};
