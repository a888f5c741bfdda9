// Reading and changing what a client is told about one item:
// tran_GetFileInfo (206) and tran_SetFileInfo (207). Nothing is logged.
//
// Get Info. Request: field_FilePath, field_FileName (absent: the last path
// item). The item is looked at without following an alias, then through it:
//   file, file alias     field_FileType (the target's code), field_FileKindText
//                        (a file's kind text; for an alias the type code and
//                        " (alias)"), field_FileCreatorText, field_FileSize
//   folder, folder alias kind "Folder" / "Folder Alias", creator "n/a", type "fldr"
//   unattached alias     kind "Unattached Alias", creator "n/a", type "alis"
// then field_FileName (the item's own name, an alias's ".lnk" included) and,
// except for an unattached alias, field_FileCreated and field_FileModified
// (the target's dates for an alias). No comment is kept, so none is sent.
//
// Set Info. Request: field_FilePath, field_FileName (required), optionally
// field_FileComment and field_FileNewName. A comment needs
// access_SetFolderComment or access_SetFileComment (it is not kept on this
// host); a new name that differs from the current one needs
// access_RenameFolder or access_RenameFile, access_ViewDropBoxes when the
// item is a drop box, is made safe (UFileSys::SanitizeName) and, unless the
// item is an alias file, must not end in ".lnk" (a client could otherwise
// make a file that the server takes for an alias). An alias keeps its ".lnk":
// a new name without it gets it appended (cut to fit 255 bytes), so that an
// alias never becomes a link the server follows like an operator's. An alias
// file itself is renamed, never its target; an existing item of the new name
// is never replaced. Reply: empty.
#pragma once

#include <cstdint>
#include <string>

#include "framework/UFieldData.h"
#include "framework/UTransact.h"

class CMyServerContext;
struct SClient;

namespace CMyFileInfo {

void HandleGetFileInfo(CMyServerContext& app, SClient& client, TTransactRequest request,
                       TFieldData fields);
void HandleSetFileInfo(CMyServerContext& app, SClient& client, TTransactRequest request,
                       TFieldData fields);

// What clients are told a file is: "Text File" for "TEXT" and so on, else
// the four characters of the code.
std::string KindText(uint32_t type);
std::string CreatorText(uint32_t creator);

}  // namespace CMyFileInfo
