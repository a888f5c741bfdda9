#include "tests/support/CTestLogin.h"

#include <gtest/gtest.h>

#include "protocol/TransactionIDs.h"
#include "protocol/ULoginText.h"
#include "store/SMyAccount.h"
#include "tests/support/STestAccount.h"

namespace {

// A zero timeout makes a client call take what has already arrived and return. A longer one would
// block inside PumpUntil's condition and hold up the pumping that produces the answer.
constexpr std::chrono::milliseconds kNow{0};

}  // namespace

std::string CTestLogin::Inverted(std::string_view text) {
    return ULoginText::Inverted(text);
}

SAccessBits CTestLogin::Access(std::initializer_list<unsigned> bits) {
    return STestAccount::Access(bits);
}

// Empty texts and icon 0 leave their field out altogether instead of sending an empty one; the
// version is sent in every case.
CTestFields CTestLogin::LoginFields(std::string_view login, std::string_view password,
                                    std::string_view nickname, uint16_t icon, uint32_t version) {
    CTestFields fields;
    if (!login.empty()) fields.AddText(field_UserLogin, Inverted(login));
    if (!password.empty()) fields.AddText(field_UserPassword, password);
    fields.AddInteger(field_ClientVersion, version);
    if (!nickname.empty()) fields.AddText(field_UserName, nickname);
    if (icon != 0) fields.AddInteger(field_UserIconID, icon);
    return fields;
}

// Goes through the running server's own accounts, whereas WriteAccount only writes into a folder
// and does not touch the server.
void CTestLogin::AddAccount(std::string_view login, std::string_view password, SAccessBits access) {
    server_.App().Accounts().NewAccount(STestAccount::Record(login, password, access));
}

void CTestLogin::WriteAccount(const std::string& usersFolder, std::string_view login,
                              std::string_view password, SAccessBits access) {
    STestAccount::Write(usersFolder, login, password, access);
}

std::unique_ptr<CTestClient> CTestLogin::Connect() {
    auto client = std::make_unique<CTestClient>();
    // A fresh loopback address for each attempt, failed ones included, keeps many clients clear of
    // the server's limit per address.
    std::string source = CTestClient::LoopbackAddress(nextAddress_++);
    // The system completes a connection to a listening socket by itself, so this works before the
    // server is pumped.
    if (!client->Connect(server_.Port(), source) || !client->SendHandshake()) {
        ADD_FAILURE() << "connecting from " << source << ": " << client->Problem();
        return nullptr;
    }
    std::optional<uint32_t> answer;
    server_.PumpUntil([&] { return (answer = client->ReadHandshakeAnswer(kNow)).has_value(); });
    // An empty optional also differs from 0, so this covers both a missing answer and a refusal
    // code.
    if (answer != 0u) {
        ADD_FAILURE() << "handshake from " << source << ": " << client->Problem();
        return nullptr;
    }
    return client;
}

std::unique_ptr<CTestClient> CTestLogin::LogIn(std::string_view login, std::string_view password,
                                               std::string_view nickname, uint16_t icon) {
    auto client = Connect();
    if (!client) return nullptr;
    auto reply = Request(*client, tran_Login, LoginFields(login, password, nickname, icon));
    if (!reply || reply->error != 0) {
        ADD_FAILURE() << "log-in of " << login
                      << " refused: " << (reply ? reply->Describe() : client->Problem());
        return nullptr;
    }
    // The order of these two waits need not be the order of arrival: if the agreement comes first,
    // it is queued and the second wait finds it there.
    if (!AwaitType(*client, tran_UserAccess) || !AwaitType(*client, tran_ShowAgreement)) {
        ADD_FAILURE() << "log-in of " << login << " did not complete";
        return nullptr;
    }
    return client;
}

bool CTestLogin::SetClientInfo(CTestClient& client, uint16_t userID, std::string_view nickname,
                               uint32_t options, std::string_view autoResponse, uint16_t icon) {
    CTestFields fields;
    fields.AddText(field_UserName, nickname).AddInteger(field_UserIconID, icon);
    fields.AddInteger(field_Options, options);
    if (!autoResponse.empty()) fields.AddText(field_AutoResponse, autoResponse);
    client.SendTransaction(tran_SetClientInfo, fields);
    // The change notice for this user serves as the confirmation; notices about other users do not
    // match and stay queued. A failed send shows up here too, as a wait that runs out.
    bool applied =
        Await(client, [userID](const STestTransaction& t) {
            return !t.isReply && t.type == tran_UserChanged && t.GetInteger(field_UserID) == userID;
        }).has_value();
    if (!applied) ADD_FAILURE() << "client info of " << nickname << " not applied";
    return applied;
}

// Gives 0 when no logged-in client has the nickname. ForEach visits all clients, so the test of
// userID keeps the first match.
uint16_t CTestLogin::UserID(std::string_view nickname) const {
    uint16_t userID = 0;
    server_.App().Clients().ForEach([&](const SClient& client) {
        if (!userID && client.loggedIn && client.nickname.View() == nickname)
            userID = client.userID;
    });
    return userID;
}

std::optional<STestTransaction> CTestLogin::Await(CTestClient& client, const TMatch& match,
                                                  std::chrono::milliseconds timeout) {
    std::optional<STestTransaction> found;
    // Each try overwrites found, so it is still empty if the time runs out.
    server_.PumpUntil([&] { return (found = client.WaitFor(match, kNow)).has_value(); }, timeout);
    return found;
}

std::optional<STestTransaction> CTestLogin::AwaitReply(CTestClient& client, uint32_t id) {
    // The id alone is not enough, because a transaction that the server starts may carry the same
    // number.
    return Await(client, [id](const STestTransaction& t) { return t.isReply && t.id == id; });
}

std::optional<STestTransaction> CTestLogin::AwaitType(CTestClient& client, uint16_t type) {
    return Await(client,
                 [type](const STestTransaction& t) { return !t.isReply && t.type == type; });
}

std::optional<STestTransaction> CTestLogin::Request(CTestClient& client, uint16_t type,
                                                    const CTestFields& fields) {
    std::optional<uint32_t> id = client.SendTransaction(type, fields);
    if (!id) return std::nullopt;
    return AwaitReply(client, *id);
}

// Tells whether a notice has come without waiting out a timeout. The user list request acts as a
// marker: what the server sent this client before the reply arrives ahead of it and is queued
// while Request looks for the reply. The check after it can therefore use a zero timeout. A notice
// that is found is consumed, so a second call needs another one.
bool CTestLogin::Received(CTestClient& client, uint16_t type) {
    if (!Request(client, tran_GetUserList)) {
        ADD_FAILURE() << "no answer to tran_GetUserList: " << client.Problem();
        return false;
    }
    return client
        .WaitFor([type](const STestTransaction& t) { return !t.isReply && t.type == type; }, kNow)
        .has_value();
}

// Pumping matters here as well, since the server closes its end only while it runs. Bytes that
// came before the close stay readable.
bool CTestLogin::AwaitClosed(CTestClient& client) {
    return server_.PumpUntil([&] { return client.IsClosedByPeer(kNow); });
}
