// The requests that change the file area: tran_DeleteFile (204),
// tran_NewFolder (205), tran_MoveFile (208) and tran_MakeFileAlias (209).
// Renaming is part of Set Info (CMyFileInfo.h).
//
// Every request names its item by field_FilePath (the folder that holds it)
// and field_FileName; Move and Make Alias name the destination folder by
// field_FileNewPath (a field shorter than 6 bytes: the files root). Delete,
// Move and Make Alias refuse an absent or empty name as a missing item, so
// the files root can never be deleted, moved or aliased (CMyFileRequest.h).
// New Folder without a name creates the last path item. The privileges of
// New Folder and Make Alias are checked in their dispatch rows, before the
// handler runs.
//
//   request      privilege                                        log line
//   Delete       access_DeleteFolder for a folder or folder       Delete “name”
//                alias, access_DeleteFile otherwise
//   New Folder   access_CreateFolder                              Create folder “name”
//   Move         access_MoveFolder / access_MoveFile, as Delete   Move “name”
//   Make Alias   access_MakeAlias                                 Alias “name”
//
// Delete moves the item into the trash (UFileTrash.h); an alias goes itself,
// never its target. When the trash cannot take the item the request is
// refused with the reason, nothing changes and nothing is logged. Move keeps
// the item's name and never replaces an existing item. Make Alias writes
// "name.lnk" (or "name" when it already ends in ".lnk") into the destination,
// pointing at the item. It replaces only an alias of that name (a link), and
// only when the client could delete that alias (access_DeleteFolder for a
// folder alias, access_DeleteFile otherwise); a file, a folder, or an alias
// the client may not delete there gives the "already a file/folder" text. A
// success is answered with an empty reply and then logged; every failure is
// answered with an error reply and changes nothing.
//
// Drop boxes: without access_ViewDropBoxes, an item that lies in a drop box
// (its real place, or where it leads, CMyDropBoxRule.h) can neither be moved
// ("Cannot move “name” because it is in a drop box.") nor aliased ("Cannot
// make alias of “name” because it is in a drop box."). Moving or aliasing
// into a drop box, and Delete and New Folder, do not look at drop boxes.
#pragma once

#include "framework/UFieldData.h"
#include "framework/UTransact.h"

class CMyServerContext;
struct SClient;

namespace CMyFileOps {

void HandleDeleteFile(CMyServerContext& app, SClient& client, TTransactRequest request,
                      TFieldData fields);
void HandleNewFolder(CMyServerContext& app, SClient& client, TTransactRequest request,
                     TFieldData fields);
void HandleMoveFile(CMyServerContext& app, SClient& client, TTransactRequest request,
                    TFieldData fields);
void HandleMakeFileAlias(CMyServerContext& app, SClient& client, TTransactRequest request,
                         TFieldData fields);

}  // namespace CMyFileOps
