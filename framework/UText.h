// The text formatter used for every message and log line: printf-like into a
// bounded buffer, no terminator written. Flags "-", "+", " ", "#", "0"; width
// and precision as digits or "*"; modifiers "h", "l", "L"; conversions "%",
// "c", "d", "i", "u", "o", "x", "X", "p", "s", "n". "%#s" takes a length-
// prefixed string (const uint8_t*: length byte, then characters); the
// precision limits the characters taken ("%#-21.21s": left-aligned in 21
// columns, cut to 21), and "%.4s" reads at most 4 bytes of a C string.
// "h" takes the promoted int and prints 16 bits of it, "l" takes long, "L"
// long long. A null "%s" or "%#s" argument is an empty text. "%n" stores the
// number of characters written so far (int*, or short*/long*/long long* with
// "h"/"l"/"L"). An unknown conversion is copied as text. Output beyond the
// capacity is cut, never written.
//
// GCC's format checker would object to "%#s", so callers get no -Wformat
// help here: the formatter is tested by a table of cases instead.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace UText {

// Returns the number of characters written (at most capacity).
uint32_t Format(char* out, uint32_t capacity, const char* format, ...);
uint32_t FormatV(char* out, uint32_t capacity, const char* format, va_list args);

// Convenience: formats into a std::string of at most `capacity` bytes.
std::string FormatString(uint32_t capacity, const char* format, ...);
std::string FormatStringV(uint32_t capacity, const char* format, va_list args);

// Mac Roman bytes to UTF-8 (for standard output and windows) and back (bytes
// that Mac Roman cannot hold become '?').
std::string MacRomanToUtf8(std::string_view macRoman);
std::string Utf8ToMacRoman(std::string_view utf8);

// The text with every control byte (0x00 to 0x1F and 0x7F) shown as '?': what
// a peer sends can then neither end a line nor steer a terminal once it is
// written where a person reads it (log lines, log files).
bool IsControl(char c);
std::string ShowControls(std::string_view text);

}  // namespace UText
