// The client pass: admission of new connections, handshakes, the request
// loop with its idle notices and flood guards, dispatch, and the removal of
// clients whose connection has closed. Also the services every handler uses
// to reach other clients and to write log lines.
#include <algorithm>
#include <cstring>
#include <utility>

#include "framework/CFieldList.h"
#include "framework/UDateTime.h"
#include "framework/UError.h"
#include "framework/UText.h"
#include "protocol/Handshakes.h"
#include "protocol/TransactionIDs.h"
#include "server/admin/CMyErrorLog.h"
#include "server/admin/CMyLogFiles.h"
#include "server/admin/CMyLogWindow.h"
#include "server/admin/CMyOperatorView.h"
#include "server/core/CMyApplication.h"
#include "server/core/CMyClientTable.h"
#include "server/core/CMyConnectionGuards.h"
#include "server/core/CMyDispatch.h"
#include "server/core/CMyListeners.h"
#include "server/core/CMyLogThrottle.h"
#include "server/core/CMyReplies.h"
#include "server/core/ProcessPass.h"
#include "server/core/SClient.h"
#include "server/files/CMyTransfers.h"
#include "server/files/CMyWebTransfers.h"
#include "server/users/CMyAgreement.h"
#include "server/users/CMyClientInfo.h"
#include "server/users/CMyLogin.h"
#include "server/users/CMyTempBanList.h"
#include "store/CMyBanList.h"

namespace {

constexpr const char* kRequestFailedText = "The server could not complete the request:";

// Disposes the request when the handler is done with it, also when it raised
// (it has been answered then, AnswerFailedRequest): a request is never taken
// again. A request the handler left held (answered off the loop) is disposed
// once answered.
class CRequestGuard {
public:
    CRequestGuard(const SClient& client, TTransactRequest request)
        : client_(client), request_(request) {}
    ~CRequestGuard() {
        if (client_.heldTicket == 0) UTransact::DisposeRequest(request_);
    }
    CRequestGuard(const CRequestGuard&) = delete;
    CRequestGuard& operator=(const CRequestGuard&) = delete;

private:
    const SClient& client_;
    TTransactRequest request_;
};

}  // namespace

// Every client is visited in list order. One that no event has named since
// it was last served can only have become idle: its state cannot change
// without an event (bytes, a close, a drained queue), so the pass checks its
// idle deadline and goes on. After a pass that held requests back for the
// output to drain, the walk starts at the first client held back, so that
// under lasting overload every sender gets its turn.
void CMyApplication::ProcessClients() {
    uint32_t now = UDateTime::GetSeconds();
    if (badHandshakeLog_->SummaryDue(now))
        LogLine("Bad handshakes: %lu more not shown",
                (unsigned long)badHandshakeLog_->TakeSummary());
    AcceptConnections(now);
    uint32_t first = TakeHeldBackSlot();
    uint32_t count = clients_->SlotCount();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t slot = first + i < count ? first + i : first + i - count;
        CMyClientTable::SPassSlot& s = clients_->Slot(slot);
        if (!s.present) continue;
        if (s.work) {
            ServeClient(slot, now);
        } else if (now > s.awayAt) {
            s.awayAt = CMyClientTable::kNever;
            MarkAway(*s.client);
        }
    }
    clients_->CompactSlots();
    if (quitting_ && clients_->Empty()) Quit();
}

