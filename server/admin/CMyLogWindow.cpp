/*
 * Builds each log line in a stack buffer, then appends it to the kept text, which is emptied first
 * when it has grown too long.
 */
#include "server/admin/CMyLogWindow.h"

#include "framework/PString.h"
#include "framework/UDateTime.h"
#include "framework/UText.h"

std::string_view CMyLogWindow::AppendLine(std::string_view name, std::string_view message) {
    PStr255 now(UDateTime::FormatNow());
    PStr255 nameText(UText::ShowControls(name.substr(0, PStr255::Capacity())));
    PStr255 messageText(UText::ShowControls(message.substr(0, PStr255::Capacity())));
    char line[kMaxLine];
    uint32_t n = UText::Format(line, kMaxLine, "\r%#-21.21s %#-20.20s %#s", now.P(), nameText.P(),
                               messageText.P());
    if (text_.size() > kClearAbove) text_.clear();
    std::string_view shown(line, n);
    if (text_.empty() && !shown.empty() && shown[0] == '\r') shown.remove_prefix(1);
    text_.append(shown);
    if (!shown.empty() && shown[0] == '\r') shown.remove_prefix(1);
    // The view is cut from the tail of text_ because the local buffer ends with this call; shown
    // no longer counts the separator, so the view starts just past it.
    return std::string_view(text_).substr(text_.size() - shown.size());
}
