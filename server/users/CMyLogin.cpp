#include "server/users/CMyLogin.h"

#include <cctype>
#include <memory>
#include <optional>

#include "framework/CFieldList.h"
#include "framework/PString.h"
#include "framework/UBytes.h"
#include "framework/UDateTime.h"
#include "framework/UError.h"
#include "framework/UText.h"
#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyClientTable.h"
#include "server/core/CMyPasswordWork.h"
#include "server/core/CMyReplies.h"
#include "server/core/CMyServerContext.h"
#include "server/core/CMyUserEntry.h"
#include "server/core/SClient.h"
#include "server/users/CMyAgreement.h"
#include "store/CMyAccountStore.h"

namespace {

constexpr uint32_t kServerVersion = 151;
// Versions 1 to 150 get the banner inside tran_ShowAgreement, later ones in a separate
// tran_ShowBanner once they accept the agreement. Version 0 fails both tests and gets no banner.
constexpr uint32_t kLastBannerInAgreementVersion = 150;
constexpr uint32_t kInfoWindowSeconds = 60;
// The 26th change in a window still passes; the 27th is the one that triggers the autoban.
constexpr uint16_t kMaxInfoChangesInWindow = 26;
constexpr const char* kDefaultAutoResponse = "I'm not able to respond right now. Please try later!";

// Tells an account that does not exist from one that exists but cannot be read. The first must
// look like a wrong password to the peer, the second is reported with its error text.
bool IsAccountMissing(const SError& error) {
    return error.errClass == errClass_FileSys &&
           (error.code == fsErr_PathNotFound || error.code == fsErr_FolderNotFound);
}

void RefuseLogin(CMyServerContext& app, SClient& client, TTransactRequest request,
                 const std::string& text) {
    ReplyError(request, "%s", text.c_str());
    app.LogClient(client, "Login failed");
    app.Count(EMyCounted::loginFailed);
    app.PlaySound(130);
}

// What a log-in asks for, copied out of the request's fields (which do not
// outlive its dispatch).
struct SLoginAsked {
    std::string login;     // normalised
    std::string nickname;  // cleaned when immediate
    int16_t icon = 0;
    bool immediate = false;  // a nickname and a non-zero icon: logged in at once
};

// The account of the request, none when it is missing, or false after the
// refusal of an account that cannot be read has been answered.
bool ReadLoginAccount(CMyServerContext& app, SClient& client, TTransactRequest request,
                      const std::string& login, std::optional<SMyAccount>* account) {
    try {
        *account = app.Accounts().ReadAccount(login);
        return true;
    } catch (const SError& error) {
        if (IsAccountMissing(error)) return true;
        PStr31 name(login);
        PStr255 text(UError::GetText(error));
        PStr255 id(UError::GetIdText(error));
        RefuseLogin(app, client, request,
                    UText::FormatString(255, "Cannot read user \xD2%#s\xD3:\r%#s\r%#s", name.P(),
                                        text.P(), id.P()));
        return false;
    }
}

// The check of one offer, on a worker: against the stored password, or for a
// missing account against the dummy digest, in the time of one digest in
// either case (an old record's clear bytes are compared in no time, so the
// dummy is digested for them too). An empty offer costs no digest anywhere.
bool CheckOffer(const std::optional<CMyPassword>& stored, const CMyPassword& dummy,
                const CMyOffer& offer) {
    // Matches computes the one digest here, so the dummy must not be digested as well.
    if (stored && stored->Digest()) return stored->Matches(offer.Bytes());
    (void)dummy.Matches(offer.Bytes());
    // The dummy's result is thrown away, so a missing account gives false whatever was offered.
    return stored && stored->Matches(offer.Bytes());
}

void SendUserAccess(const SClient& client) {
    CFieldList fields;
    UFieldData::AddField(fields, field_UserAccess, client.access.bytes, 8);
    UTransact::SendTransaction(client.session, tran_UserAccess, fields);
}

// A URL banner is sent as kind 1 with its address alone; an image banner brings its own kind
// number, the image and the link behind it.
void AddBannerToAgreement(const CMyAgreement& agreement, TFieldData fields) {
    if (!agreement.HasBanner()) return;
    if (agreement.IsURLBanner()) {
        UFieldData::AddInteger(fields, field_BannerKind, 1);
        UFieldData::AddText(fields, field_BannerURL, agreement.BannerURL());
        return;
    }
    UFieldData::AddInteger(fields, field_BannerKind,
                           CMyAgreement::KindNumber(agreement.BannerKind()));
    UFieldData::AddText(fields, field_BannerImage, agreement.BannerImage());
    UFieldData::AddText(fields, field_BannerURL, agreement.BannerLink());
}

void SendShowAgreement(CMyServerContext& app, const SClient& client, const SMyAccount& account) {
    const CMyAgreement& agreement = app.GetAgreement();
    CFieldList fields;
    if (HasAccess(account.access, access_NoAgreement)) {
        UFieldData::AddInteger(fields, field_NoAgreement, 1);
    } else if (agreement.Agreement()) {
        UFieldData::AddText(fields, field_Data, *agreement.Agreement());
    }
    if (client.clientVersion >= 1 && client.clientVersion <= kLastBannerInAgreementVersion)
        AddBannerToAgreement(agreement, fields);
    UTransact::SendTransaction(client.session, tran_ShowAgreement, fields);
}

void SendShowBanner(CMyServerContext& app, const SClient& client) {
    const CMyAgreement& agreement = app.GetAgreement();
    if (client.clientVersion <= kLastBannerInAgreementVersion || !agreement.HasBanner()) return;
    CFieldList fields;
    uint8_t kind[4];
    UBytes::PutU32(kind, agreement.BannerKind());
    UFieldData::AddField(fields, field_BannerKind, kind, 4);
    UFieldData::AddText(fields, field_BannerURL,
                        agreement.IsURLBanner() ? agreement.BannerURL() : agreement.BannerLink());
    UTransact::SendTransaction(client.session, tran_ShowBanner, fields);
}

// Overrides the nickname for accounts without access_AnyName, so it has to run after a requested
// nickname has been assigned, not before.
void UseAccountName(SClient& client, const SMyAccount& account) {
    if (!HasAccess(account.access, access_AnyName)) client.nickname.Assign(account.name.View());
}

// Nickname, icon and options as tran_SetClientInfo and tran_AgreementAccepted
// bring them, then the notice to everybody.
void ApplyClientInfo(CMyServerContext& app, SClient& client, TFieldData fields) {
    std::string nickname =
        CMyLogin::CleanNickname(UFieldData::GetText(fields, field_UserName, 255));
    if (HasAccess(client.access, access_AnyName)) client.nickname.Assign(nickname);
    client.icon = int16_t(UFieldData::GetInteger(fields, field_UserIconID));
    uint32_t options = UFieldData::GetInteger(fields, field_Options);
    client.refusesMessages = options & 1;
    client.refusesChat = options & 2;
    client.autoResponse = options & 4;
    client.autoResponseText.Clear();
    if (client.autoResponse) {
        std::string_view text =
            UFieldData::GetText(fields, field_AutoResponse, PStr127::Capacity());
        client.autoResponseText.Assign(text.empty() ? std::string_view(kDefaultAutoResponse)
                                                    : text);
    }
    CMyLogin::SendUserChanged(app, client, true);
}

void CompleteLogin(CMyServerContext& app, SClient& client) {
    client.loggedIn = true;
    app.LogClient(client, "Login successful");
    app.Count(EMyCounted::loginSucceeded);
    SendUserAccess(client);
}

// The rest of a log-in once its password has been checked: the refusal, or
// the reply, the log-in at once or the agreement.
void AnswerLogin(CMyServerContext& app, SClient& client, TTransactRequest request,
                 const SLoginAsked& asked, const std::optional<SMyAccount>& account, bool matched) {
    if (!account || !matched) {
        RefuseLogin(app, client, request, "Incorrect login.");
        return;
    }
    CFieldList reply;
    UFieldData::AddInteger(reply, field_ClientVersion, kServerVersion);
    UFieldData::AddInteger(reply, field_BannerFlag, 0);
    UTransact::SendReply(request, reply);

    client.accountName.Assign(account->name.View());
    client.login.Assign(asked.login);
    if (asked.immediate) {
        client.icon = asked.icon;
        client.access = account->access;
        client.nickname.Assign(asked.nickname);
        UseAccountName(client, *account);
        CMyLogin::SendUserChanged(app, client, true);
        CompleteLogin(app, client);
    }
    SendShowAgreement(app, client, *account);
    if (asked.immediate) app.LogConnect(client);
}

// The turn of a log-in: the account is read now, and a password that is
// none is compared at once; any other is checked by a worker.
std::optional<CMyPasswordWork::SStep> LoginTurn(CMyServerContext& app, SClient& client,
                                                TTransactRequest request, const SLoginAsked& asked,
                                                const CMyOffer& offer) {
    std::optional<SMyAccount> account;
    if (!ReadLoginAccount(app, client, request, asked.login, &account)) return std::nullopt;
    if (account && account->password.IsEmpty()) {
        // Nothing to digest: only an empty offer is the password.
        AnswerLogin(app, client, request, asked, account, offer.Bytes().empty());
        return std::nullopt;
    }
    std::optional<CMyPassword> stored;
    if (account) stored = account->password;
    auto matched = std::make_shared<bool>(false);
    return CMyPasswordWork::SStep{
        [matched, stored, dummy = app.PasswordWork().DummyDigest(), offer] {
            *matched = CheckOffer(stored, dummy, offer);
        },
        [&app, matched, asked, account](SClient& waiting, TTransactRequest held) {
            AnswerLogin(app, waiting, held, asked, account, *matched);
        }};
}

}  // namespace