void CMyApplication::ServeClient(uint32_t slot, uint32_t now) {
    SClient& client = *clients_->Slot(slot).client;
    if (!UTransact::IsConnected(client.session)) {
        // An encrypted connection that ended before its own handshake was
        // over never shook hands at all: a bad handshake, not a departure.
        TTransport transport = UTransact::GetTransport(client.session);
        if (UTransport::IsEncrypted(transport) && !UTransport::IsStreamEstablished(transport)) {
            LogBadHandshake(client, "Killed unknown protocol! (encrypted handshake failed)", now);
            KillClient(client);
            return;
        }
        // A browser's page requests were answered by the web side: no
        // session began, nothing to log, and the connection leaves the run
        // of its address.
        if (UTransport::IsAnsweredByStream(transport))
            CMyConnectionGuards::ForgiveConnection(connectionRun_, client.address);
        else
            LogClient(client, "Connection closed");
        RemoveClient(client);
        return;
    }
    bool handshakeDone = UTransact::IsHandshakeDone(client.session);
    bool held = false;
    if (UTransact::IsClosing(client.session)) {
        // A graceful close is draining; the client goes once it is closed.
    } else if (!handshakeDone) {
        HandshakeStep(client, now);
        if (!clients_->Slot(slot).present) return;
    } else {
        held = !RequestLoop(client, now);
        if (held && !heldBackFrom_) heldBackFrom_ = client.session;
    }
    // Served without raising: nothing more to do until the next event, except
    // for a handshake accepted just now, whose requests the next pass takes,
    // and for requests held back while the output drains (msg_OutputEased
    // brings the pass back to them).
    CMyClientTable::SPassSlot& s = clients_->Slot(slot);
    s.work = (!handshakeDone && UTransact::IsHandshakeDone(client.session)) || held;
    bool idleRuleApplies = UTransact::IsConnected(client.session) &&
                           UTransact::IsHandshakeDone(client.session) &&
                           !UTransact::IsClosing(client.session) && !client.away;
    s.awayAt = idleRuleApplies ? client.lastActivity + kIdleSeconds : CMyClientTable::kNever;
}

// The idle rule: away, and a notice with flag 1 to everybody.
void CMyApplication::MarkAway(SClient& client) {
    client.away = true;
    CMyLogin::SendUserChanged(*this, client, false);
}

// Where the next pass begins: at the first client held back by the last one.
uint32_t CMyApplication::TakeHeldBackSlot() {
    const void* session = std::exchange(heldBackFrom_, nullptr);
    uint32_t slot = session ? clients_->SlotOf(session) : 0;
    return slot < clients_->SlotCount() ? slot : 0;
}

// --------------------------------------------------------------- admission

// From every main-port listener (none when the listener step failed).
// Connections taken from each main-port listener in one pass. A burst of
// new connections (a thousand arriving at once) is taken a few dozen at a
// time, so the clients already connected are served in between; the
// transport asks for the next pass while more wait.
constexpr int kAcceptsPerPass = 32;

void CMyApplication::AcceptConnections(uint32_t now) {
    for (TTransactSession listener : listeners_->MainListeners()) {
        for (int n = 0; n < kAcceptsPerPass; ++n) {
            SInetAddress peer;
            uint32_t size = sizeof peer;
            TTransactSession session = UTransact::Accept(listener, &peer, &size);
            if (!session) break;
            AcceptOne(session, now);
        }
    }
}

void CMyApplication::AcceptOne(TTransactSession session, uint32_t now) {
    uint32_t address = UTransport::GetRemoteAddress(UTransact::GetTransport(session));
    bool refused = quitting_ || IsPermanentlyBanned(address);
    if (!refused) {
        PurgeTemporaryBans();
        refused =
            IsTemporarilyBanned(address) || clients_->CountAt(address) >= kMaxClientsPerAddress;
    }
    if (!refused && !IsTrusted(address) &&
        CMyConnectionGuards::IsConnectionFlood(connectionRun_, address, now)) {
        AddTemporaryBan(address);
        ++counters_.autobans;
        LogAddress(UTransact::GetTransport(session), "Autobanned for flooding");
        refused = true;
    }
    if (refused) {
        // Refused connections get nothing: no answer, no log line, no sound.
        UTransact::Dispose(session);
        return;
    }
    UTransact::SetNotify(session, MessageProc, this);
    SClient& client = clients_->Add(session, address);
    client.lastActivity = now;
    client.messageWindowStart = now;
    ++counters_.currentConnections;
    ++counters_.connectionCounter;
    PlaySound(128);
    RefreshStatistics();
    errorCount_ = 0;
    resetCount_ = 0;
}

// --------------------------------------------------------------- handshake

