// Transaction types and field ids of the transfer requests as the client
// sends them, with the server's tables of the file and news requests (the
// rest are in server/core/TransactionIDs.h). The transfer names stay in a
// namespace of their own, so that a file may include the server's transfer
// table beside them once it is there.
#pragma once

#include <cstdint>

#include "server/core/TransactionIDs.h"
#include "server/files/FileTransactionIDs.h"
#include "server/news/CMyNewsIDs.h"

namespace CClientIDs {

enum : uint16_t {
    tran_DownloadFile = 202,
    tran_UploadFile = 203,
    tran_DownloadFolder = 210,
    tran_DownloadQueueUpdate = 211,  // server to client: where a held-back download stands
};

enum : uint16_t {
    field_RefNum = 107,  // 4 bytes
    field_TransferSize = 108,
    field_QueuePosition = 116,
    field_ResumeData = 203,
    field_TransferOptions = 204,
    field_FolderItemCount = 220,
};

constexpr uint32_t transferOpt_Resume = 1;

}  // namespace CClientIDs