namespace CMyLogin {

// Replaces byte by byte, so the length stays the same: a two-byte UTF-8 character becomes "**".
std::string CleanNickname(std::string_view nickname) {
    std::string clean(nickname);
    for (char& c : clean) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E) c = '*';
    }
    return clean;
}

// The inversion has to come first, as the comparisons are against plain ASCII. The wire bytes BE
// 9D turn into "Ab" and then "ab"; F2 is an inverted carriage return and ends as '-'.
std::string NormalizeLogin(std::string_view wireLogin) {
    if (wireLogin.empty()) return "guest";
    std::string login = Inverted(wireLogin);
    for (char& c : login) {
        if (c == '\r') c = '-';
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return login;
}

void SendUserChanged(CMyServerContext& app, const SClient& client, bool allFour) {
    CFieldList fields;
    UFieldData::AddInteger(fields, field_UserID, client.userID);
    UFieldData::AddInteger(fields, field_UserIconID, uint16_t(client.icon));
    UFieldData::AddInteger(fields, field_UserFlags, CMyUserEntry::UserFlags(client, allFour));
    UFieldData::AddPString(fields, field_UserName, client.nickname.P());
    app.SendToAll(tran_UserChanged, fields);
}

void HandleLogin(CMyServerContext& app, SClient& client, TTransactRequest request,
                 TFieldData fields) {
    SLoginAsked asked;
    asked.login = NormalizeLogin(UFieldData::GetText(fields, field_UserLogin, 32));
    const CMyOffer offer(UFieldData::GetFieldView(fields, field_UserPassword));
    client.clientVersion = UFieldData::GetInteger(fields, field_ClientVersion);
    asked.nickname = std::string(UFieldData::GetText(fields, field_UserName, 32));
    asked.icon = int16_t(UFieldData::GetInteger(fields, field_UserIconID));
    asked.immediate = !asked.nickname.empty() && asked.icon != 0;
    if (asked.immediate) asked.nickname = CleanNickname(asked.nickname);

    app.PasswordWork().Start(client, request,
                             [&app, asked, offer](SClient& waiting, TTransactRequest held) {
                                 return LoginTurn(app, waiting, held, asked, offer);
                             });
}

void HandleAgreementAccepted(CMyServerContext& app, SClient& client, TTransactRequest request,
                             TFieldData fields) {
    // Only a connection that passed tran_Login has a login stored; any other
    // is refused here, so an unauthenticated peer never reaches error recovery.
    if (client.login.Empty()) {
        ReplyError(request, "Incorrect login.");
        return;
    }
    CFieldList reply;
    UTransact::SendReply(request, reply);
    SMyAccount account = app.Accounts().ReadAccount(client.login.View());
    client.access = account.access;
    UseAccountName(client, account);
    ApplyClientInfo(app, client, fields);
    CompleteLogin(app, client);
    app.LogConnect(client);
    SendShowBanner(app, client);
}

void HandleSetClientInfo(CMyServerContext& app, SClient& client, TTransactRequest,
                         TFieldData fields) {
    uint32_t now = UDateTime::GetSeconds();
    if (now - client.infoWindowStart > kInfoWindowSeconds) {
        client.infoWindowStart = now;
        client.infoChangesInWindow = 0;
    }
    if (client.infoChangesInWindow >= kMaxInfoChangesInWindow) {
        app.Autoban(client, "Autobanned for flooding");
        return;
    }
    ++client.infoChangesInWindow;
    ApplyClientInfo(app, client, fields);
}

void HandleGetUserList(CMyServerContext& app, SClient&, TTransactRequest request, TFieldData) {
    CFieldList reply;
    app.Clients().ForEach([&](const SClient& user) {
        if (user.loggedIn && !user.nickname.Empty()) CMyUserEntry::AddUserListEntry(reply, user);
    });
    UTransact::SendReply(request, reply);
}

}  // namespace CMyLogin