// A handshake that is refused is logged through the throttle of bad
// handshakes (by address), so that a peer with many connections cannot fill
// the log.
void CMyApplication::HandshakeStep(SClient& client, uint32_t now) {
    if (UTransport::IsHandedHttpRequest(UTransact::GetTransport(client.session))) {
        HandOverWebTransfer(client, now);
        return;
    }
    uint8_t code[4];
    uint16_t subVersion = 0;
    int result = UTransact::ReceiveHandshake(client.session, code, &subVersion);
    if (result == UTransact::handshake_NotYet) return;
    if (result != UTransact::handshake_Read) {
        LogBadHandshake(client, "Killed unknown protocol!", now);
        KillClient(client);
        return;
    }
    bool plain = !UTransport::IsEncrypted(UTransact::GetTransport(client.session));
    if (plain && IsEncryptionRequired()) {
        UTransact::RejectHandshake(client.session, 1);
        UTransact::CloseGracefully(client.session);
        LogBadHandshake(client, "Plain connection refused: encryption is required", now);
        PlaySound(130);
        return;
    }
    if (std::memcmp(code, kMainSubProtocol, 4) == 0 && subVersion == kMainSubVersion) {
        UTransact::AcceptHandshake(client.session);
        LogClient(client, plain ? "Connection established" : "Connection established (encrypted)");
        return;
    }
    UTransact::RejectHandshake(client.session, 1);
    UTransact::CloseGracefully(client.session);
    // The code is the peer's: all four bytes, NULs too, go to the log line,
    // which shows control bytes as '?'.
    TPString<4> shownCode;
    shownCode.Assign(code, sizeof code);
    char line[64];
    uint32_t n = UText::Format(line, sizeof line, "Incompatible version (%#s%hu)", shownCode.P(),
                               unsigned(subVersion));
    LogBadHandshake(client, std::string_view(line, n), now);
    PlaySound(130);
}

// A browser's download came to the main port: its connection leaves the
// client list (no session began there) for the transfers.
void CMyApplication::HandOverWebTransfer(SClient& client, uint32_t now) {
    uint32_t address = client.address;
    CMyConnectionGuards::ForgiveConnection(connectionRun_, address);  // a transfer, not a session
    TTransportPtr connection(UTransact::ReleaseTransport(client.session));
    RemoveClient(client);
    WatchTransport(connection.get());
    CMyWebTransfers::Take(*this, *transfers_, std::move(connection), address, now);
    RequestPass();
}

void CMyApplication::LogBadHandshake(const SClient& client, std::string_view text, uint32_t now) {
    if (!badHandshakeLog_->Admit(client.address, now)) return;
    if (badHandshakeLog_->SummaryDue(now))
        LogLine("Bad handshakes: %lu more not shown",
                (unsigned long)badHandshakeLog_->TakeSummary());
    AppendLogLine(CMyClientInfo::ShownName(client).Str(), text);
}

// --------------------------------------------------------------- requests

// A client with a held request is not read: its later requests wait, in
// order, until the held one is answered (CMyPasswordWork.h). False when
// requests were left for the output to drain first: while too much waits on
// the connections, no new request is taken. A client whose own answers wait
// beyond their mark is not read either, and nobody else is held back for
// it: its requests wait in TCP until its connection says it has taken them
// (msg_ReadyForSend names the client to the next pass).
bool CMyApplication::RequestLoop(SClient& client, uint32_t now) {
    while (UTransact::IsConnected(client.session) && client.heldTicket == 0) {
        if (UTransport::IsOverloaded()) return false;
        if (AnswersBacklogged(client)) return true;
        TTransactRequest request = UTransact::GetNextRequest(client.session, 0, true);
        if (!request) {
            if (now - client.lastActivity > kIdleSeconds && !client.away) MarkAway(client);
            return true;
        }
        CRequestGuard guard(client, request);
        if (!CMyConnectionGuards::TakeRequest(client, now)) {
            Autoban(client, "Autobanned for flooding");
            return true;
        }
        if (client.away) {
            client.away = false;
            CMyLogin::SendUserChanged(*this, client, false);
        }
        client.lastActivity = now;
        UTransact::GetRequestFields(request, passFields_);
        try {
            Dispatch(client, request);
        } catch (const SError& error) {
            // A request held to be answered off the loop gets that answer.
            if (client.heldTicket == 0)
                AnswerFailedRequest(client, request, error);
            else
                NoteRequestError(client, error);
        }
    }
    return true;
}

