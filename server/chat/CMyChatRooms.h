// The transactions of private chat rooms: creating a room with invitations,
// inviting, declining, joining, leaving and setting the subject, and the
// removal of a departed client from its rooms. The rooms themselves live in
// the application's CMyPrivateChats.
//
// A room is reached by its id alone: joining needs only the id an invitation
// told, and the sender of an invitation, a decline, a subject or a chat line
// need not be a member. An id of no existing room makes invitations,
// declines, subjects and leaves do nothing; joining it is refused.
//
// Notices to a room go to every member whose handshake is done; chat lines
// and decline lines only to those members who also hold access_ReadChat.
// Room creations and invitations count in the sender's message window
// (CMyChatGuards.h).
#pragma once

#include <cstdint>

#include "framework/UFieldData.h"
#include "framework/UTransact.h"
#include "server/core/CMyClientTable.h"

class CMyServerContext;
struct SClient;
struct SPrivateChat;

namespace CMyChatRooms {

// The transaction handlers (dispatch table entries).
// tran_CreatePrivateChat: reply 114 id, then the creator's 103, 104, 112, 102.
void HandleCreatePrivateChat(CMyServerContext& app, SClient& client, TTransactRequest request,
                             TFieldData fields);
// tran_InviteToPrivateChat: invitations to the listed users; no reply.
void HandleInviteToPrivateChat(CMyServerContext& app, SClient& client, TTransactRequest request,
                               TFieldData fields);
// tran_DeclinePrivateChat: a decline line to the room's readers; no reply.
void HandleDeclinePrivateChat(CMyServerContext& app, SClient& client, TTransactRequest request,
                              TFieldData fields);
// tran_JoinPrivateChat: reply 115 subject and one 300 per member, or the
// error that the room is closed.
void HandleJoinPrivateChat(CMyServerContext& app, SClient& client, TTransactRequest request,
                           TFieldData fields);
// tran_LeavePrivateChat: no reply.
void HandleLeavePrivateChat(CMyServerContext& app, SClient& client, TTransactRequest request,
                            TFieldData fields);
// tran_SetChatSubject: no reply.
void HandleSetChatSubject(CMyServerContext& app, SClient& client, TTransactRequest request,
                          TFieldData fields);

// Sends a new transaction with the fields to every member of the room whose
// handshake is done (readersOnly: who also holds access_ReadChat), in member
// order.
void SendToMembers(CMyServerContext& app, const SPrivateChat& chat, uint16_t type,
                   TFieldData fields, bool readersOnly = false);

// A client has left the server (its record is already gone): it leaves every
// room it was in; the remaining members get tran_ChatUserLeft, rooms left
// empty are destroyed.
void RemoveDepartedClient(CMyServerContext& app, uint16_t userID);

// Tells the rooms of every client that leaves (RemoveDepartedClient); the
// application registers one with its client table.
class CDepartureListener final : public CMyClientTable::IRemovalListener {
public:
    explicit CDepartureListener(CMyServerContext& app) : app_(app) {}
    void ClientLeft(uint16_t userID) override { RemoveDepartedClient(app_, userID); }

private:
    CMyServerContext& app_;
};

}  // namespace CMyChatRooms
