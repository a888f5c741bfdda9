/*
 * Converts by way of UTF-8 in both directions and swaps the line ends on the way.
 */
#include "framework/ui/UQtText.h"

#include "framework/UText.h"

namespace UQtText {

QString FromMacRoman(std::string_view macRoman) {
    std::string utf8 = UText::MacRomanToUtf8(macRoman);
    for (char& c : utf8)
        if (c == '\r') c = '\n';
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

std::string ToMacRoman(const QString& text, size_t maxBytes) {
    QByteArray utf8 = text.toUtf8();
    std::string bytes =
        UText::Utf8ToMacRoman(std::string_view(utf8.constData(), size_t(utf8.size())));
    for (char& c : bytes)
        if (c == '\n') c = '\r';
    // Cut only after the conversion, when each character is one byte, so none is split.
    if (bytes.size() > maxBytes) bytes.resize(maxBytes);
    return bytes;
}

}  // namespace UQtText
