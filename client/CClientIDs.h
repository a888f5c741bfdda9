// Transaction types and field ids of the file, transfer and news requests as
// the client sends them (the rest are in server/core/TransactionIDs.h). Kept
// in a namespace of their own, so that a file may include the server's
// tables beside them.
#pragma once

#include <cstdint>

namespace CClientIDs {

enum : uint16_t {
    tran_GetFileList = 200,
    tran_DownloadFile = 202,
    tran_UploadFile = 203,
    tran_DeleteFile = 204,
    tran_NewFolder = 205,
    tran_GetFileInfo = 206,
    tran_SetFileInfo = 207,
    tran_MoveFile = 208,
    tran_MakeFileAlias = 209,
    tran_DownloadFolder = 210,
    tran_DownloadQueueUpdate = 211,
    tran_GetNewsCategories = 370,
    tran_GetNewsArticleList = 371,
    tran_DeleteNewsItem = 380,
    tran_NewNewsBundle = 381,
    tran_NewNewsCategory = 382,
    tran_GetNewsArticle = 400,
    tran_PostNewsArticle = 410,
    tran_DeleteNewsArticle = 411,
};

enum : uint16_t {
    field_RefNum = 107,  // 4 bytes
    field_TransferSize = 108,
    field_QueuePosition = 116,
    field_FileListEntry = 200,
    field_FileName = 201,
    field_FilePath = 202,
    field_ResumeData = 203,
    field_TransferOptions = 204,
    field_FileKindText = 205,
    field_FileCreatorText = 206,
    field_FileSize = 207,
    field_FileCreated = 208,
    field_FileModified = 209,
    field_FileNewName = 211,
    field_FileNewPath = 212,
    field_FileType = 213,
    field_FolderItemCount = 220,
    field_NewsArticleList = 321,
    field_NewsCategoryName = 322,
    field_NewsItem = 323,
    field_NewsPath = 325,
    field_NewsArticleID = 326,
    field_NewsDataFlavor = 327,
    field_NewsArticleTitle = 328,
    field_NewsArticlePoster = 329,
    field_NewsArticleDate = 330,
    field_NewsPrevArticleID = 331,
    field_NewsNextArticleID = 332,
    field_NewsArticleData = 333,
    field_NewsArticleFlags = 334,
    field_NewsParentArticleID = 335,
    field_NewsFirstChildArticleID = 336,
    field_NewsDeleteReplies = 337,
};

constexpr uint32_t transferOpt_Resume = 1;

}  // namespace CClientIDs
