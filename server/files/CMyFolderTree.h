// The items of a folder download, worked out before any byte flows.
//
// Items are given out depth-first in listing order: each file, and each
// folder followed by everything below it. The downloaded folder itself is not
// given out. Built from the folder listing with these rules:
//   - what a requester may not be sent is left out, by one rule per entry
//     (CBuilder::Admitted): without the drop-box privilege, an entry whose
//     name, in lower case, holds "drop box", files as well as folders, and a
//     link (alias or operator's) that leads to a drop box or into one
//     (CMyDropBoxRule::HidesTreeEntry);
//   - an alias is replaced by its target (an unattached alias fails the whole
//     build with fsErr_AliasUnresolved);
//   - an item whose host path is already in the tree (the downloaded folder,
//     a folder on the way down, or anything placed before) is left out, so
//     that aliases can neither repeat an item nor make the tree endless;
//   - a file of 4 GiB or more is left out (a transfer's sizes are 32 bits).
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
//
// Memory. A tree may be held for minutes before its transfer connection
// comes, so it is compact: one arena of the items' own names, and one
// 12-byte record per item naming its name and the folder that holds it.
// Host paths and headers are made again from these as each item is given out;
// only an alias's target path is kept whole (in the arena). MemoryBytes() is
// what the tree holds, which its client is charged with (CMyTransfers.h):
// about 12 bytes and the length of its own name an item, plus a fixed part
// for the item being given out.
//
// Building reads the host only: it runs on a worker thread, from copies,
// touching no server state. It stops as soon as the tree passes its limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/UFileSys.h"
#include "server/files/CMyDropBoxRule.h"

class CMyFolderTree {
public:
    static constexpr uint32_t kMaxHeaderSize = 1024;
    // Folders below this depth are left out (their path would not fit the
    // header anyway), so that a damaged tree cannot exhaust the stack.
    static constexpr uint32_t kMaxDepth = 200;

    // The least an item costs: its record and a name of one byte.
    static constexpr size_t kLeastItemBytes = 13;

    // What a tree may hold: items, and bytes of MemoryBytes().
    struct SLimits {
        uint32_t items = 0;
        size_t bytes = 0;
    };

    // What an item is when it is given out.
    struct SItem {
        bool isFolder = false;
        std::string hostPath;         // the item (an alias's target)
        std::vector<uint8_t> header;  // never empty, at most kMaxHeaderSize bytes
    };

    // Builds the tree of the folder at the host path. A tree that would pass
    // either limit raises class 1 code 10 (too large) at once; a folder that
    // cannot be listed raises the host's error, an unattached alias
    // fsErr_AliasUnresolved.
    static std::unique_ptr<CMyFolderTree> Build(const std::string& folderPath,
                                                const CMyDropBoxRule& dropBoxes, SLimits limits);

    // Files and folders in the tree, the downloaded folder not counted.
    uint32_t ItemCount() const { return uint32_t(nodes_.size()); }
    // The sum of the plain sizes of the files (cut to 32 bits).
    uint32_t TotalSize() const;
    // The bytes the tree holds.
    size_t MemoryBytes() const;

    // The next item to send, or null when every item has been given out. The
    // item stays valid until the next call.
    const SItem* Next();

private:
    class CBuilder;  // the walk (CMyFolderTree.cpp)

    // One item: its name in the arena and the folder that holds it.
    struct SNode {
        uint32_t name = 0;            // offset in names_
        uint32_t parent = kNoParent;  // index of the folder that holds it, or kNoParent
        uint8_t length = 0;           // of the name (listing names are at most 255 bytes)
        uint8_t flags = 0;            // kFolder, kAliased
        uint16_t targetLength = 0;    // kAliased: the target's host path follows the name
    };
    static_assert(sizeof(SNode) + 1 == kLeastItemBytes, "a tree item is charged 12 bytes");
    static constexpr uint32_t kNoParent = UINT32_MAX;
    static constexpr uint8_t kFolder = 1;
    static constexpr uint8_t kAliased = 2;  // its host path is its own, not its folder's

    CMyFolderTree() = default;

    std::string_view NameOf(const SNode& node) const;
    std::string HostPathOf(uint32_t index) const;
    // The header of the item; false when it would pass kMaxHeaderSize.
    bool MakeHeader(uint32_t index, std::vector<uint8_t>& header) const;

    std::string root_;  // the downloaded folder's host path
    std::string names_;
    std::vector<SNode> nodes_;
    uint64_t totalSize_ = 0;
    uint32_t next_ = 0;
    SItem current_;  // the item Next gave out last
};
