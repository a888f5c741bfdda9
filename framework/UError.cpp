// Error texts.
//
// The error-message table is the text resource "ERRT" 128 of cvserver.dat
// (Mac Roman), one entry a line:
//   line  := class:decimal blank+ code:decimal blank+ text (CR | LF | CRLF)
// Empty lines and lines starting with '#' are skipped; the first entry for a
// (class, code) wins.
#include "framework/UError.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "framework/URez.h"
#include "framework/UText.h"

namespace {

constexpr int16_t kTableId = 128;

void SkipBlanks(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Takes a decimal number (optionally signed) followed by at least one blank.
bool TakeNumber(std::string_view& s, int& value) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end == s.data() + s.size() || (*end != ' ' && *end != '\t'))
        return false;
    s.remove_prefix(size_t(end - s.data()));
    SkipBlanks(s);
    return true;
}

// The text of one table line when it is the entry for (cls, code).
std::optional<std::string_view> MatchLine(std::string_view line, int cls, int code) {
    int lineClass = 0, lineCode = 0;
    if (line.empty() || line.front() == '#') return std::nullopt;
    if (!TakeNumber(line, lineClass) || !TakeNumber(line, lineCode)) return std::nullopt;
    if (lineClass != cls || lineCode != code || line.empty()) return std::nullopt;
    return line;
}

std::optional<std::string> FindTableText(int cls, int code) {
    std::optional<std::string_view> table = URez::Find("ERRT", kTableId);
    if (!table) return std::nullopt;
    std::string_view rest = *table;
    while (!rest.empty()) {
        size_t end = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (auto text = MatchLine(line, cls, code)) return std::string(*text);
    }
    return std::nullopt;
}

}  // namespace

namespace UError {

std::string GetText(const SError& error) {
    if (std::optional<std::string> text = FindTableText(error.errClass, error.code)) return *text;
    if (error.Is(errClass_Memory, errMem_OutOfMemory))
        return "Not enough memory.  Try closing windows.";
    return "An unknown error has occured.";
}

std::string GetIdText(const SError& error) {
    constexpr uint32_t kMax = 255;
    int cls = error.errClass, code = error.code;
    bool hasSource = error.source != nullptr && error.source[0] != '\0';
    long osError = error.osError;
    unsigned long line = error.line;
    if (hasSource && osError != 0)
        return UText::FormatString(kMax, "ID %hi/%hi [%li] @ %s #%lu", cls, code, osError,
                                   error.source, line);
    if (hasSource)
        return UText::FormatString(kMax, "ID %hi/%hi @ %s #%lu", cls, code, error.source, line);
    if (osError != 0) return UText::FormatString(kMax, "ID %hi/%hi [%li]", cls, code, osError);
    return UText::FormatString(kMax, "ID %hi/%hi", cls, code);
}

}  // namespace UError
