#include "server/files/CMyTransferConnections.h"

#include <cstring>

#include "framework/UBytes.h"
#include "protocol/Handshakes.h"
#include "server/core/CMyLogThrottle.h"
#include "server/core/CMyServerContext.h"
#include "server/core/SClient.h"
#include "server/files/CMyTransfers.h"

namespace {

// Connections taken in one pass. A peer that reconnects as fast as it is
// closed (a banned flood) would otherwise keep the loop here; the rest wait
// for the next pass, which the transport asks for while more wait.
constexpr int kAcceptsPerPass = 64;

void AcceptNew(CMyServerContext& app, CMyTransfers& transfers, TTransport listener, uint32_t now) {
    for (int n = 0; n < kAcceptsPerPass; ++n) {
        TTransportPtr connection(UTransport::Accept(listener, nullptr, nullptr));
        if (!connection) return;
        uint32_t address = UTransport::GetRemoteAddress(connection.get());
        if (app.IsQuittingPolitely() || app.IsPermanentlyBanned(address)) continue;
        app.PurgeTemporaryBans();
        if (app.IsTemporarilyBanned(address)) continue;
        app.WatchTransport(connection.get());
        transfers.AddPending(std::move(connection), address, now);  // over the bound: closed
    }
}

// The record the handshake names, if it may take this connection.
STransfer* Match(CMyTransfers& transfers, const uint8_t* handshake, uint32_t address) {
    if (std::memcmp(handshake, kTransferMagic, 4) != 0) return nullptr;
    TRefNum ref = CMyReferenceNumbers::FromBytes(std::span(handshake + 4, 4));
    STransfer* record = transfers.Find(ref);
    if (!record || record->connection || record->clientLeft || record->clientAddress != address)
        return nullptr;
    if (!CMyReferenceNumbers::IsDownload(ref))
        return record->kind == ETransferKind::upload ? record : nullptr;
    uint16_t kind = UBytes::GetU16(handshake + 12);
    ETransferKind wanted = kind == transferKind_Banner   ? ETransferKind::bannerDownload
                           : kind == transferKind_Folder ? ETransferKind::folderDownload
                                                         : ETransferKind::fileDownload;
    return record->kind == wanted ? record : nullptr;
}

enum class EPendingOutcome { waiting, matched, refused, gone };

// Reads the handshake once 16 bytes are there and hands the connection to
// its record; says what became of the pending connection.
EPendingOutcome ServePending(CMyServerContext& app, CMyTransfers& transfers,
                             SPendingConnection& pending, uint32_t now) {
    TTransport t = pending.connection.get();
    if (UTransport::GetReceiveSize(t) < kTransferHandshakeBytes) {
        // An encrypted connection that ended before its own handshake was
        // over sent a bad handshake, not merely none.
        if (!UTransport::IsConnected(t) && UTransport::IsEncrypted(t) &&
            !UTransport::IsStreamEstablished(t))
            return EPendingOutcome::refused;
        bool gone =
            !UTransport::IsConnected(t) || now - pending.accepted > transfers.Timeouts().handshake;
        return gone ? EPendingOutcome::gone : EPendingOutcome::waiting;
    }
    uint8_t handshake[kTransferHandshakeBytes];
    UTransport::Receive(t, handshake, sizeof handshake);
    STransfer* record = Match(transfers, handshake, pending.address);
    if (!record || !CMyTransferConnections::MayCarry(app, *record, t))
        return EPendingOutcome::refused;
    if (record->kind == ETransferKind::upload) {
        static_cast<SUpload&>(*record).size = UBytes::GetU32(handshake + 8);
        // The file's bytes are taken in large pieces, each one write.
        UTransport::ReceiveInBulk(t);
    }
    record->connection = std::move(pending.connection);
    app.LogAddress(t, record->kind == ETransferKind::upload ? "Upload connection established"
                                                            : "Download connection established");
    return EPendingOutcome::matched;
}

// The summary of the refusal lines held back, once their window is over.
void WriteHeldBackSummary(CMyServerContext& app, CMyTransfers& transfers, uint32_t now) {
    CMyLogThrottle& throttle = transfers.refusalLog;
    if (!throttle.SummaryDue(now)) return;
    app.LogLine("Transfer connection establish failed! (%lu more not shown)",
                (unsigned long)throttle.TakeSummary());
}

}  // namespace

namespace CMyTransferConnections {

bool MayCarry(CMyServerContext& app, const STransfer& record, TTransport connection) {
    if (UTransport::IsEncrypted(connection)) return true;
    if (app.IsEncryptionRequired()) return false;
    const SClient* client = app.FindClient(record.clientID);
    return client && !UTransport::IsEncrypted(UTransact::GetTransport(client->session));
}

void StrikeRefused(CMyServerContext& app, CMyTransfers& transfers, TTransport t, uint32_t address,
                   bool logged, uint32_t now) {
    if (logged && transfers.refusalLog.Admit(address, now)) {
        WriteHeldBackSummary(app, transfers, now);
        app.LogAddress(t, "Transfer connection establish failed!");
    }
    if (!transfers.strikes.Strike(address, now)) return;
    app.AddTemporaryBan(address);
    app.LogAddress(t, "Autobanned for flooding");
}

void AcceptTransferConnections(CMyServerContext& app, CMyTransfers& transfers, TTransport listener,
                               uint32_t now) {
    if (listener) AcceptNew(app, transfers, listener, now);
    transfers.ServePending([&](std::unique_ptr<SPendingConnection>& pending) {
        EPendingOutcome outcome = ServePending(app, transfers, *pending, now);
        if (outcome == EPendingOutcome::waiting) return;
        if (outcome != EPendingOutcome::matched)
            StrikeRefused(app, transfers, pending->connection.get(), pending->address,
                          outcome == EPendingOutcome::refused, now);
        transfers.ForgetPending(*pending);
        pending.reset();
    });
    WriteHeldBackSummary(app, transfers, now);
}

}  // namespace CMyTransferConnections
