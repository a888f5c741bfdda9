// Public chat, private messages and broadcasts: relayed at once, never kept.
//
// Chat lines. The server sends every chat line as the sender's prefix
// followed by the text, in which every carriage return is replaced by the
// whole prefix, so that each line of a several-line text carries the name:
//   line    := prefix text-line ( prefix text-line )*       (at most 8192 bytes)
//   prefix  := "\r" nickname:13 ":  "         (right-aligned in 13, cut to 13)
//            | "\r *** " nickname " "          (an action line, option 1)
// The readers of public chat are the clients whose handshake is done and who
// hold access_ReadChat; those of a room are its members of that kind.
//
// Private messages carry a kind (field 113); the server also sends the kinds
// 2 to 4 itself, to tell a sender that the target refuses messages or chats
// or to hand back the target's automatic response.
//
// Every handler here may end in an autoban (CMyChatGuards.h); the request
// then has no other effect and gets no reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/PString.h"
#include "framework/UFieldData.h"
#include "framework/UTransact.h"

class CMyServerContext;
struct SClient;

namespace CMyChat {

// Private-message kinds.
enum : uint16_t {
    msgKind_Private = 1,
    msgKind_RefusesMessages = 2,
    msgKind_RefusesChat = 3,
    msgKind_AutoResponse = 4,
};

constexpr uint16_t kChatOptionAction = 1;
constexpr size_t kMaxChatText = 8192;     // of the text sent, and of the line relayed
constexpr size_t kMaxMessageText = 4096;  // of a private message, its quote, a broadcast
constexpr size_t kMaxPrefix = 63;

// The transaction handlers (dispatch table entries).
// tran_SendChat: relays a line to public chat or to a room; no reply.
void HandleSendChat(CMyServerContext& app, SClient& client, TTransactRequest request,
                    TFieldData fields);
// tran_SendPrivateMessage: empty reply, or the error that the target is not
// connected; then the refusal or automatic-response notice and the delivery.
void HandleSendPrivateMessage(CMyServerContext& app, SClient& client, TTransactRequest request,
                              TFieldData fields);
// tran_Broadcast (needs access_Broadcast, checked by the dispatch table):
// empty reply, then the text to every other logged-in client.
void HandleBroadcast(CMyServerContext& app, SClient& client, TTransactRequest request,
                     TFieldData fields);

// The prefix of the sender's lines (at most kMaxPrefix bytes).
PStr63 ChatPrefix(const PStr31& nickname, bool action);
// The relayed line of a text, cut to kMaxChatText bytes.
std::string ChatLine(const PStr63& prefix, std::string_view text);

// True when the client receives chat lines: handshake done, access_ReadChat.
bool IsReader(const SClient& client);

// tran_ServerMessage to `to` from (or about) `from`: 103 and 102 of `from`,
// 113 kind, 101 text and, when not empty, 214 quote. Nothing is sent when
// the text is empty.
void SendUserMessage(const SClient& to, const SClient& from, uint32_t kind, std::string_view text,
                     std::string_view quote = {});
// "<nickname> does not accept private messages." / "... private chats."
std::string RefusesMessagesText(const PStr31& nickname);
std::string RefusesChatText(const PStr31& nickname);

}  // namespace CMyChat
