// What every command works with: the options, the connection, the user list
// and the output; and how the server's own transactions are shown while the
// client runs (chat lines, private messages, broadcasts, arrivals and
// departures, invitations, private-chat notices).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/CClientConnection.h"
#include "client/CClientOutput.h"
#include "client/CUserList.h"

struct SClientOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 5500;
    std::string login;     // Mac Roman; empty: the guest account
    std::string password;  // Mac Roman
    std::string nickname;  // Mac Roman; empty: the login, or "guest"
    uint16_t icon = 128;
    bool json = false;
    bool quiet = false;
    STlsOptions tls;  // encryption and how the server's key is trusted
};

// Raises a show counter for the length of a scope.
class CShowing {
public:
    explicit CShowing(int& counter) : counter_(counter) { ++counter_; }
    ~CShowing() { --counter_; }
    CShowing(const CShowing&) = delete;
    CShowing& operator=(const CShowing&) = delete;

private:
    int& counter_;
};

class CClientContext {
public:
    CClientContext(CClientConnection& connection, CClientOutput& out, SClientOptions options);

    CClientConnection& connection;
    CClientOutput& out;
    const SClientOptions options;
    CUserList users;

    // Asks for the user list once; notices keep it current from then on.
    // What arrives meanwhile is taken in order once the list is in.
    void LoadUsers();
    // Shows, in order, the lines that arrived while nothing was shown (from
    // the log-in on), and holds none from then on. Called once showing
    // starts, so that nothing that came after the log-in is lost.
    void ShowHeld();
    // The user a NICK argument names; exit_ServerError when there is none.
    SClientUser User(std::string_view nickOrId);

    // Commands are read from standard input (it holds no password then).
    bool commandsFromInput = false;

    // While above 0, notices are shown as they arrive (interactive mode,
    // listen, and private messages waiting for the server's notice).
    int showNotices = 0;
    // While above 0, the server's messages to this user are shown (a
    // private message waits for the notice that the target refuses it).
    int showServerMessages = 0;
    // Told of tran_DownloadQueueUpdate: reference number, queue position.
    std::function<void(uint32_t, uint32_t)> queueUpdate;

    // The text of the last "not allowed to participate in chat" notice.
    std::string chatRefusal;

    // A notice as a person reads it (UTF-8); empty for those not shown.
    std::string Describe(uint16_t type, TFieldData fields);

private:
    void OnNotice(uint16_t type, TFieldData fields);
    void Hold(std::string line);
    bool usersLoaded_ = false;

    // Notices that came while the user list loads, taken after it.
    struct SNotice {
        uint16_t type;
        TBuffer fields;
    };
    bool loadingUsers_ = false;
    std::vector<SNotice> duringLoad_;
    // Lines not shown yet, until ShowHeld; bounded, as a server may send
    // without end while a command runs that shows nothing.
    static constexpr size_t kHeldBytes = 1 << 20;
    bool holding_ = true;
    size_t heldBytes_ = 0;
    size_t heldDropped_ = 0;
    std::vector<std::string> held_;
};
