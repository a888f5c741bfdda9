#include "server/files/CMyDownloadQueue.h"

#include "framework/CFieldList.h"
#include "framework/UApplication.h"
#include "protocol/TransactionIDs.h"
#include "server/core/CMyApplication.h"
#include "server/files/CMyTransferPass.h"
#include "server/files/CMyTransfers.h"

namespace {

void TellPosition(CMyApplication& app, const STransfer& record, uint32_t position) {
    SClient* client = app.FindClient(record.clientID);
    if (!client || !client->loggedIn) return;
    CFieldList fields;
    UFieldData::AddField(fields, field_RefNum, record.ref.data(), uint32_t(record.ref.size()));
    UFieldData::AddInteger(fields, field_QueuePosition, position);
    UTransact::SendTransaction(client->session, tran_DownloadQueueUpdate, fields);
}

}  // namespace

namespace CMyDownloadQueue {

void ServeWaitingDownloads(CMyApplication& app, CMyTransfers& transfers, uint32_t now) {
    const SMySettings& settings = app.GetSettings();
    bool promoted = false;
    uint32_t index = 0;  // of the entry among those still waiting
    CMyTransferPass::ServeEach(transfers.waitingDownloads, [&](std::unique_ptr<SQueueEntry>& e) {
        STransfer& record = e->Record();
        TTransport t = record.connection.get();
        if (!t) {
            if (record.clientLeft || now - record.created > transfers.Timeouts().noResponse) {
                if (!record.clientLeft) {
                    app.LogLine("Download aborted (no response)");
                    app.RefreshStatistics();
                }
                transfers.Forget(record);
                e.reset();
                return;
            }
        } else if (!UTransport::IsConnected(t)) {
            app.LogAddress(t, "Download connection closed");
            transfers.Forget(record);
            e.reset();
            return;
        } else {
            uint32_t excess = transfers.Excess(record.clientID, settings.maxDownloads,
                                               settings.maxDownloadsPerClient);
            if (excess == 0) {
                TellPosition(app, record, 0);
                transfers.Promote(*e);
                e.reset();
                promoted = true;
                app.RefreshStatistics();
                return;
            }
            uint32_t position = index + excess;
            if (position != e->position) {
                e->position = position;
                TellPosition(app, record, position);
            }
        }
        ++index;
    });
    // The promoted downloads begin to send in the next pass.
    if (promoted)
        UApplication::PostMessage(msg_ProcessPass, nullptr, 0, 0, nullptr, nullptr, nullptr);
}

}  // namespace CMyDownloadQueue
