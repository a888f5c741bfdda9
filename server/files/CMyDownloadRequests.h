// The download requests: a file (tran_DownloadFile, 202), a folder
// (tran_DownloadFolder, 210) and the banner (tran_DownloadBanner, 212).
//
// Each grants a record under a new reference number, which the reply carries
// (field_RefNum) with the size the transfer connection will carry
// (field_TransferSize). A file or folder download that the limits hold back
// waits in the queue (CMyDownloadQueue.h), and the reply also carries its
// place (field_QueuePosition). The bytes then flow on the transfer connection.
//
// tran_DownloadFile: field_FileName in the folder of field_FilePath, an
// existing file, aliases followed; field_TransferOptions 2 sends the plain
// file (size: the file's), otherwise the flattened stream (size: 56 + INFO +
// DATA), from the point field_ResumeData names when it is given.
// tran_DownloadFolder: an existing folder; the size is the sum of the plain
// sizes of its files and field_FolderItemCount the number of items below it.
// An empty folder is answered with size and count 0 only, and nothing is
// granted. tran_DownloadBanner: the banner image the server holds.
//
// A folder's tree is walked off the loop (CMyPasswordWork.h): the request is
// held, and the client's session not read, until the walk's outcome is
// answered; the walk stops as soon as the tree passes what the client may
// still hold (CMyTransfers::FolderTreeLimits), and a client that has gone by
// then is not answered.
//
// Without access_ViewDropBoxes a download is refused when the path field or
// the folder that holds the file names a drop box, and also when a drop box
// lies on the way to where the file really is, every alias and link
// resolved; a folder download when the folder, the path field or the folder's
// real path is or lies in a drop box, and its tree leaves out every drop box
// and every link into one (CMyDropBoxRule.h).
//
// Refusals (besides the privilege, checked by the dispatch table):
//   "Cannot download because there is no file named “%#s”."
//   "Cannot download “%#s” because it is in a drop box."
//   "Cannot download because there is no folder named “%#s”."
//   "Cannot download “%#s” because you are not permitted to access drop boxes."
//   "Cannot download “%#s” because you have too many transfers." and
//   "Cannot download “%#s” because it holds more items than you may download
//   at once." (what a client may hold is bounded, CMyTransfers.h), or
//   "Cannot download “%#s” because the server holds too many folder downloads
//   now. Try again later." when the server-wide bound is what the tree passed
// A tree that cannot be walked is answered "Cannot download “%#s”:" with the
// cause. Failures to prepare the file, and a banner request while no banner
// is held, raise (the dispatcher's generic error handling).
#pragma once

#include "framework/UFieldData.h"
#include "framework/UTransact.h"

class CMyServerContext;
struct SClient;

namespace CMyDownloadRequests {

void HandleDownloadFile(CMyServerContext& app, SClient& client, TTransactRequest request,
                        TFieldData fields);
void HandleDownloadFolder(CMyServerContext& app, SClient& client, TTransactRequest request,
                          TFieldData fields);
void HandleDownloadBanner(CMyServerContext& app, SClient& client, TTransactRequest request,
                          TFieldData fields);

}  // namespace CMyDownloadRequests
