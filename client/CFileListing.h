// A folder listing of the server (tran_GetFileList) as the client reads it:
// the file list entries of docs/protocol.md ("Files").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/CClientConnection.h"

struct SClientFileEntry {
    std::string type;     // four characters ("fldr" for a folder)
    std::string creator;  // empty for folders and unresolvable aliases
    std::string name;     // Mac Roman
    uint32_t size = 0;
    bool IsFolder() const { return type == "fldr"; }
};

namespace CFileListing {

// The entries of the folder at the items (none: the files root).
std::vector<SClientFileEntry> List(CClientConnection& connection,
                                   const std::vector<std::string>& folder);
// The entry named `name` (Mac Roman) in the listing, if there is one.
std::optional<SClientFileEntry> Find(const std::vector<SClientFileEntry>& entries,
                                     const std::string& name);

}  // namespace CFileListing
