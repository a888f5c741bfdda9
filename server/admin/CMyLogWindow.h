// The log window's text: one dated line for every notable event.
//
// Each line is "\r%#-21.21s %#-20.20s %#s" (at most 256 bytes): the date and
// time, the name column (a nickname, a dotted address, or empty) and the
// message. When the text already holds more than 16384 bytes it is cleared
// before the next line; the first line of an empty text drops its leading
// carriage return. The text lives only in memory. Headless, every line is also
// written to standard output as UTF-8, one line per line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CMyLogWindow {
public:
    static constexpr size_t kClearAbove = 16384;
    static constexpr uint32_t kMaxLine = 256;

    explicit CMyLogWindow(bool echoToStdout) : echo_(echoToStdout) {}

    // Appends one line; name and message are Mac Roman bytes.
    void AppendLine(std::string_view name, std::string_view message);
    const std::string& Text() const { return text_; }
    void Clear() { text_.clear(); }

private:
    std::string text_;  // Mac Roman, lines separated by "\r"
    const bool echo_;
};
