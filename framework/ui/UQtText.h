// Mac Roman text at the edge where people read it: widgets show Unicode,
// the server keeps 8-bit Mac Roman bytes.
#pragma once

#include <QString>
#include <cstddef>
#include <string>
#include <string_view>

namespace UQtText {

// Mac Roman bytes as a QString; the server's "\r" line ends become "\n".
QString FromMacRoman(std::string_view macRoman);
// A QString as Mac Roman bytes, at most maxBytes of them (characters that
// Mac Roman cannot hold become '?'); "\n" becomes "\r".
std::string ToMacRoman(const QString& text, size_t maxBytes = std::string::npos);

}  // namespace UQtText
