#include "server/users/CMyAccountAdmin.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "framework/CFieldList.h"
#include "framework/SError.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyClientTable.h"
#include "server/core/CMyPasswordWork.h"
#include "server/core/CMyReplies.h"
#include "server/core/CMyServerContext.h"
#include "server/core/SClient.h"
#include "server/users/CMyLogin.h"
#include "store/CMyAccountStore.h"

namespace {

constexpr size_t kMaxLookupLogin = 63;  // delete and read take this much of field 105
constexpr const char* kNoUserText = "No user with login \xD2%#s\xD3.";

// How the store looks a login up: ASCII letters in lower case.
std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

bool IsAccountMissing(const SError& error) {
    return error.Is(errClass_FileSys, fsErr_PathNotFound) ||
           error.Is(errClass_FileSys, fsErr_FolderNotFound);
}

// Name, text, login (inverted back, letters in the case sent) and privileges
// of a create or modify request; the password is left to the caller.
SMyAccount RecordFrom(TFieldData fields) {
    SMyAccount account;
    account.name.Assign(UFieldData::GetText(fields, field_UserName, SMyAccount::kMaxName));
    account.text.Assign(UFieldData::GetText(fields, field_AccountText, SMyAccount::kMaxText));
    account.login.Assign(
        CMyLogin::Inverted(UFieldData::GetText(fields, field_UserLogin, SMyAccount::kMaxLogin)));
    std::span<const uint8_t> access = UFieldData::GetFieldView(fields, field_UserAccess);
    std::copy_n(access.begin(), std::min<size_t>(access.size(), 8), account.access.bytes);
    return account;
}

// The password a request offers (an empty field: none), as clear bytes
// still to be digested (WithDigest).
CMyPassword PasswordFrom(TFieldData fields) {
    return CMyPassword::FromClearRecord(UFieldData::GetFieldView(fields, field_UserPassword));
}

using TStore = std::function<void(SClient& client, TTransactRequest request, SMyAccount account)>;

// Hands the account to `store` with its password in stored form: at once
// when that costs no digest (no password, or a digest already), else once a
// worker has digested the clear bytes; the client's later requests wait
// meanwhile, so the change and its answer keep their place among them.
void WithDigest(CMyServerContext& app, SClient& client, TTransactRequest request,
                SMyAccount account, TStore store) {
    if (account.password.IsEmpty() || account.password.Digest()) {
        store(client, request, std::move(account));
        return;
    }
    app.PasswordWork().Start(client, request, [account, store](SClient&, TTransactRequest) {
        auto sealed = std::make_shared<CMyPassword>();
        return CMyPasswordWork::SStep{
            [sealed, clear = account.password] { *sealed = clear.Sealed(); },
            [sealed, account, store](SClient& waiting, TTransactRequest held) {
                SMyAccount digested = account;
                digested.password = *sealed;
                store(waiting, held, std::move(digested));
            }};
    });
}

// A modify request whose password field is the single byte 0 keeps the
// stored password.
bool KeepsPassword(TFieldData fields) {
    std::span<const uint8_t> password = UFieldData::GetFieldView(fields, field_UserPassword);
    return password.size() == 1 && password[0] == 0;
}

// Answers a failed account operation: a missing account, or the cause.
void RefuseFailure(TTransactRequest request, const SError& error, const char* format,
                   const PStr63& login) {
    if (IsAccountMissing(error)) {
        ReplyError(request, kNoUserText, login.P());
    } else {
        ReplyErrorWithCause(request, error, format, login.P());
    }
}

// The account, or none after the refusal has been answered.
std::optional<SMyAccount> ReadOrRefuse(CMyServerContext& app, TTransactRequest request,
                                       const std::string& login) {
    const PStr63 shown(login);
    try {
        return app.Accounts().ReadAccount(login);
    } catch (const SError& error) {
        RefuseFailure(request, error, "Cannot read user \xD2%#s\xD3:", shown);
        return std::nullopt;
    }
}

void SendEmptyReply(TTransactRequest request) {
    CFieldList reply;
    UTransact::SendReply(request, reply);
}

void LogChange(CMyServerContext& app, const SClient& client, const char* action,
               const char* lineFormat, const std::string& login) {
    const PStr63 shown(login);
    app.LogAccountChange(client, action, login);
    app.LogClient(client, lineFormat, shown.P());
}

// Every client logged in under the account gets the new privileges at once.
// Its nickname, name and user flags stay as they are until its next notice.
void UpdateClients(CMyServerContext& app, const std::string& login, const SAccessBits& access) {
    app.Clients().ForEach([&](SClient& user) {
        if (user.login.View() != login) return;
        user.access = access;
        CFieldList notice;
        UFieldData::AddField(notice, field_UserAccess, access.bytes, 8);
        UTransact::SendTransaction(user.session, tran_UserAccess, notice);
    });
}

// Create, steps that follow the digest: the account, the answer and the log.
TStore CreateAccount(CMyServerContext& app) {
    return [&app](SClient& client, TTransactRequest request, SMyAccount account) {
        const PStr63 login(account.login.View());
        try {
            app.Accounts().NewAccount(account);
        } catch (const SError& error) {
            if (error.Is(errClass_FileSys, fsErr_AlreadyExists)) {
                ReplyError(request,
                           "Cannot create user \xD2%#s\xD3 because there is already a user with "
                           "that login.",
                           login.P());
            } else {
                ReplyErrorWithCause(request, error, "Cannot create user \xD2%#s\xD3:", login.P());
            }
            return;
        }
        SendEmptyReply(request);
        LogChange(app, client, "Create", "Create user \xD2%#s\xD3", account.login.Str());
    };
}

// Modify, steps that follow the digest: the record, the answer, the clients
// logged in under the account, and the log.
TStore ModifyAccount(CMyServerContext& app, std::string login) {
    return [&app, login](SClient& client, TTransactRequest request, SMyAccount account) {
        try {
            app.Accounts().WriteAccount(account);
        } catch (const SError& error) {
            RefuseFailure(request, error, "Cannot modify user \xD2%#s\xD3:", PStr63(login));
            return;
        }
        SendEmptyReply(request);
        UpdateClients(app, login, account.access);
        LogChange(app, client, "Modify", "Modify user \xD2%#s\xD3", login);
    };
}

}  // namespace

