#include "server/files/CMyTransferConnections.h"

#include <cstring>

#include "framework/UBytes.h"
#include "server/core/CMyApplication.h"
#include "server/files/CMyTransferPass.h"
#include "server/files/CMyTransfers.h"

namespace {

constexpr uint16_t kKindFolder = 1;
constexpr uint16_t kKindBanner = 2;

void AcceptNew(CMyApplication& app, CMyTransfers& transfers, TTransport listener, uint32_t now) {
    for (;;) {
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
    if (std::memcmp(handshake, "CVXF", 4) != 0) return nullptr;
    TRefNum ref = CMyReferenceNumbers::FromBytes(std::span(handshake + 4, 4));
    STransfer* record = transfers.Find(ref);
    if (!record || record->connection || record->clientLeft || record->clientAddress != address)
        return nullptr;
    if (!CMyReferenceNumbers::IsDownload(ref))
        return record->kind == ETransferKind::upload ? record : nullptr;
    uint16_t kind = UBytes::GetU16(handshake + 12);
    ETransferKind wanted = kind == kKindBanner   ? ETransferKind::bannerDownload
                           : kind == kKindFolder ? ETransferKind::folderDownload
                                                 : ETransferKind::fileDownload;
    return record->kind == wanted ? record : nullptr;
}

// True when the pending connection is done with (matched, refused or timed out).
bool ServePending(CMyApplication& app, CMyTransfers& transfers, SPendingConnection& pending,
                  uint32_t now) {
    TTransport t = pending.connection.get();
    if (UTransport::GetReceiveSize(t) < CMyTransferConnections::kHandshakeSize) {
        return !UTransport::IsConnected(t) ||
               now - pending.accepted > transfers.Timeouts().handshake;
    }
    uint8_t handshake[CMyTransferConnections::kHandshakeSize];
    UTransport::Receive(t, handshake, sizeof handshake);
    STransfer* record = Match(transfers, handshake, pending.address);
    if (!record) {
        app.LogAddress(t, "Transfer connection establish failed!");
        return true;
    }
    if (record->kind == ETransferKind::upload)
        static_cast<SUpload&>(*record).size = UBytes::GetU32(handshake + 8);
    record->connection = std::move(pending.connection);
    app.LogAddress(t, record->kind == ETransferKind::upload ? "Upload connection established"
                                                            : "Download connection established");
    return true;
}

}  // namespace

namespace CMyTransferConnections {

void AcceptTransferConnections(CMyApplication& app, CMyTransfers& transfers, TTransport listener,
                               uint32_t now) {
    if (listener) AcceptNew(app, transfers, listener, now);
    CMyTransferPass::ServeEach(transfers.pendingConnections,
                               [&](std::unique_ptr<SPendingConnection>& pending) {
                                   if (!ServePending(app, transfers, *pending, now)) return;
                                   transfers.ForgetPending(*pending);
                                   pending.reset();
                               });
}

}  // namespace CMyTransferConnections
