// Log-in, the agreement, the user list and the information by which a user
// presents itself (nickname, icon, options).
//
// Two ways complete a log-in: a tran_Login that carries a nickname and a
// non-zero icon logs in at once; one without them is shown the agreement and
// logs in with tran_AgreementAccepted, which brings the nickname, icon and
// options.
//
// The password is checked off the loop (CMyPasswordWork.h): the session
// waits, unread, until its log-in is answered, so the answers and what
// follows them are the same bytes in the same order as if checked in place.
// A login that names no account is checked against a dummy digest, so that
// it is answered like a wrong password, after as long.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/UFieldData.h"
#include "framework/UTransact.h"
#include "protocol/ULoginText.h"

class CMyServerContext;
struct SClient;

namespace CMyLogin {

// The transaction handlers (dispatch table entries).
void HandleLogin(CMyServerContext& app, SClient& client, TTransactRequest request,
                 TFieldData fields);
void HandleAgreementAccepted(CMyServerContext& app, SClient& client, TTransactRequest request,
                             TFieldData fields);
void HandleSetClientInfo(CMyServerContext& app, SClient& client, TTransactRequest request,
                         TFieldData fields);
void HandleGetUserList(CMyServerContext& app, SClient& client, TTransactRequest request,
                       TFieldData fields);

// Every byte that is not printable ASCII (0x20 to 0x7E) becomes '*'.
std::string CleanNickname(std::string_view nickname);
// Logins travel with every byte inverted (bitwise NOT); the same turns them back.
using ULoginText::Inverted;
// The login as the account store knows it: empty becomes "guest"; otherwise
// every byte is inverted back, ASCII letters are lower-cased and every
// carriage return becomes '-'.
std::string NormalizeLogin(std::string_view wireLogin);
// tran_UserChanged for the client to every logged-in client.
void SendUserChanged(CMyServerContext& app, const SClient& client, bool allFour);

}  // namespace CMyLogin