namespace CMyAccountAdmin {

bool WithinCeiling(const SAccessBits& wanted, const SAccessBits& own) {
    for (unsigned bit = 0; bit < 64; ++bit) {
        if (bit != access_NoAgreement && wanted.Has(bit) && !own.Has(bit)) return false;
    }
    return true;
}

void HandleCreateAccount(CMyServerContext& app, SClient& client, TTransactRequest request,
                         TFieldData fields) {
    SMyAccount account = RecordFrom(fields);
    if (!WithinCeiling(account.access, client.access)) {
        ReplyError(request, "Cannot create user with more access than yourself.");
        return;
    }
    account.password = PasswordFrom(fields);
    WithDigest(app, client, request, std::move(account), CreateAccount(app));
}

void HandleDeleteAccount(CMyServerContext& app, SClient& client, TTransactRequest request,
                         TFieldData fields) {
    const std::string login = LowerAscii(
        CMyLogin::Inverted(UFieldData::GetText(fields, field_UserLogin, kMaxLookupLogin)));
    const PStr63 shown(login);
    if (!CMyAccountStore::NamesAccount(login)) {
        ReplyError(request, kNoUserText, shown.P());
        return;
    }
    try {
        app.Accounts().DeleteAccount(login);
    } catch (const SError& error) {
        RefuseFailure(request, error, "Cannot delete user \xD2%#s\xD3:", shown);
        return;
    }
    SendEmptyReply(request);
    // Clients logged in under the account stay connected with the privileges they have.
    LogChange(app, client, "Delete", "Delete user \xD2%#s\xD3", login);
}

void HandleGetAccount(CMyServerContext& app, SClient&, TTransactRequest request,
                      TFieldData fields) {
    const std::string login =
        std::string(UFieldData::GetText(fields, field_UserLogin, kMaxLookupLogin));
    if (!CMyAccountStore::NamesAccount(login)) {
        ReplyError(request, kNoUserText, PStr63(login).P());
        return;
    }
    std::optional<SMyAccount> account = ReadOrRefuse(app, request, login);
    if (!account) return;
    CFieldList reply;
    UFieldData::AddText(reply, field_UserName, account->name.View());
    UFieldData::AddText(reply, field_UserLogin, CMyLogin::Inverted(login));
    if (!account->password.IsEmpty()) UFieldData::AddText(reply, field_UserPassword, "x");
    UFieldData::AddField(reply, field_UserAccess, account->access.bytes, 8);
    UTransact::SendReply(request, reply);
}

void HandleModifyAccount(CMyServerContext& app, SClient& client, TTransactRequest request,
                         TFieldData fields) {
    SMyAccount account = RecordFrom(fields);
    const std::string login = LowerAscii(account.login.Str());
    const PStr63 shown(login);
    if (!CMyAccountStore::NamesAccount(login)) {
        ReplyError(request, kNoUserText, shown.P());
        return;
    }
    if (KeepsPassword(fields)) {
        // The stored password as it is, read and written in one step. An old
        // record's clear bytes are digested as the record is written, once.
        std::optional<SMyAccount> stored = ReadOrRefuse(app, request, login);
        if (!stored) return;
        account.password = stored->password;
        ModifyAccount(app, login)(client, request, std::move(account));
        return;
    }
    account.password = PasswordFrom(fields);
    WithDigest(app, client, request, std::move(account), ModifyAccount(app, login));
}

}  // namespace CMyAccountAdmin
