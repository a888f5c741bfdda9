#include "server/admin/CMyLogWindow.h"

#include <cstdio>

#include "framework/PString.h"
#include "framework/UDateTime.h"
#include "framework/UText.h"

void CMyLogWindow::AppendLine(std::string_view name, std::string_view message) {
    PStr255 now(UDateTime::FormatNow());
    PStr255 nameText(name);
    PStr255 messageText(message);
    char line[kMaxLine];
    uint32_t n = UText::Format(line, kMaxLine, "\r%#-21.21s %#-20.20s %#s", now.P(), nameText.P(),
                               messageText.P());
    if (text_.size() > kClearAbove) text_.clear();
    std::string_view shown(line, n);
    if (text_.empty() && !shown.empty() && shown[0] == '\r') shown.remove_prefix(1);
    text_.append(shown);
    if (echo_) {
        std::string utf8 = UText::MacRomanToUtf8(std::string_view(line, n).substr(1));
        utf8.push_back('\n');
        fwrite(utf8.data(), 1, utf8.size(), stdout);
        fflush(stdout);
    }
}
