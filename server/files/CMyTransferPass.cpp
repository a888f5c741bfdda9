/*
 * Runs the transfer stages under one clock reading and decides when a download without a live
 * connection ends. Connections are matched first, so a record can be served in the pass that
 * connects it, and the timer is set last, after the stages that can end records.
 */
#include "server/files/CMyTransferPass.h"

#include "framework/UDateTime.h"
#include "server/core/CMyServerContext.h"
#include "server/files/CMyDownloadQueue.h"
#include "server/files/CMyFileDownloads.h"
#include "server/files/CMyFolderDownloads.h"
#include "server/files/CMyTransferConnections.h"
#include "server/files/CMyTransfers.h"
#include "server/files/CMyUploads.h"

namespace CMyTransferPass {

void Serve(CMyServerContext& app, CMyTransfers& transfers, TTransport listener) {
    uint32_t now = UDateTime::GetSeconds();
    CMyTransferConnections::AcceptTransferConnections(app, transfers, listener, now);
    CMyFileDownloads::ServeBannerDownloads(app, transfers, now);
    CMyFileDownloads::ServeFileDownloads(app, transfers, now);
    CMyFolderDownloads::ServeFolderDownloads(app, transfers, now);
    CMyUploads::ServeUploads(app, transfers, now);
    transfers.Queue().Serve(app, now);
    transfers.WakeForDeadlines(now);
}

bool EndsWithoutConnection(CMyServerContext& app, CMyTransfers& transfers, STransfer& record,
                           uint32_t now, const char* abortedText) {
    // Tested before the time-out, so a departed client's record goes at once and without a log
    // line; once connected, the record outlives its client.
    if (record.clientLeft && !record.connection) {
        transfers.Forget(record);
        app.RefreshStatistics();
        return true;
    }
    if (!record.connection) {
        // A wait of exactly the time-out still goes on.
        if (now - record.created <= transfers.Timeouts().noResponse) return false;
        transfers.Forget(record);
        app.LogLine("%s", abortedText);
        app.RefreshStatistics();
        return true;
    }
    if (UTransport::IsConnected(record.connection.get())) return false;
    app.LogAddress(record.connection.get(), "Download connection closed");
    transfers.Forget(record);
    app.RefreshStatistics();
    return true;
}

}  // namespace CMyTransferPass
