// The client's end of transfer connections (the server's port + 1): the
// transfer handshake, the folder download's items and instructions and the
// flattened stream of docs/protocol.md ("Transfers"). A download lands
// in LOCAL.part (resumed from it when it is there) and gets its name once
// its size is checked; an upload resumes a partial file the server holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/CClientContext.h"
#include "client/CClientSocket.h"

namespace CTransfer {

// get: the file at `items` (folders, then the file's name; Mac Roman) into
// `local`.
// An existing LOCAL is kept unless `force`.
void Get(CClientContext& context, const std::vector<std::string>& items, const std::string& local,
         bool force);
// put: the local file into the folder at `folder`.
void Put(CClientContext& context, const std::string& local, const std::vector<std::string>& folder);
// getdir: the folder at `items` into the local folder. A local file (or
// anything else) that holds an item's place is never replaced unless `force`
// is set: the item is left out and named on standard error. An item the
// server sends without a name (no names, or an empty one) is left out too.
// Either makes the command fail once every other item is in.
void GetFolder(CClientContext& context, const std::vector<std::string>& items,
               const std::string& local, bool force = false);

// The local path of a folder item from the names the server sent (from the
// downloaded folder down to the item): each name as UTF-8 under `root`, with
// '/' and a new line made '-', and "." and ".." made "-" so that nothing
// leaves the folder. None for an item without a name: no names, or an empty
// one among them.
std::optional<std::string> LocalItemPath(const std::string& root,
                                         const std::vector<std::string>& names);

}  // namespace CTransfer
