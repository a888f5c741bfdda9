// Transaction types and field ids of the file requests, by name (the rest of
// the protocol's names are in server/core/TransactionIDs.h).
#pragma once

#include <cstdint>

// Transaction types.
enum : uint16_t {
    tran_GetFileList = 200,
    tran_DeleteFile = 204,
    tran_NewFolder = 205,
    tran_GetFileInfo = 206,
    tran_SetFileInfo = 207,
    tran_MoveFile = 208,
    tran_MakeFileAlias = 209,
};

// Field ids.
enum : uint16_t {
    field_FileListEntry = 200,    // one listed item (CMyFileList.h)
    field_FileName = 201,         // text, at most 255 bytes
    field_FilePath = 202,         // path field (framework/UFilePath.h), at most 2048 bytes read
    field_FileKindText = 205,     // text
    field_FileCreatorText = 206,  // text
    field_FileSize = 207,         // integer
    field_FileCreated = 208,      // date record, 8 bytes
    field_FileModified = 209,     // date record, 8 bytes
    field_FileComment = 210,      // text, at most 255 bytes
    field_FileNewName = 211,      // text, at most 255 bytes
    field_FileNewPath = 212,      // path field, at most 2048 bytes read
    field_FileType = 213,         // four-character code
};