// The session is paused when the client's answers pass their mark and read
// again once they have drained (only this rule pauses it while no request
// is held).
bool CMyApplication::AnswersBacklogged(SClient& client) {
    bool backlogged = UTransport::IsAnswerBacklogged(UTransact::GetTransport(client.session));
    if (backlogged != client.answersBacklogged) {
        client.answersBacklogged = backlogged;
        UTransact::PauseReading(client.session, backlogged);
    }
    return backlogged;
}

// The dispatch table's log-in gate decides: requests of clients not logged
// in are dropped unless their entry is marked to run before log-in.
void CMyApplication::Dispatch(SClient& client, TTransactRequest request) {
    const STransactionEntry* entry = FindTransactionEntry(UTransact::GetRequestType(request));
    switch (GateTransaction(entry, client.loggedIn)) {
        case EMyDispatch::run:
            RunTransactionEntry(*entry, *this, client, request, passFields_);
            return;
        case EMyDispatch::unknown:
            AnswerUnknownTransaction(client, request);
            return;
        case EMyDispatch::drop:
            return;
    }
}

void CMyApplication::AnswerFailedRequest(SClient& client, TTransactRequest request,
                                         const SError& error) {
    try {
        if (!UTransact::IsAnswered(request))
            ReplyErrorWithCause(request, error, kRequestFailedText);
    } catch (const SError& replyError) {
        NoteRequestError(client, replyError);
    }
    NoteRequestError(client, error);
}

// Only a line the throttle admits tries the file, so a log that cannot be
// written (the disk is full, no descriptor is left) costs a log-window line
// at the same bounded rate.
void CMyApplication::NoteRequestError(const SClient& client, const SError& error) {
    ++counters_.requestErrors;
    try {
        if (errorLog_->AppendForPeer(client.userID, error)) PlaySound(130);
    } catch (const SError& logError) {
        LogErrorLogFailure(CMyClientInfo::ShownName(client).Str(), logError);
    }
}

void CMyApplication::LogErrorLogFailure(std::string_view name, const SError& error) {
    PStr255 text(UError::GetText(error));
    PStr255 id(UError::GetIdText(error));
    char line[256];
    uint32_t n = UText::Format(line, sizeof line, "The error log could not be written: %#s (%#s)",
                               text.P(), id.P());
    AppendLogLine(name, std::string_view(line, n));
}

void CMyApplication::AnswerUnknownTransaction(SClient& client, TTransactRequest request) {
    CFieldList fields;
    UFieldData::AddText(fields, field_ErrorText, "Unknown transaction type!");
    UTransact::SetReplyError(request, 1);
    UTransact::SendReply(request, fields);
    LogClient(client, "Received unknown transaction type!");
}

// ----------------------------------------------------------------- removal

// A client whose handshake was not the transaction protocol: it leaves
// without a notice to anybody.
void CMyApplication::KillClient(SClient& client) {
    clients_->Discard(client);
    --counters_.currentConnections;
    PlaySound(130);
    RefreshStatistics();
}

// The table tells its removal listeners (the chat rooms) before the other
// clients hear that the client left.
void CMyApplication::RemoveClient(SClient& client) {
    uint16_t userID = client.userID;
    --counters_.currentConnections;
    clients_->Remove(client);
    CFieldList fields;
    UFieldData::AddInteger(fields, field_UserID, userID);
    SendToAll(tran_UserLeft, fields);
    PlaySound(129);
    RefreshStatistics();
}

// ---------------------------------------------------- services for handlers

void CMyApplication::ResumeClient(SClient& client) {
    clients_->MarkWork(client.session);
    RequestPass();
}

SClient* CMyApplication::FindClient(uint16_t userID) {
    return clients_->Find(userID);
}

SClient* CMyApplication::FindClientNamedBy(uint32_t fieldValue) {
    return clients_->FindNamedBy(fieldValue);
}

std::vector<SMyTransferLine> CMyApplication::DownloadLines(uint16_t userID) const {
    return transfers_->DownloadLines(userID);
}

std::vector<SMyTransferLine> CMyApplication::UploadLines(uint16_t userID) const {
    return transfers_->UploadLines(userID);
}

const std::string& CMyApplication::BannerImage() const {
    return agreement_->BannerImage();
}

std::string_view CMyApplication::BannerMediaType() const {
    return CMyAgreement::MediaType(agreement_->BannerKind());
}

void CMyApplication::RequestPass() {
    ::RequestPass();
}

