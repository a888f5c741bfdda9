// The client's main connection: one transaction session over a TCP socket,
// the handshake, the log-in with its agreement, requests that wait for their
// replies, and the server's own transactions (chat lines, messages, user
// notices) handed to a notice procedure as they arrive.
//
// Log-in goes the way a person's client goes: tran_Login with login and
// password, then, once the server has shown its agreement, the
// agreement-accepted transaction with nickname and icon; the log-in is done
// when that is answered. Every wait is bounded and every wait dispatches the
// notices that came meanwhile, in order. A connection that closes raises
// SClientError with exit_NoConnection.
//
// Encrypted (given a CServerTrust), the main connection and every transfer
// connection speak TLS from their first byte, and the server's key must be
// approved before the handshake of the protocol is sent; a transfer
// connection must show the same key as the main connection.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/CClientSocket.h"
#include "client/CServerTrust.h"
#include "framework/UFieldData.h"
#include "framework/UTransact.h"
#include "protocol/SAccessBits.h"

class CClientConnection {
public:
    // Told every transaction the server sends of its own (not replies).
    using TNoticeProc = std::function<void(uint16_t type, TFieldData fields)>;

    static constexpr uint32_t kClientVersion = 151;
    static constexpr int kConnectTimeoutMs = 10000;
    static constexpr int kReplyTimeoutMs = 120000;

    CClientConnection();
    ~CClientConnection();
    CClientConnection(const CClientConnection&) = delete;
    CClientConnection& operator=(const CClientConnection&) = delete;

    // Connects (encrypted when `trust` is given; it must outlive the
    // connection) and completes the handshake; exit_NoConnection on failure.
    void Open(const std::string& host, uint16_t port, CServerTrust* trust = nullptr);
    // Encrypts a transfer connection just connected, as the main one is;
    // a different key raises exit_NoConnection. Nothing when not encrypted.
    void Secure(CClientSocket& transfer) const;
    bool Encrypted() const { return socket_.Encrypted(); }
    const std::string& Host() const { return host_; }
    uint16_t Port() const { return port_; }

    // Logs in (texts in Mac Roman). The agreement text, when the server
    // shows one, is handed to showAgreement before it is accepted. A refusal
    // raises exit_NoConnection with the server's text.
    void LogIn(std::string_view login, std::string_view password, std::string_view nickname,
               uint16_t icon, const std::function<void(std::string_view)>& showAgreement);
    const SAccessBits& Access() const { return access_; }

    void SetNoticeProc(TNoticeProc proc) { notice_ = std::move(proc); }

    // Sends the request and waits for its reply, whose fields land in
    // `reply`; returns its error code.
    uint32_t Request(uint16_t type, TFieldData request, TFieldData reply);
    // The same; an error reply raises exit_ServerError with the server's text.
    void Call(uint16_t type, TFieldData request, TFieldData reply);
    // Sends a request that gets no reply (a chat line).
    void Post(uint16_t type, TFieldData request);
    // A round trip: whatever the server sent before its answer has been
    // dispatched when this returns.
    void Sync();

    // Waits at most timeoutMs for the connection (dispatching what arrives)
    // and, when otherFd >= 0, for that descriptor too (for otherEvents, as
    // poll() names them); true when otherFd is ready. Raises
    // exit_NoConnection once the server has closed.
    bool Wait(int timeoutMs, int otherFd = -1, short otherEvents = POLLIN);
    bool IsOpen() { return socket_.IsConnected(); }

private:
    void Dispatch();
    void Lost();
    // Connects (and encrypts) the main socket.
    void Connect();

    CClientSocket socket_;
    CServerTrust* trust_ = nullptr;
    TTransactSession session_;
    TNoticeProc notice_;
    std::string host_;
    uint16_t port_ = 0;
    SAccessBits access_;
    bool agreementShown_ = false;
    std::string agreement_;  // Mac Roman; empty when none (or not needed)
};
