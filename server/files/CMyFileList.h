// Listing a folder (tran_GetFileList, 200).
//
// Request: field_FilePath (absent, or shorter than 6 bytes: the files root),
// resolved as an existing folder with aliases followed. Reply: one
// field_FileListEntry per item, in the host's order, nothing for an empty
// folder. Each entry (big-endian):
//
//   entry := type:4 creator:4 size:u32 reserved:u32 (0) script:u16 (0)
//            nameLength:u16 name:u8[nameLength]
//
// with the values of the folder listing (UFileListing.h): an alias shows its
// target's codes, size and item count, an unattached alias "alis"; a folder
// has type "fldr", creator 0 and its item count as size.
//
// The drop-box rule: a client without access_ViewDropBoxes that lists a drop
// box (by the name of the folder the path resolved to; the files root itself
// is never restricted) sees only the incomplete uploads in it (type "CVft"),
// so that an uploader can find the file he may resume.
//
// Refusal: "Cannot get file list because the specified folder could not be
// found." A folder that cannot be enumerated is answered with the host's
// reason under "Cannot get file list:". Nothing is logged.
#pragma once

#include <cstdint>

#include "framework/UFieldData.h"
#include "framework/UFileListing.h"
#include "framework/UTransact.h"

class CMyServerContext;
struct SClient;

namespace CMyFileList {

// A reply carries at most this many entries (the field count is 16 bits).
constexpr uint32_t kMaxEntries = 65535;

void HandleGetFileList(CMyServerContext& app, SClient& client, TTransactRequest request,
                       TFieldData fields);

// Adds one field_FileListEntry per entry of the listing, in order, only the
// incomplete uploads when `onlyIncomplete`; the first kMaxEntries at most.
void AddEntries(TFieldData reply, const TFileListing& listing, bool onlyIncomplete);

}  // namespace CMyFileList
