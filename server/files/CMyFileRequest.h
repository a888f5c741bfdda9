// What a file request names, and the two rules every file transaction
// shares: which folder is a client's files root, and what makes a folder a
// drop box.
//
// Files root: the "Files" folder of the client's account when it has one (an
// alias "Files.lnk" to a folder also serves), else the shared "Files" folder
// of the server (itself possibly an operator's alias); looked up afresh for
// every request, so that a folder made or removed by the operator counts at
// once.
//
// A request names a place by a path field (the folders from the root; read
// up to 2048 bytes, items that do not fit whole are not seen) and an item
// name (read up to 255 bytes). The file-system layer resolves them: a path
// item is one folder name ("/" and "\" become "-"), an item holding ".." or a
// NUL byte makes the path unresolvable, and a name is checked by the name
// rules (UFileSys::CheckName), so nothing a client sends leaves its root
// except through the aliases the operator or the make-alias request put
// there.
//
// An item a request acts on (delete, rename or comment, move, make alias)
// must be named: an absent or empty name names nothing, never the folder the
// path leads to, and never the files root itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "framework/PString.h"
#include "framework/UFieldData.h"
#include "framework/UFileSys.h"
#include "protocol/TransactionIDs.h"

class CMyServerContext;
struct SClient;

class CMyFileRequest {
public:
    static constexpr size_t kMaxPathField = 2048;
    static constexpr size_t kMaxName = 255;

    // Reads nothing from the disk; the fields must outlive the object.
    CMyFileRequest(CMyServerContext& app, const SClient& client, TFieldData fields);

    // The client's files root (looked up on first use).
    const CFileRef& Root();

    // The path field with that id, at most 2048 bytes of it.
    std::span<const uint8_t> Path(uint16_t id = field_FilePath) const;
    // field_FileName, at most 255 bytes (empty when absent).
    std::string_view Name() const { return name_; }
    // The same as the messages quote it ("%#s").
    const uint8_t* Shown() const { return shown_.P(); }

    // The folder the path field names, resolved with the options (a field
    // shorter than 6 bytes names the root); none when the options refuse.
    TFileRefPtr Folder(uint16_t pathId, uint32_t options, EFileStatus* status = nullptr);
    // The item the request acts on: the name inside the folder of the path
    // field (field_FilePath, or field_FileNewPath for where an alias goes).
    // None when the name is absent or empty (status fsStatus_Missing) or the
    // options refuse.
    TFileRefPtr Item(uint32_t options, EFileStatus* status = nullptr,
                     uint16_t pathId = field_FilePath);
    // As Item, but an absent or empty name leaves the last path item as the
    // item (for requests that only look, or that create the item).
    TFileRefPtr ItemOrLastPathItem(uint32_t options, EFileStatus* status = nullptr);

private:
    std::optional<std::string_view> GivenName() const;

    CMyServerContext& app_;
    const SClient& client_;
    const TFieldData fields_;
    const std::string_view name_;
    const PStr255 shown_;
    TFileRefPtr root_;  // made on first use
};

// Folders and folder aliases count as folders for the rights a request
// needs; files, file aliases and unattached aliases as files.
inline bool CountsAsFolder(EFileStatus status) {
    return status == fsStatus_Folder || status == fsStatus_FolderAlias;
}

// A folder is a drop box when its name, in lower case, holds "drop box".
bool IsDropBoxName(std::string_view name);
