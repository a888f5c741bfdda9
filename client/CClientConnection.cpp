#include "client/CClientConnection.h"

#include <poll.h>

#include <chrono>

#include "client/CClientError.h"
#include "client/CClientText.h"
#include "framework/CFieldList.h"
#include "protocol/Handshakes.h"
#include "protocol/TransactionIDs.h"
#include "protocol/ULoginText.h"

namespace {

using Clock = std::chrono::steady_clock;

int MillisUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

std::string ErrorTextOf(TFieldData reply) {
    std::string text = CClientText::Shown(UFieldData::GetText(reply, field_ErrorText, 65535));
    return text.empty() ? "the server refused the request" : text;
}

// A server closes a connection at once, without a word, when the address it
// comes from is banned: most often for a while, by the flood guards, after
// many connections in a short time. The user learns that, and how the
// server's operator lifts such a ban.
constexpr const char* kClosedAtHandshake =
    "the server closed the connection at the handshake: the address you connect from may be "
    "banned by the server's flood guards for up to 30 minutes (after many connections in a "
    "short time); the server's operator can lift the ban with: corvane-admin ban temp lift "
    "ADDRESS";

}  // namespace

CClientConnection::CClientConnection() : session_(UTransact::NewOnLink(&socket_)) {}

CClientConnection::~CClientConnection() {
    UTransact::Dispose(session_);
}

void CClientConnection::Open(const std::string& host, uint16_t port) {
    host_ = host;
    port_ = port;
    socket_.Connect(host, port, kConnectTimeoutMs);
    UTransact::SendHandshake(session_, kMainSubProtocol, kMainSubVersion);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    for (;;) {
        uint32_t answer = 0;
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
        if (!socket_.ReadSome() && socket_.Buffered() < 8)
            ClientFail(exit_NoConnection, kClosedAtHandshake);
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

uint32_t CClientConnection::Request(uint16_t type, TFieldData request, TFieldData reply) {
    uint32_t id = UTransact::SendRequest(session_, type, request);
    socket_.Flush();
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    uint32_t error = 0;
    while (!UTransact::TakeReply(session_, id, reply, &error)) {
        if (Clock::now() >= deadline) {
            UTransact::ForgetReply(session_, id);
            ClientFail(exit_NoConnection, "the server did not answer in time");
        }
        Wait(MillisUntil(deadline));
    }
    return error;
}

void CClientConnection::Call(uint16_t type, TFieldData request, TFieldData reply) {
    if (Request(type, request, reply) != 0) ClientFail(exit_ServerError, ErrorTextOf(reply));
}

void CClientConnection::Post(uint16_t type, TFieldData request) {
    UTransact::SendTransaction(session_, type, request);
    socket_.Flush();
}

void CClientConnection::Sync() {
    CFieldList none, reply;
    Request(tran_GetUserList, none, reply);
}

bool CClientConnection::Wait(int timeoutMs, int otherFd, short otherEvents) {
    Dispatch();
    pollfd p[2] = {{socket_.Fd(), short(POLLIN | (socket_.WantsWrite() ? POLLOUT : 0)), 0},
                   {otherFd, otherEvents, 0}};
    int n = poll(p, otherFd >= 0 ? 2 : 1, timeoutMs);
    if (n > 0 && (p[0].revents & POLLOUT)) socket_.Flush();
    if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        bool open = socket_.ReadSome();
        Dispatch();
        if (!open) Lost();
    }
    return otherFd >= 0 && n > 0 && (p[1].revents & (otherEvents | POLLHUP | POLLERR));
}

void CClientConnection::Dispatch() {
    UTransact::Poll(session_);
    CFieldList fields;
    while (TTransactRequest r = UTransact::GetNextRequest(session_, 0, true)) {
        uint16_t type = UTransact::GetRequestType(r);
        UTransact::GetRequestFields(r, fields);
        UTransact::DisposeRequest(r);
        if (type == tran_ShowAgreement) {
            agreementShown_ = true;
            if (UFieldData::GetInteger(fields, field_NoAgreement) == 0)
                agreement_ = UFieldData::GetText(fields, field_Data, 65535);
        } else if (type == tran_UserAccess) {
            UFieldData::GetField(fields, field_UserAccess, access_.bytes, sizeof access_.bytes);
        }
        if (notice_) notice_(type, fields);
    }
}

void CClientConnection::Lost() {
    if (UTransact::IsBroken(session_))
        ClientFail(exit_NoConnection, "the server sent more than the client takes at once");
    ClientFail(exit_NoConnection, "the server closed the connection");
}
