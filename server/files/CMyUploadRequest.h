// The upload request (tran_UploadFile, 203): a file into an existing folder.
//
// The client names the destination folder (field_FilePath, aliases followed),
// the file (field_FileName, made safe for the host) and its size
// (field_TransferSize). The server answers with a reference number
// (field_RefNum); the bytes then come on the transfer connection and go into
// a partial file, the name with ".cpf" appended, which takes its final name
// when the upload is complete (CMyUploads.h). A name of 252 bytes or more is
// cut so that it and ".cpf" fit in 255 bytes; the final name is the cut one.
// With field_TransferOptions 1 an existing partial file is resumed: writing
// continues at its end, and the reply also carries the resume record
// (field_ResumeData) that says how much the server holds.
//
// Without access_UploadAnywhere the destination's name (lower case) must hold
// "upload" or "drop box". The drive must have the size + 512000 bytes free;
// for a resumed upload, what is still to come (the size less what the partial
// file holds) + 512000 bytes.
//
// The server writes only into regular files it opens without following a
// link: the partial file of a resumed upload is the item of that name itself
// (never an alias's target), and a link or anything else that is no regular
// file there is refused with the request's error text below.
//
// Refusals (besides access_UploadFile, checked by the dispatch table):
//   "Cannot upload shortcuts."
//   "Cannot accept upload of the file “%#s” because the specified folder
//    could not be found."
//   "Cannot accept upload of the file “%#s” because you are only allowed to
//    upload to the “Uploads” folder."
//   "Cannot resume upload of the file “%#s” because it does not exist."
//   "Cannot resume upload of the file “%#s” because it is already fully
//    transfered."
//   "Cannot resume upload of the file “%#s” because it is already in use."
//   "Cannot accept upload because there is already a file named “%#s”. Try
//    choosing a different name."
//   "Cannot accept upload of the file “%#s” because there is not enough free
//    disk space." (also logged: "Not enough free disk space for upload")
//   "Cannot accept upload of “%#s”:" with the cause, for any other failure
//   (a partial file this request made is removed again).
#pragma once

#include <string>
#include <string_view>

#include "framework/UFieldData.h"
#include "framework/UTransact.h"

class CMyServerContext;
struct SClient;

namespace CMyUploadRequest {

constexpr uint64_t kFreeSpaceReserve = 512000;

void HandleUploadFile(CMyServerContext& app, SClient& client, TTransactRequest request,
                      TFieldData fields);

// The partial file's name for an upload name (see above), and the final name
// the upload will take.
std::string PartialName(std::string_view name);
// True for the names of shortcuts: ending with ".lnk" (any case), also
// before a final ".cpf" (any case).
bool IsShortcutName(std::string_view name);

}  // namespace CMyUploadRequest
