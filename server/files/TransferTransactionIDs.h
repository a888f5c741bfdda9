// Transaction types and field ids of the transfer requests, by name.
#pragma once

#include <cstdint>

#include "server/files/FileTransactionIDs.h"

// Transaction types.
enum : uint16_t {
    tran_DownloadFile = 202,
    tran_UploadFile = 203,
    tran_DownloadFolder = 210,
    tran_DownloadQueueUpdate = 211,  // server to client: where a held-back download stands
    tran_DownloadBanner = 212,
};

// Field ids.
enum : uint16_t {
    field_RefNum = 107,           // 4 bytes (CMyReferenceNumbers.h)
    field_TransferSize = 108,     // integer
    field_QueuePosition = 116,    // integer
    field_ResumeData = 203,       // resume record, at most 512 bytes read
    field_TransferOptions = 204,  // integer: 2 view (download), 1 resume (upload)
    field_FolderItemCount = 220,  // integer
};

constexpr uint32_t transferOpt_Resume = 1;
constexpr uint32_t transferOpt_View = 2;
