/*
 * Runs the client's main session on one socket. Open connects and settles the handshake, then
 * LogIn sends its two requests and waits for the agreement between them. Whatever waits after the
 * handshake goes through Wait, which reads the socket and calls Dispatch; Dispatch stores the
 * agreement and access bits and passes transactions to the notice procedure. Because of this the
 * notice procedure can run inside Request, before the reply is returned. Failures leave as
 * exceptions from ClientFail.
 */
#include "client/CClientConnection.h"

#include <poll.h>

#include <chrono>

#include "client/CClientError.h"
#include "client/CClientText.h"
#include "client/CInterrupt.h"
#include "framework/CFieldList.h"
#include "protocol/Handshakes.h"
#include "protocol/TransactionIDs.h"
#include "protocol/ULoginText.h"

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait for ever". A rest under one
// millisecond also becomes 0, so poll returns at once and the caller's loop looks at the clock
// again.
int MillisUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// An error reply may carry no text; the fallback keeps the reason the user sees from being blank.
std::string ErrorTextOf(TFieldData reply) {
    std::string text = CClientText::Shown(UFieldData::GetText(reply, field_ErrorText, 65535));
    return text.empty() ? "the server refused the request" : text;
}

// A server closes a connection at once, without a word, when the address it
// comes from is banned (kClosedAtOnceHint): the user learns that, and how the
// server's operator lifts such a ban.
std::string ClosedAtHandshakeText() {
    return std::string("the server closed the connection at the handshake: ") + kClosedAtOnceHint;
}

}  // namespace

// The session keeps working through socket_, which is declared before session_ and so is
// constructed first.
CClientConnection::CClientConnection() : session_(UTransact::NewOnLink(&socket_)) {}

// The session goes here, while socket_ still exists; members are destroyed only after this body
// has run.
CClientConnection::~CClientConnection() {
    UTransact::Dispose(session_);
}

// Without trust_ this is a plain TCP connection. With it, any answer from Approve but `trusted`
// leads to a second connection.
void CClientConnection::Connect() {
    socket_.Connect(host_, port_, kConnectTimeoutMs);
    if (!trust_) return;
    socket_.StartTls(trust_->Settings(), kConnectTimeoutMs);
    if (trust_->Approve(host_, port_, socket_.PeerKey()) == CServerTrust::EApproval::trusted)
        return;
    // A person took a while to answer and the server may have given up on
    // the handshake meanwhile: start again, with the key known now.
    socket_.Reset();
    // Reset has to come first: CClientSocket::Connect tries addresses only while it has no
    // descriptor, so it would otherwise keep the old one.
    socket_.Connect(host_, port_, kConnectTimeoutMs);
    socket_.StartTls(trust_->Settings(), kConnectTimeoutMs);
    trust_->Approve(host_, port_, socket_.PeerKey());
}

void CClientConnection::Secure(CClientSocket& transfer) const {
    if (!trust_) return;
    transfer.StartTls(trust_->Settings(), kConnectTimeoutMs);
    // The transfer connection is compared with the live main connection rather than approved anew,
    // so no question is asked in the middle of a transfer. Both sockets must have finished
    // StartTls before their keys mean anything.
    if (transfer.PeerKey() != socket_.PeerKey())
        ClientFail(exit_NoConnection, "the transfer connection to " + transfer.Where() +
                                          " shows the key " + transfer.PeerKey() +
                                          ", not the main connection's " + socket_.PeerKey() +
                                          "; refused");
}

void CClientConnection::Open(const std::string& host, uint16_t port, CServerTrust* trust) {
    host_ = host;
    port_ = port;
    trust_ = trust;
    Connect();
    UTransact::SendHandshake(session_, kMainSubProtocol, kMainSubVersion);
    // The time allowed starts after Connect, so the handshake has its own 10 seconds, however long
    // connecting and approving the key took.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    for (;;) {
        uint32_t answer = 0;
        // The session is asked before the clock and the socket are looked at, so an answer already
        // buffered counts even at the deadline.
        int result = UTransact::ReceiveHandshakeAnswer(session_, &answer);
        if (result == UTransact::handshake_BadMagic)
            ClientFail(exit_NoConnection, "the server at " + host + " does not speak TRTP");
        if (result == UTransact::handshake_Read && answer != 0)
            ClientFail(exit_NoConnection,
                       "the server refused the handshake (code " + std::to_string(answer) + ")");
        if (result == UTransact::handshake_Read) return;
        if (Clock::now() >= deadline)
            ClientFail(exit_NoConnection, "no handshake answer from the server");
        pollfd p{socket_.Fd(), POLLIN, 0};
        poll(&p, 1, MillisUntil(deadline));
        // A close is an error here only with fewer than 8 bytes buffered. With 8 or more the loop
        // goes round once more, so an answer sent just before the close is still read and its code
        // reported.
        if (!socket_.ReadSome() && socket_.Buffered() < 8)
            ClientFail(exit_NoConnection, ClosedAtHandshakeText());
    }
}

