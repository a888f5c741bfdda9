// Account administration from a client: creating, deleting, reading and
// modifying the accounts of the store (CMyAccountStore.h), each behind its
// own privilege bit (checked by the dispatch table before the handler runs).
//
// Fields: 102 account name and 111 account text (at most 64 bytes taken
// each), 105 login (every byte inverted; at most 32 bytes taken in create and
// modify, 63 in delete and read), 106 password (at most 32 bytes), 110 the
// privilege set (8 bytes). The read request sends its login uninverted, and
// its reply carries that login inverted again, "x" for a stored password
// (the password itself never leaves the server) and the stored privileges.
//
// A new password's digest is made off the loop (CMyPasswordWork.h); the
// requester's later requests wait until the change is answered. Keeping the
// stored password (modify with a single 0 byte) costs no digest, except for
// an old record whose clear bytes are digested as it is written.
//
// Every change that succeeds is answered with an empty reply, an Account log
// record (action "Create", "Delete" or "Modify") and a log line for the
// requester. A refusal changes nothing and logs nothing. An empty login, or
// one holding a NUL byte, names no account: delete, read and modify answer
// it as a missing account and never reach the disk (so deleting the account
// "" can never put the whole "Users" folder into the trash).
#pragma once

#include "framework/UFieldData.h"
#include "framework/UTransact.h"
#include "protocol/SAccessBits.h"

class CMyServerContext;
struct SClient;

namespace CMyAccountAdmin {

// The transaction handlers (dispatch table entries).
void HandleCreateAccount(CMyServerContext& app, SClient& client, TTransactRequest request,
                         TFieldData fields);
void HandleDeleteAccount(CMyServerContext& app, SClient& client, TTransactRequest request,
                         TFieldData fields);
void HandleGetAccount(CMyServerContext& app, SClient& client, TTransactRequest request,
                      TFieldData fields);
void HandleModifyAccount(CMyServerContext& app, SClient& client, TTransactRequest request,
                         TFieldData fields);

// The ceiling of account creation: true when `wanted` holds no bit that
// `own` lacks, bit 27 (access_NoAgreement) aside, which anyone who may create
// accounts may give. Modify has no ceiling.
bool WithinCeiling(const SAccessBits& wanted, const SAccessBits& own);

}  // namespace CMyAccountAdmin
