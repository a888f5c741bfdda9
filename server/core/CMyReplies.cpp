/*
 * Formats a text for the user and sends it as the error reply to a request, both variants ending
 * in SendRefusal. The variant with a cause fills one shared limit from left to right, so a long
 * formatted text leaves less room for the error's text and id.
 */
#include "server/core/CMyReplies.h"

#include <cstdarg>
#include <string>

#include "framework/CFieldList.h"
#include "framework/UError.h"
#include "framework/UText.h"
#include "protocol/TransactionIDs.h"

namespace {

constexpr uint32_t kMaxErrorText = 255;
constexpr uint32_t kMaxCauseText = 1024;

void SendRefusal(TTransactRequest request, std::string_view text) {
    CFieldList fields;
    UFieldData::AddText(fields, field_ErrorText, text);
    UTransact::SetReplyError(request, 1);
    UTransact::SendReply(request, fields);
}

// Appends as much of part as still fits within the limit.
void AppendCut(std::string& text, std::string_view part, size_t limit) {
    // Also guards the unsigned subtraction below, which would wrap for a text over the limit. With
    // 1020 bytes present and a limit of 1024, four more are taken.
    if (text.size() >= limit) return;
    text.append(part.substr(0, limit - text.size()));
}

}  // namespace

void ReplyError(TTransactRequest request, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = UText::FormatStringV(kMaxErrorText, format, args);
    va_end(args);
    SendRefusal(request, text);
}

void ReplyErrorWithCause(TTransactRequest request, const SError& error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = UText::FormatStringV(kMaxCauseText, format, args);
    va_end(args);
    AppendCut(text, "\r", kMaxCauseText);
    AppendCut(text, UError::GetText(error), kMaxCauseText);
    AppendCut(text, "\r", kMaxCauseText);
    AppendCut(text, UError::GetIdText(error), kMaxCauseText);
    SendRefusal(request, text);
}