// The notice is held once, every client's queue referring to it.
void CMyApplication::SendToAll(uint16_t type, TFieldData fields) {
    const UTransact::CSharedTransaction notice(type, fields);
    clients_->ForEach([&](const SClient& client) {
        if (client.loggedIn && UTransact::IsHandshakeDone(client.session))
            UTransact::SendTransaction(client.session, notice);
    });
}

// A trusted address is disconnected all the same (the flood stops), but
// stays free to come back at once.
void CMyApplication::Autoban(SClient& client, const char* text) {
    UTransact::Disconnect(client.session);
    if (IsTrusted(client.address)) {
        std::string_view reason(text);  // "Autobanned for flooding": its cause
        if (reason.starts_with("Autobanned ")) reason.remove_prefix(11);
        LogClient(client, "Disconnected %.*s (trusted address: not banned)", int(reason.size()),
                  reason.data());
        return;
    }
    AddTemporaryBan(client.address);
    ++counters_.autobans;
    LogClient(client, "%s", text);
}

bool CMyApplication::IsTrusted(uint32_t address) const {
    return std::binary_search(trusted_.begin(), trusted_.end(), address);
}

void CMyApplication::AddTemporaryBan(uint32_t address) {
    tempBans_->Add(address, UDateTime::GetSeconds());
}

bool CMyApplication::LiftTemporaryBan(uint32_t address) {
    if (connectionRun_.hasAddress && connectionRun_.address == address) connectionRun_ = {};
    return tempBans_->Lift(address);
}

void CMyApplication::PurgeTemporaryBans() {
    tempBans_->Purge(UDateTime::GetSeconds());
}

bool CMyApplication::IsTemporarilyBanned(uint32_t address) const {
    return tempBans_->Contains(address);
}

bool CMyApplication::IsPermanentlyBanned(uint32_t address) const {
    return permBans_->IsPermanentlyBanned(address);
}

void CMyApplication::AddPermanentBan(uint32_t address, std::string_view reason) {
    permBans_->AddPermanentBan(address, reason);
}

// ------------------------------------------------------------- log lines

void CMyApplication::LogV(std::string_view name, const char* format, va_list args) {
    char message[256];
    uint32_t n = UText::FormatV(message, 255, format, args);
    AppendLogLine(name, std::string_view(message, n));
}

void CMyApplication::LogClient(const SClient& client, const char* format, ...) {
    std::string name = CMyClientInfo::ShownName(client).Str();
    va_list args;
    va_start(args, format);
    LogV(name, format, args);
    va_end(args);
}

void CMyApplication::LogAddress(TTransport transport, const char* format, ...) {
    std::string name = CMyClientInfo::AddressText(UTransport::GetRemoteAddress(transport));
    va_list args;
    va_start(args, format);
    LogV(name, format, args);
    va_end(args);
}

void CMyApplication::LogLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV("", format, args);
    va_end(args);
}

template <typename Write>
void CMyApplication::WithLogColumns(const SClient& client, Write write) {
    std::string date = UDateTime::FormatNow();
    std::string address = CMyClientInfo::AddressText(client.address);
    SMyLogClient columns{date, address, client.login.View(), client.nickname.View()};
    write(columns);
}

void CMyApplication::LogDownload(const SClient& client, std::string_view name) {
    WithLogColumns(client, [&](const SMyLogClient& c) { logFiles_->LogDownload(c, name); });
}

void CMyApplication::LogUpload(const SClient& client, std::string_view name) {
    WithLogColumns(client, [&](const SMyLogClient& c) { logFiles_->LogUpload(c, name); });
}

void CMyApplication::LogConnect(const SClient& client) {
    WithLogColumns(client, [&](const SMyLogClient& c) { logFiles_->LogConnect(c); });
}

void CMyApplication::LogAccountChange(const SClient& client, std::string_view action,
                                      std::string_view affectedLogin) {
    WithLogColumns(client, [&](const SMyLogClient& c) {
        logFiles_->LogAccountChange(c, action, affectedLogin);
    });
}

void CMyApplication::AppendLogLine(std::string_view name, std::string_view message) {
    std::string_view line = log_->AppendLine(name, message);
    view_->ShowLogLine(line, line.size() == log_->Text().size());
}
