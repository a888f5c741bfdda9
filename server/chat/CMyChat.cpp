/*
 * Handles chat lines, private messages and broadcasts from clients. The three handlers pass the
 * text through the guards, which can end in an automatic ban, then build a field list and send it
 * to the readers, to a private chat's members, to one target or to the other logged-in clients.
 * Private messages, automatic answers and refusal notices share SendUserMessage, so they reach a
 * client in the same form. The guards keep their state in the client, so the order of checks and
 * charges matters.
 */
#include "server/chat/CMyChat.h"

#include <algorithm>

#include "framework/CFieldList.h"
#include "framework/UDateTime.h"
#include "framework/UText.h"
#include "protocol/TransactionIDs.h"
#include "server/chat/CMyChatGuards.h"
#include "server/chat/CMyChatRooms.h"
#include "server/chat/CMyPrivateChats.h"
#include "server/core/CMyClientTable.h"
#include "server/core/CMyReplies.h"
#include "server/core/CMyServerContext.h"
#include "server/core/SClient.h"

namespace {

constexpr const char* kNotAllowedToChat = "You are not allowed to participate in chat.";
constexpr const char* kNotConnected =
    "Couldn't send your message because the client is not connected to this server.";

// Views the same memory without copying, so the text must outlive the span.
std::span<const uint8_t> Bytes(std::string_view text) {
    return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void TellNotAllowedToChat(const SClient& client) {
    CFieldList fields;
    UFieldData::AddInteger(fields, field_ChatOptions, 1);
    UFieldData::AddText(fields, field_Data, kNotAllowedToChat);
    UTransact::SendTransaction(client.session, tran_ServerMessage, fields);
}

// The line is held once: every reader's queue gets its own header and a
// reference to the line's data.
void SendToPublicReaders(CMyServerContext& app, TFieldData fields) {
    const UTransact::CSharedTransaction line(tran_ChatLine, fields);
    app.Clients().ForEach([&](const SClient& reader) {
        if (CMyChat::IsReader(reader)) UTransact::SendTransaction(reader.session, line);
    });
}

// What a sender of a private message of kind 1 is told when the target
// answers automatically or refuses messages (unless the sender refuses them).
void NoticeToSender(const SClient& sender, const SClient& target) {
    if (sender.refusesMessages) return;
    if (target.autoResponse) {
        CMyChat::SendUserMessage(sender, target, CMyChat::msgKind_AutoResponse,
                                 target.autoResponseText.View());
    } else if (target.refusesMessages) {
        CMyChat::SendUserMessage(sender, target, CMyChat::msgKind_RefusesMessages,
                                 CMyChat::RefusesMessagesText(target.nickname));
    }
}

// For the two refusal kinds the client's text is replaced by the server's own sentence naming the
// sender, so a client cannot choose the wording. Other kinds pass through unchanged.
void Deliver(const SClient& sender, const SClient& target, uint32_t kind, std::string_view text,
             std::string_view quote) {
    if (target.refusesMessages) return;
    // Must live until the send below, because text becomes a view into it.
    std::string made;
    if (kind == CMyChat::msgKind_RefusesMessages) {
        made = CMyChat::RefusesMessagesText(sender.nickname);
        text = made;
    } else if (kind == CMyChat::msgKind_RefusesChat) {
        made = CMyChat::RefusesChatText(sender.nickname);
        text = made;
    }
    CMyChat::SendUserMessage(target, sender, kind, text, quote);
}

// The target of a private message: field 103 names a 16-bit user id, so a
// larger value names nobody rather than the id it would wrap to.
SClient* FindTarget(CMyServerContext& app, TFieldData fields) {
    return app.FindClientNamedBy(UFieldData::GetInteger(fields, field_UserID));
}

}  // namespace

namespace CMyChat {

// Both forms begin with a carriage return, which starts the new line at the reader. An ordinary
// prefix fixes the name at 13 characters, giving 1 + 13 + 3 = 17. An action prefix takes the whole
// name, at most 6 + 31 + 1 = 38, which fits a PStr63.
PStr63 ChatPrefix(const PStr31& nickname, bool action) {
    char prefix[kMaxPrefix];
    uint32_t n = action ? UText::Format(prefix, kMaxPrefix, "\r *** %#s ", nickname.P())
                        : UText::Format(prefix, kMaxPrefix, "\r%#13.13s:  ", nickname.P());
    return PStr63(std::string_view(prefix, n));
}

// Puts the prefix before each line of the text, so a pasted second line still shows who wrote it.
// With prefix P, the text "a", return, "b" becomes PaPb, and a text ending in a return ends in a
// bare prefix.
std::string ChatLine(const PStr63& prefix, std::string_view text) {
    std::string line(prefix.View());
    for (;;) {
        // Without a further return, find gives npos, and min turns that into the end of the text.
        size_t end = std::min(text.find('\r'), text.size());
        line.append(text.substr(0, end));
        // Stopping at the limit keeps a text full of returns from growing the line by a prefix for
        // each; the excess is cut below.
        if (end == text.size() || line.size() >= kMaxChatText) break;
        line.append(prefix.View());  // in place of the carriage return
        text.remove_prefix(end + 1);
    }
    if (line.size() > kMaxChatText) line.resize(kMaxChatText);
    return line;
}

bool IsReader(const SClient& client) {
    return UTransact::IsHandshakeDone(client.session) && HasAccess(client.access, access_ReadChat);
}

void SendUserMessage(const SClient& to, const SClient& from, uint32_t kind, std::string_view text,
                     std::string_view quote) {
    // An empty text sends nothing, so an automatic answer without words stays silent.
    if (text.empty()) return;
    CFieldList fields;
    UFieldData::AddInteger(fields, field_UserID, from.userID);
    UFieldData::AddPString(fields, field_UserName, from.nickname.P());
    UFieldData::AddInteger(fields, field_Options, kind);
    UFieldData::AddText(fields, field_Data, text);
    UFieldData::AddText(fields, field_QuotedText, quote);
    UTransact::SendTransaction(to.session, tran_ServerMessage, fields);
}

std::string RefusesMessagesText(const PStr31& nickname) {
    return UText::FormatString(255, "%#s does not accept private messages.", nickname.P());
}

std::string RefusesChatText(const PStr31& nickname) {
    return UText::FormatString(255, "%#s does not accept private chats.", nickname.P());
}

// The flood check comes first, so lines from a client without the right to chat are examined too.
// The repeat check sees the raw text, before the prefix is added.
void HandleSendChat(CMyServerContext& app, SClient& client, TTransactRequest, TFieldData fields) {
    if (CMyChatGuards::IsChatFlood(client, UDateTime::GetSeconds())) {
        app.Autoban(client, CMyChatGuards::kFlooding);
        return;
    }
    if (!HasAccess(client.access, access_SendChat)) {
        TellNotAllowedToChat(client);
        return;
    }
    bool action = UFieldData::GetInteger(fields, field_ChatOptions) == kChatOptionAction;
    PStr63 prefix = ChatPrefix(client.nickname, action);
    std::string_view text = UFieldData::GetText(fields, field_Data, kMaxChatText);
    if (CMyChatGuards::IsRepeatSpam(client, Bytes(text))) {
        app.Autoban(client, CMyChatGuards::kChatSpam);
        return;
    }
    std::string line = ChatLine(prefix, text);
    // Charges the finished line, prefixes included, so a text of many short lines costs more than
    // its own length. This comes before the chat is looked up, so a line to an unknown chat is
    // charged as well.
    CMyChatGuards::ChargeChatLine(client, line.size());

    uint32_t chatID = UFieldData::GetInteger(fields, field_ChatID);
    CFieldList out;
    UFieldData::AddText(out, field_Data, line);
    // Chat 0 is the public chat; other numbers name a private one.
    if (chatID == 0) {
        SendToPublicReaders(app, out);
        app.Count(EMyCounted::chatLine);
        return;
    }
    const SPrivateChat* chat = app.PrivateChats().Find(chatID);
    // The chat may have ended while the line was on its way; the line is then dropped without an
    // answer and is not counted.
    if (!chat) return;
    UFieldData::AddInteger(out, field_ChatID, chatID);
    CMyChatRooms::SendToMembers(app, *chat, tran_ChatLine, out, true);
    app.Count(EMyCounted::chatLine);
}

// The message window is restarted for every kind, while the message check applies to
// msgKind_Private. A missing target gets an error reply; otherwise the sender gets a plain reply
// even if the target refuses messages, and learns of the refusal from the notice.
void HandleSendPrivateMessage(CMyServerContext& app, SClient& client, TTransactRequest request,
                              TFieldData fields) {
    uint32_t now = UDateTime::GetSeconds();
    CMyChatGuards::RestartMessageWindow(client, now);
    uint32_t kind = UFieldData::GetInteger(fields, field_Options);
    std::string_view text = UFieldData::GetText(fields, field_Data, kMaxMessageText);
    if (kind == msgKind_Private) {
        if (const char* ban = CMyChatGuards::CheckMessage(client, now, Bytes(text))) {
            app.Autoban(client, ban);
            return;
        }
    }
    SClient* target = FindTarget(app, fields);
    if (!target || !UTransact::IsHandshakeDone(target->session)) {
        ReplyError(request, "%s", kNotConnected);
        return;
    }
    CFieldList reply;
    // Sent before the notice, so the sender's request is answered before any message it gives rise
    // to.
    UTransact::SendReply(request, reply);
    if (kind == msgKind_Private) NoticeToSender(client, *target);
    // Runs for a refusing target too: Deliver then does nothing, yet the message is still counted
    // below.
    Deliver(client, *target, kind, text,
            UFieldData::GetText(fields, field_QuotedText, kMaxMessageText));
    app.Count(EMyCounted::privateMessage);
}

// The reply goes out before the text is checked, so it confirms receipt and not that anyone was
// told.
void HandleBroadcast(CMyServerContext& app, SClient& client, TTransactRequest request,
                     TFieldData fields) {
    CFieldList reply;
    UTransact::SendReply(request, reply);
    std::string_view text = UFieldData::GetText(fields, field_Data, kMaxMessageText);
    if (const char* ban =
            CMyChatGuards::CheckMessage(client, UDateTime::GetSeconds(), Bytes(text))) {
        app.Autoban(client, ban);
        return;
    }
    CFieldList out;
    UFieldData::AddInteger(out, field_UserID, client.userID);
    UFieldData::AddPString(out, field_UserName, client.nickname.P());
    UFieldData::AddText(out, field_Data, text);
    const UTransact::CSharedTransaction broadcast(tran_Broadcast, out);
    app.Clients().ForEach([&](const SClient& other) {
        // The sender is skipped, as is a connection that has finished its handshake but not its
        // login.
        if (&other != &client && other.loggedIn && UTransact::IsHandshakeDone(other.session))
            UTransact::SendTransaction(other.session, broadcast);
    });
}

}  // namespace CMyChat
