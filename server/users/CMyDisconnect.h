// Disconnecting users: tran_DisconnectUser, with an optional temporary or
// permanent ban of the user's address, and the disconnection of every client
// whose address a saved permanent ban list names
// (EnforcePermanentBans).
//
// Disconnecting only closes the connection (abortively, nothing more is
// read or sent); the client pass removes the client once it sees the
// connection closed. The disconnected user is sent no message.
#pragma once

#include "framework/UFieldData.h"
#include "framework/UTransact.h"

class CMyServerContext;
struct SClient;

namespace CMyDisconnect {

// The modes of field 113; any other value disconnects only.
enum EMode : uint32_t {
    mode_DisconnectOnly = 0,
    mode_TemporaryBan = 1,
    mode_PermanentBan = 2,
};

// tran_DisconnectUser (dispatch table entry; needs access_DisconnectUser, checked
// there). Fields: 103 user id, 113 mode,
// 101 reason of a permanent ban (at most 63 bytes). A user id that is not
// connected gets the empty reply; a target holding
// access_CannotBeDisconnected is refused. A failure to save the permanent
// ban list is raised before anybody is disconnected.
void HandleDisconnectUser(CMyServerContext& app, SClient& client, TTransactRequest request,
                          TFieldData fields);

// Closes the connection of a client and asks for a processing pass, in which
// the client pass removes it.
void DisconnectClient(const SClient& client);

// Disconnects every client whose address the enforced permanent list names,
// each with a log line (after a ban and after the operator saved the list).
void EnforcePermanentBans(CMyServerContext& app);

}  // namespace CMyDisconnect
