// who, chat, me, listen, msg, broadcast, userinfo, kick.
#include <chrono>
#include <nlohmann/json.hpp>

#include "client/CClientCommands.h"
#include "client/CClientError.h"
#include "client/CClientText.h"
#include "framework/CFieldList.h"
#include "protocol/TransactionIDs.h"

namespace CClientCommands {

namespace {

// These values all travel in field_Options, and the transaction decides their meaning: 1 marks a
// private message in Message but a temporary ban in Kick.
constexpr uint32_t msgKind_Private = 1;
constexpr uint32_t disconnect_TemporaryBan = 1;
constexpr uint32_t disconnect_PermanentBan = 2;

// One line of the user list, with the id right-aligned in five columns: 42 gets three spaces in
// front. The size test keeps the unsigned subtraction from wrapping round for a longer id.
std::string Described(const SClientUser& user) {
    std::string line = std::to_string(user.id);
    line.insert(0, line.size() < 5 ? 5 - line.size() : 0, ' ');
    line += "  " + CClientText::Shown(user.nickname);
    if (user.flags & userFlag_Admin) line += "  (admin)";
    if (user.flags & userFlag_Away) line += "  (away)";
    return line;
}

}  // namespace

void Who(CClientContext& context) {
    CUserList list;
    list.Load(context.connection);
    if (!context.out.json) {
        for (const SClientUser& user : list.Users()) context.out.Line(Described(user));
        return;
    }
    nlohmann::ordered_json listing = nlohmann::ordered_json::array();
    for (const SClientUser& user : list.Users()) {
        listing.push_back({{"id", user.id},
                           {"nickname", CClientText::Shown(user.nickname)},
                           {"icon", user.icon},
                           {"admin", (user.flags & userFlag_Admin) != 0},
                           {"away", (user.flags & userFlag_Away) != 0}});
    }
    context.out.Json(listing);
}

void Chat(CClientContext& context, const std::string& typed, bool action) {
    std::string text = CClientText::ToServer(typed);
    CFieldList request;
    UFieldData::AddText(request, field_Data, text);
    if (action) UFieldData::AddInteger(request, field_ChatOptions, 1);
    context.chatRefusal.clear();
    context.connection.Post(tran_SendChat, request);
    // Typed or piped lines cost one request each, so that a steady chatter
    // stays under the server's request guard; a refusal then shows as the
    // server's notice, as every other notice does in that mode.
    if (context.commandsFromInput) return;
    // A refusal comes as a notice, not as a reply: ask once round so that
    // it has come, if it comes.
    context.connection.Sync();
    if (!context.chatRefusal.empty()) ClientFail(exit_ServerError, context.chatRefusal);
}

void Listen(CClientContext& context, long limit) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point end = Clock::now() + std::chrono::seconds(limit < 0 ? 0 : limit);
    context.LoadUsers();
    CShowing showing(context.showNotices);
    context.ShowHeld();
    try {
        for (;;) {
            int wait = 1000;
            if (limit >= 0) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
                if (left.count() <= 0) break;
                wait = int(std::min<long>(left.count(), wait));
            }
            context.connection.Wait(wait);
        }
    } catch (const SClientError& error) {
        if (error.status != exit_NoConnection) throw;
        context.out.Error(error.text);  // the connection's end ends the listening
    }
}

void Message(CClientContext& context, const std::string& nick, const std::string& typed) {
    std::string text = CClientText::ToServer(typed);
    SClientUser user = context.User(nick);
    CFieldList request, reply;
    UFieldData::AddInteger(request, field_UserID, user.id);
    UFieldData::AddInteger(request, field_Options, msgKind_Private);
    UFieldData::AddText(request, field_Data, text);
    // The server's notice (the user refuses messages, or answers on its own)
    // follows the reply: show it, whenever it comes.
    CShowing showing(context.showServerMessages);
    context.connection.Call(tran_SendPrivateMessage, request, reply);
    context.connection.Sync();
}

void Broadcast(CClientContext& context, const std::string& text) {
    CFieldList request, reply;
    UFieldData::AddText(request, field_Data, CClientText::ToServer(text));
    context.connection.Call(tran_Broadcast, request, reply);
}

void UserInfo(CClientContext& context, const std::string& nick) {
    CFieldList request, reply;
    UFieldData::AddInteger(request, field_UserID, context.User(nick).id);
    context.connection.Call(tran_GetClientInfo, request, reply);
    std::string text = CClientText::Shown(UFieldData::GetText(reply, field_Data, 65535));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    context.out.Line(text);
}

void Kick(CClientContext& context, const std::string& nick, bool temporary,
          const std::optional<std::string>& reason) {
    CFieldList request, reply;
    UFieldData::AddInteger(request, field_UserID, context.User(nick).id);
    if (temporary) UFieldData::AddInteger(request, field_Options, disconnect_TemporaryBan);
    if (reason) {
        UFieldData::AddInteger(request, field_Options, disconnect_PermanentBan);
        UFieldData::AddText(request, field_Data, CClientText::ToServer(*reason));
    }
    context.connection.Call(tran_DisconnectUser, request, reply);
}

}  // namespace CClientCommands
