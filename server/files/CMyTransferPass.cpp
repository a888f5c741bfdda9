#include "server/files/CMyTransferPass.h"

#include "framework/UDateTime.h"
#include "server/files/CMyDownloadQueue.h"
#include "server/files/CMyFileDownloads.h"
#include "server/files/CMyFolderDownloads.h"
#include "server/files/CMyTransferConnections.h"
#include "server/files/CMyTransfers.h"
#include "server/files/CMyUploads.h"

namespace CMyTransferPass {

void Serve(CMyApplication& app, CMyTransfers& transfers, TTransport listener) {
    uint32_t now = UDateTime::GetSeconds();
    CMyTransferConnections::AcceptTransferConnections(app, transfers, listener, now);
    CMyFileDownloads::ServeBannerDownloads(app, transfers, now);
    CMyFileDownloads::ServeFileDownloads(app, transfers, now);
    CMyFolderDownloads::ServeFolderDownloads(app, transfers, now);
    CMyUploads::ServeUploads(app, transfers, now);
    CMyDownloadQueue::ServeWaitingDownloads(app, transfers, now);
}

}  // namespace CMyTransferPass
