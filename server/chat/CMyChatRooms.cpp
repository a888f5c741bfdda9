#include "server/chat/CMyChatRooms.h"

#include <bitset>
#include <cstring>

#include "framework/CFieldList.h"
#include "framework/UBytes.h"
#include "framework/UDateTime.h"
#include "framework/UText.h"
#include "protocol/TransactionIDs.h"
#include "server/chat/CMyChat.h"
#include "server/chat/CMyChatGuards.h"
#include "server/chat/CMyPrivateChats.h"
#include "server/core/CMyReplies.h"
#include "server/core/CMyServerContext.h"
#include "server/core/CMyUserEntry.h"

namespace {

constexpr const char* kClosedAlready =
    "Cannot join private chat because it has been closed already.";

// The room named by field 114 of the request, or null.
SPrivateChat* FindChat(CMyServerContext& app, TFieldData fields) {
    return app.PrivateChats().Find(UFieldData::GetInteger(fields, field_ChatID));
}

// 103 id, 104 icon, 112 flags (away and administrator only), 102 nickname.
void AddUser(TFieldData fields, const SClient& client) {
    UFieldData::AddInteger(fields, field_UserID, client.userID);
    UFieldData::AddInteger(fields, field_UserIconID, uint16_t(client.icon));
    UFieldData::AddInteger(fields, field_UserFlags, CMyUserEntry::UserFlags(client, false));
    UFieldData::AddPString(fields, field_UserName, client.nickname.P());
}

// Room creations and invitations: the message window, then the count.
bool IsFlood(CMyServerContext& app, SClient& client) {
    CMyChatGuards::RestartMessageWindow(client, UDateTime::GetSeconds());
    if (CMyChatGuards::TakeMessage(client)) return false;
    app.Autoban(client, CMyChatGuards::kFlooding);
    return true;
}

// What an inviter is told when the invitee answers automatically or refuses
// private chat (unless the inviter refuses private messages).
void NoticeToInviter(const SClient& inviter, const SClient& invitee) {
    if (inviter.refusesMessages) return;
    if (invitee.autoResponse) {
        CMyChat::SendUserMessage(inviter, invitee, CMyChat::msgKind_AutoResponse,
                                 invitee.autoResponseText.View());
    } else if (invitee.refusesChat) {
        CMyChat::SendUserMessage(inviter, invitee, CMyChat::msgKind_RefusesChat,
                                 CMyChat::RefusesChatText(invitee.nickname));
    }
}

// The users an invitation request has already dealt with, by user id: one
// bit each for the whole 16-bit range, so that marking and asking cost the
// same however many fields the request carries.
class CUserIDSet {
public:
    // Marks the id; true when it was not marked before.
    bool Insert(uint16_t userID) {
        if (bits_.test(userID)) return false;
        bits_.set(userID);
        return true;
    }

private:
    std::bitset<65536> bits_;
};

// Invites every user named by a field 103 of the request, once, in the order
// of first mention, except users not past their handshake, the inviter and
// members of the room. The inviter and the members are marked before the
// fields are read, so no field costs a walk of the room.
void SendInvitations(CMyServerContext& app, const SClient& inviter, const SPrivateChat& chat,
                     TFieldData request) {
    CFieldList invitation;
    UFieldData::AddInteger(invitation, field_ChatID, chat.id);
    UFieldData::AddInteger(invitation, field_UserID, inviter.userID);
    UFieldData::AddPString(invitation, field_UserName, inviter.nickname.P());
    CUserIDSet skipped;
    skipped.Insert(inviter.userID);
    for (uint16_t member : chat.members) skipped.Insert(member);
    uint32_t count = UFieldData::GetFieldCount(request);
    for (uint32_t position = 1; position <= count; ++position) {
        if (UFieldData::GetFieldID(request, position) != field_UserID) continue;
        SClient* invitee = app.FindClientNamedBy(UFieldData::GetIntegerAt(request, position));
        if (!invitee || !skipped.Insert(invitee->userID) ||
            !UTransact::IsHandshakeDone(invitee->session))
            continue;
        NoticeToInviter(inviter, *invitee);
        if (!invitee->refusesChat)
            UTransact::SendTransaction(invitee->session, tran_InviteToPrivateChat, invitation);
    }
}

void SendUserLeft(CMyServerContext& app, const SPrivateChat& chat, uint16_t userID) {
    CFieldList fields;
    UFieldData::AddInteger(fields, field_ChatID, chat.id);
    UFieldData::AddInteger(fields, field_UserID, userID);
    CMyChatRooms::SendToMembers(app, chat, tran_ChatUserLeft, fields);
}

}  // namespace

