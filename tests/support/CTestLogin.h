// Accounts and log-ins for tests that run the server in-process: accounts go
// straight into the server's account store, clients connect over loopback,
// complete the handshake and log in at once (tran_Login with a nickname and
// a non-zero icon), and every wait pumps the server's loop, so nothing here
// can hang a test.
//
// tran_Login as the client sends it:
//   105 login, every byte inverted (^0xFF); left out for the empty login
//   106 password
//   160 client version
//   102 nickname and 104 icon (non-zero): log in at once, no agreement step
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/SAccessBits.h"
#include "protocol/TransactionIDs.h"
#include "tests/support/CInProcessServer.h"
#include "tests/support/CTestClient.h"

class CTestLogin {
public:
    using TMatch = std::function<bool(const STestTransaction&)>;

    explicit CTestLogin(CInProcessServer& server) : server_(server) {}

    static std::string Inverted(std::string_view text);
    static SAccessBits Access(std::initializer_list<unsigned> bits);
    // The fields of tran_Login (see above).
    static CTestFields LoginFields(std::string_view login, std::string_view password,
                                   std::string_view nickname, uint16_t icon,
                                   uint32_t version = 151);

    // Writes the account into the server's store; the password is digested
    // as the server keeps it. The display name is the login.
    void AddAccount(std::string_view login, std::string_view password, SAccessBits access);
    // The same into the "Users" folder of a server that runs as its own
    // process (CServerFolder::PathOf("Users")); the folder is made when
    // missing.
    static void WriteAccount(const std::string& usersFolder, std::string_view login,
                             std::string_view password, SAccessBits access);

    // A client connected from the next loopback address (127.0.0.2, .3, ...:
    // one address per client keeps clear of the per-address limits), with the
    // handshake done; null (and a test failure) when that did not work.
    std::unique_ptr<CTestClient> Connect();
    // Connected and logged in at once with the nickname; the log-in reply,
    // tran_UserAccess and tran_ShowAgreement have been read. Null (and a test
    // failure) when the log-in was refused or did not complete.
    std::unique_ptr<CTestClient> LogIn(std::string_view login, std::string_view password,
                                       std::string_view nickname, uint16_t icon = 128);

    // tran_SetClientInfo (102 nickname, 104 icon, 113 options: 1 refuse
    // private messages, 2 refuse private chat, 4 automatic response, 215 the
    // response), then waits until the client's own tran_UserChanged shows it
    // applied. False (and a test failure) when it does not come.
    bool SetClientInfo(CTestClient& client, uint16_t userID, std::string_view nickname,
                       uint32_t options, std::string_view autoResponse = {}, uint16_t icon = 128);

    // The user id the server gave the logged-in client with that nickname
    // (0 when there is none).
    uint16_t UserID(std::string_view nickname) const;

    // The first transaction that matches, read while the server runs; none
    // after the timeout.
    std::optional<STestTransaction> Await(
        CTestClient& client, const TMatch& match,
        std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    std::optional<STestTransaction> AwaitReply(CTestClient& client, uint32_t id);
    std::optional<STestTransaction> AwaitType(CTestClient& client, uint16_t type);
    // Sends the request and waits for its reply.
    std::optional<STestTransaction> Request(CTestClient& client, uint16_t type,
                                            const CTestFields& fields = {});
    // Whether a transaction of the type (not a reply) has come to a
    // logged-in client, taking it when it has: a round trip of
    // tran_GetUserList on the client's own connection comes first, so
    // anything the server sent the client before is known to have arrived.
    bool Received(CTestClient& client, uint16_t type);
    // True when the server closes the client's connection in time.
    bool AwaitClosed(CTestClient& client);

private:
    CInProcessServer& server_;
    uint32_t nextAddress_ = 0;
};
