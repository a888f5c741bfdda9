// The items of a folder download, worked out before any byte flows.
//
// Items are given out depth-first in listing order: each file, and each
// folder followed by everything below it. The downloaded folder itself is not
// given out. Built from the folder listing with these rules:
//   - without the drop-box privilege, an entry whose name (lower case) holds
//     "drop box" is left out, files as well as folders, and so is a link
//     (alias or operator's) that leads to a drop box or into one
//     (CMyDropBoxRule::HidesTreeEntry);
//   - an alias is replaced by its target (an unattached alias fails the whole
//     build with fsErr_AliasUnresolved);
//   - an item whose host path is already in the tree (the downloaded folder,
//     a folder on the way down, or anything placed before) is left out, so
//     that aliases can neither repeat an item nor make the tree endless.
//
// Folder item header, as sent before each item (big-endian):
//
//   header := rest:u16 kind:u16 count:u16 item{count}
//   item   := spare:u16 (0) length:u8 name:u8[length]
//
// `rest` is 4 + the size of the items, `kind` is 1 for a folder and 0 for a
// file, and the items are the names from the downloaded folder down to the
// item itself. A header of more than 1024 bytes is not sent: its item is
// passed over (it still counts in the item count).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/UFileSys.h"
#include "server/files/CMyDropBoxRule.h"

class CMyFolderTree {
public:
    static constexpr uint32_t kMaxHeaderSize = 1024;
    // Folders below this depth are left out (their path would not fit the
    // header anyway), so that a damaged tree cannot exhaust the stack.
    static constexpr uint32_t kMaxDepth = 200;

    struct SItem {
        bool isFolder = false;
        std::string hostPath;         // the item (an alias's target)
        std::vector<uint8_t> header;  // empty: passed over
    };

    // Builds the tree of the folder. More than maxItems items raise class 1
    // code 10 (too large); a folder that cannot be listed raises the host's
    // error, an unattached alias fsErr_AliasUnresolved.
    static std::unique_ptr<CMyFolderTree> Build(const CFileRef& folder,
                                                const CMyDropBoxRule& dropBoxes, uint32_t maxItems);

    // Files and folders in the tree, the downloaded folder not counted.
    uint32_t ItemCount() const { return uint32_t(items_.size()); }
    // The sum of the plain sizes of the files (cut to 32 bits).
    uint32_t TotalSize() const { return uint32_t(std::min<uint64_t>(totalSize_, UINT32_MAX)); }

    // The next item to send, or null when every item has been given out.
    const SItem* Next();

private:
    CMyFolderTree() = default;

    std::vector<SItem> items_;
    uint64_t totalSize_ = 0;
    size_t next_ = 0;
};