void CClientConnection::LogIn(std::string_view login, std::string_view password,
                              std::string_view nickname, uint16_t icon,
                              const std::function<void(std::string_view)>& showAgreement) {
    CFieldList request, reply;
    UFieldData::AddText(request, field_UserLogin, ULoginText::Inverted(login));
    UFieldData::AddText(request, field_UserPassword, password);
    UFieldData::AddInteger(request, field_ClientVersion, kClientVersion);
    if (Request(tran_Login, request, reply) != 0)
        ClientFail(exit_NoConnection, "log-in refused: " + ErrorTextOf(reply));
    // The agreement follows the reply; every tran_Login is followed by one.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    // Dispatch sets agreementShown_, possibly already while Request waited for the log-in reply;
    // the loop then does not run at all. The flag is also set when the server says there is no
    // agreement, which leaves agreement_ empty and skips showAgreement.
    while (!agreementShown_) {
        if (Clock::now() >= deadline)
            ClientFail(exit_NoConnection, "the server showed no agreement");
        Wait(MillisUntil(deadline));
    }
    if (!agreement_.empty() && showAgreement) showAgreement(agreement_);
    CFieldList accept;
    UFieldData::AddText(accept, field_UserName, nickname);
    UFieldData::AddInteger(accept, field_UserIconID, icon);
    UFieldData::AddInteger(accept, field_Options, 0);
    if (Request(tran_AgreementAccepted, accept, reply) != 0)
        ClientFail(exit_NoConnection, "log-in refused: " + ErrorTextOf(reply));
}

// The reply is matched by the id that SendRequest returned. Each round of the loop first tries to
// take it and only then checks the deadline, so a reply that is already in is not lost to a
// timeout. An error code is returned, not raised; Call is the variant that raises.
uint32_t CClientConnection::Request(uint16_t type, TFieldData request, TFieldData reply) {
    uint32_t id = UTransact::SendRequest(session_, type, request);
    socket_.Flush();
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    uint32_t error = 0;
    while (!UTransact::TakeReply(session_, id, reply, &error)) {
        if (Clock::now() >= deadline) {
            // ClientFail does not return, so the id has to be given up before it.
            UTransact::ForgetReply(session_, id);
            ClientFail(exit_NoConnection, "the server did not answer in time");
        }
        try {
            Wait(MillisUntil(deadline));
        } catch (const SClientError&) {
            UTransact::ForgetReply(session_, id);  // an answer that comes later is dropped
            throw;
        }
    }
    return error;
}

void CClientConnection::Call(uint16_t type, TFieldData request, TFieldData reply) {
    if (Request(type, request, reply) != 0) ClientFail(exit_ServerError, ErrorTextOf(reply));
}

// No id is kept, so nobody waits for or learns of an answer; Flush sends what the socket takes
// now, and Wait sends any rest.
void CClientConnection::Post(uint16_t type, TFieldData request) {
    UTransact::SendTransaction(session_, type, request);
    socket_.Flush();
}

void CClientConnection::Sync() {
    CFieldList none, reply;
    // The error code is ignored on purpose: even a refusal proves that the server has reached this
    // request.
    Request(tran_GetUserList, none, reply);
}

bool CClientConnection::Wait(int timeoutMs, int otherFd, short otherEvents) {
    // Complete transactions may already lie in the socket's buffer from an earlier read, and
    // poll() cannot report those.
    Dispatch();
    pollfd p[2] = {{socket_.Fd(), socket_.PollEvents(), 0}, {otherFd, otherEvents, 0}};
    int n = poll(p, otherFd >= 0 ? 2 : 1, timeoutMs);
    // A signal makes poll() return -1 early, so the check stands right behind it. With n at -1
    // neither test below passes.
    CInterrupt::Check();
    if (n > 0 && p[0].revents != 0) {
        socket_.Flush();
        bool open = socket_.ReadSome();
        // Dispatching before Lost hands over the transactions that arrived together with the
        // close.
        Dispatch();
        if (!open) Lost();
    }
    // A hang-up or error on the other descriptor counts as ready too, so the caller goes to read
    // it and finds the end there.
    return otherFd >= 0 && n > 0 && (p[1].revents & (otherEvents | POLLHUP | POLLERR));
}

void CClientConnection::Dispatch() {
    UTransact::Poll(session_);
    CFieldList fields;
    while (TTransactRequest r = UTransact::GetNextRequest(session_, 0, true)) {
        uint16_t type = UTransact::GetRequestType(r);
        // Type and fields are taken out before DisposeRequest, after which `r` must not be used.
        // The list is reused for the next transaction, so a notice procedure that wants to keep
        // the fields must copy them.
        UTransact::GetRequestFields(r, fields);
        UTransact::DisposeRequest(r);
        if (type == tran_ShowAgreement) {
            agreementShown_ = true;
            if (UFieldData::GetInteger(fields, field_NoAgreement) == 0)
                agreement_ = UFieldData::GetText(fields, field_Data, 65535);
        } else if (type == tran_UserAccess) {
            // Taken whenever it arrives, so Access() follows changes the server makes during the
            // session. The size bounds the copy to the array.
            UFieldData::GetField(fields, field_UserAccess, access_.bytes, sizeof access_.bytes);
        }
        // The agreement and access transactions are passed on as well, after their values have
        // been stored.
        if (notice_) notice_(type, fields);
    }
}

// Does not return. Both cases arrive here as a closed socket, so the session is asked which of the
// two it was.
void CClientConnection::Lost() {
    if (UTransact::IsBroken(session_))
        ClientFail(exit_NoConnection, "the server sent more than the client takes at once");
    ClientFail(exit_NoConnection, "the server closed the connection");
}