namespace CMyChatRooms {

void SendToMembers(CMyServerContext& app, const SPrivateChat& chat, uint16_t type,
                   TFieldData fields, bool readersOnly) {
    const UTransact::CSharedTransaction shared(type, fields);
    for (uint16_t userID : chat.members) {
        const SClient* member = app.FindClient(userID);
        if (!member || !UTransact::IsHandshakeDone(member->session)) continue;
        if (readersOnly && !CMyChat::IsReader(*member)) continue;
        UTransact::SendTransaction(member->session, shared);
    }
}

void HandleCreatePrivateChat(CMyServerContext& app, SClient& client, TTransactRequest request,
                             TFieldData fields) {
    if (IsFlood(app, client)) return;
    const SPrivateChat& chat = app.PrivateChats().Create(client.userID);
    SendInvitations(app, client, chat, fields);
    CFieldList reply;
    UFieldData::AddInteger(reply, field_ChatID, chat.id);
    AddUser(reply, client);
    UTransact::SendReply(request, reply);
}

void HandleInviteToPrivateChat(CMyServerContext& app, SClient& client, TTransactRequest,
                               TFieldData fields) {
    if (IsFlood(app, client)) return;
    const SPrivateChat* chat = FindChat(app, fields);
    if (chat) SendInvitations(app, client, *chat, fields);
}

void HandleDeclinePrivateChat(CMyServerContext& app, SClient& client, TTransactRequest,
                              TFieldData fields) {
    const SPrivateChat* chat = FindChat(app, fields);
    if (!chat) return;
    CFieldList line;
    UFieldData::AddInteger(line, field_ChatID, chat->id);
    UFieldData::AddText(line, field_Data,
                        UText::FormatString(255, "\r<<< \"%#s\" declined invitation to chat >>>",
                                            client.nickname.P()));
    SendToMembers(app, *chat, tran_ChatLine, line, true);
}

void HandleJoinPrivateChat(CMyServerContext& app, SClient& client, TTransactRequest request,
                           TFieldData fields) {
    SPrivateChat* chat = FindChat(app, fields);
    if (!chat) {
        ReplyError(request, "%s", kClosedAlready);
        return;
    }
    if (!chat->HasMember(client.userID)) {
        CFieldList joined;
        UFieldData::AddInteger(joined, field_ChatID, chat->id);
        AddUser(joined, client);
        SendToMembers(app, *chat, tran_ChatUserJoined, joined);
        app.PrivateChats().Join(*chat, client.userID);
    }
    CFieldList reply;
    UFieldData::AddPString(reply, field_ChatSubject, chat->subject.P());
    for (uint16_t userID : chat->members) {
        const SClient* member = app.FindClient(userID);
        if (member && !member->nickname.Empty()) CMyUserEntry::AddUserListEntry(reply, *member);
    }
    UTransact::SendReply(request, reply);
}

void HandleLeavePrivateChat(CMyServerContext& app, SClient& client, TTransactRequest,
                            TFieldData fields) {
    uint32_t id = UFieldData::GetInteger(fields, field_ChatID);
    CMyPrivateChats& chats = app.PrivateChats();
    if (!chats.Leave(id, client.userID)) return;
    if (const SPrivateChat* chat = chats.Find(id)) SendUserLeft(app, *chat, client.userID);
}

void HandleSetChatSubject(CMyServerContext& app, SClient&, TTransactRequest, TFieldData fields) {
    SPrivateChat* chat = FindChat(app, fields);
    if (!chat) return;
    chat->subject.Assign(UFieldData::GetText(fields, field_ChatSubject, PStr255::Capacity()));
    CFieldList changed;
    UFieldData::AddInteger(changed, field_ChatID, chat->id);
    UFieldData::AddPString(changed, field_ChatSubject, chat->subject.P());
    SendToMembers(app, *chat, tran_ChatSubjectChanged, changed);
}

void RemoveDepartedClient(CMyServerContext& app, uint16_t userID) {
    app.PrivateChats().RemoveMember(
        userID, [&](const SPrivateChat& chat) { SendUserLeft(app, chat, userID); });
}

}  // namespace CMyChatRooms
