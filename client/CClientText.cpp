#include "client/CClientText.h"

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
        if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
        lines += utf8[i] == '\n' ? '\r' : utf8[i];
    }
    return UText::Utf8ToMacRoman(lines);
}

std::string NameToServer(std::string_view utf8) {
    return UText::Utf8ToMacRoman(utf8);
}

}  // namespace CClientText
