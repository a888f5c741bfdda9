// The file-system layer: everything the server does to the disk goes through
// the operations of UFileSys on file references (CFileRef, UFileRef.h).
//
// This header is the whole module's contract; the groups live in:
//   UFileRef.h      the reference, roots, item statuses, resolution options
//   UFilePath.h     New and NewFromText from a path field or a text path,
//                   the name rules, SanitizeName
//   UFileIO.h       opening, reading and writing files; atomic whole-file writes
//   UFileListing.h  folder listings and item counts
//   UFileTypes.h    type and creator codes from the name's extension
//   UFileDates.h    host times as date records (universal time)
//   UFileAlias.h    aliases (".lnk" symbolic links): resolving and making them
//   UFileTrash.h    deletion into the trash
//   UFlatten.h      the flattened stream ("FILP") and the resume record ("RFLT")
//
// Every failure is raised as an SError: host errors through the one errno
// table (class 4 for file errors, class 1 code 1 for unknown ones), with the
// operation's name as the error's source. A null reference where one is
// required raises class 1 code 2; an operation that needs a closed reference
// on an open one, or the reverse, raises class 1 code 3. An operation that
// raises leaves the reference as it was. Used from the main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/PString.h"
#include "framework/UDateTime.h"
#include "framework/UFileAlias.h"
#include "framework/UFileDates.h"
#include "framework/UFileIO.h"
#include "framework/UFileListing.h"
#include "framework/UFilePath.h"
#include "framework/UFileRef.h"
#include "framework/UFileTrash.h"
#include "framework/UFileTypes.h"
#include "framework/UFlatten.h"

namespace UFileSys {

// fsRoot_AppFolder: the folder that holds the running executable, unless a
// folder was set here (the server's tests run it from temporary folders).
// An empty path goes back to the executable's folder.
void SetAppFolder(std::string path);
std::string GetAppFolder();

// A new closed reference with the same path, without stream states.
TFileRefPtr Clone(const CFileRef* ref);
// Closes the file if open and frees the reference (null: nothing happens).
void Dispose(TFileRefPtr& ref);

// What lies at the reference's path, aliases not followed.
EFileStatus GetStatus(const CFileRef* ref);
// As GetStatus; an alias that resolves makes the reference name its target
// (status 4 or 5) and returns true. An unattached alias (6) or nothing there
// (0 or 1) returns false; a file or folder true.
bool ResolveAlias(CFileRef* ref, EFileStatus* status);
// True when something is there; `isFolder` (may be null) tells whether it is
// a folder (an alias itself is not one).
bool Exists(const CFileRef* ref, bool* isFolder);

// The last component of the path, cut to 255 bytes.
PStr255 GetName(const CFileRef* ref);
// The same into a plain buffer, cut to the capacity; returns the length.
uint32_t GetNameText(const CFileRef* ref, char* buffer, uint32_t capacity);
// The name of the folder that holds the item, cut to 255 bytes.
PStr255 GetFolderName(const CFileRef* ref);
// Replaces the last component of the path; nothing on disk changes. A name
// that is empty, "." or "..", or holds '/' or a NUL byte raises fsErr_BadName.
void SetRefName(CFileRef* ref, std::string_view name);

// Renames the item within its folder; the reference takes the new path. An
// existing item of the new name is never replaced (fsErr_AlreadyExists). The
// new name follows SetRefName's rule.
void Rename(CFileRef* ref, std::string_view newName);
// Moves the item into the folder under its own name; the reference takes the
// new path. A folder moved into itself or into a folder below it raises
// fsErr_MoveIntoSelf; another disk fsErr_DifferentDisks; an existing item of
// that name fsErr_AlreadyExists.
void MoveInto(CFileRef* ref, const CFileRef* folder);

// Deletes a file at once; fsErr_InUse when the reference is open. An item
// that is already gone is not an error.
void DeleteFile(CFileRef* ref);
// Removes an empty folder (fsErr_AlreadyExists when it is not empty); an item
// that is already gone is not an error.
void DeleteFolder(CFileRef* ref);
// Creates a new, empty file (fsErr_AlreadyExists when something is there);
// type and creator are not recorded on this host.
void CreateFile(CFileRef* ref, uint32_t type, uint32_t creator);
void CreateFolder(CFileRef* ref);

// The modification and creation dates (either may be null) of the open file,
// or of the item at the path (an alias itself, not its target); nothing there
// raises fsErr_PathNotFound. The creation date is the host's birth time where
// it records one, else the modification date.
void GetDates(const CFileRef* ref, SDateStamp* modified, SDateStamp* created);

// Comments are not kept on this host: always empty, setting has no effect.
uint32_t GetComment(const CFileRef* ref, uint8_t* buffer, uint32_t capacity);
void SetComment(CFileRef* ref, std::string_view comment);
// True for names beginning with '.'. Never raises.
bool IsHidden(const CFileRef* ref);
// True when both paths have the same bytes.
bool Equals(const CFileRef* a, const CFileRef* b);

// Bytes free for the server's account on the disk that holds the item (or
// its nearest existing folder). An empty path raises class 1 code 2.
uint64_t GetFreeSpace(const CFileRef* ref);
// For tests of what a full disk refuses: GetFreeSpace reports at most this
// many bytes (UINT64_MAX, the start value: the disk's own figure).
void CapFreeSpaceForTesting(uint64_t bytes);

}  // namespace UFileSys
