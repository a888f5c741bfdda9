// Folder listings in the form the protocol needs, and item counts.
//
// Listing block (in memory only, integers in host order, codes as their four
// characters in reading order, dates as the three members of SDateStamp):
//
//   listing := count:u32 entry{count}
//   entry   := type:4 creator:4 size:u32 flags:u32 reserved:u32
//              created:date(8) modified:date(8) nameLength:u8 name:u8[nameLength]
//              pad:u8[0..3]              -- each entry padded to 37 + nameLength,
//                                           rounded up to a multiple of 4
//   date    := year:u16 msecs:u16 seconds:u32
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/PString.h"
#include "framework/UDateTime.h"
#include "framework/UFileHost.h"

class CFileRef;

// A listing block; empty when the folder holds nothing (no listing at all).
using TFileListing = std::vector<uint8_t>;

struct SListingItem {
    PStr255 name;  // cut to 255 bytes
    uint32_t type = 0;
    uint32_t creator = 0;
    uint32_t size = 0;  // bytes of a file (4 GiB or more read 4294967295), items of a folder
    uint32_t flags = 0;
    SDateStamp created;
    SDateStamp modified;
};

namespace UFileSys {

// Lists every entry of the folder but "." and "..", hidden ones included, in
// the host's order:
//   folder                          "fldr", 0, its item count, its dates
//   alias to a folder               "fldr", 0, the target's item count and dates
//   alias to a file                 the target's codes (by its name), size, dates
//   unattached alias                "alis", 0, 0, the alias's own dates
//   any other file                  codes by its name, its size and dates
// A folder whose items cannot be counted shows 0 items; an entry that vanishes
// while the folder is listed is left out. A folder that cannot be enumerated
// raises the mapped host error.
TFileListing GetFolderListing(const CFileRef* folder);

// One entry of a folder as ReadFolderEntries saw it in one look at it
// (UFileHost::LookAt, aliases not followed): its kind, whether the name itself
// is a symbolic link (an alias or an operator's link), and the bytes of a
// file (of what an operator's link leads to).
struct SFolderEntry {
    uint64_t size = 0;
    uint32_t name = 0;  // offset in SFolderEntries::names
    uint8_t length = 0;
    UFileHost::EKind kind = UFileHost::EKind::None;
    bool link = false;
};

// The entries of one folder, their names in one arena: 16 bytes and the name
// an entry, less than the folder's listing holds.
struct SFolderEntries {
    std::string names;
    std::vector<SFolderEntry> entries;

    std::string_view NameOf(const SFolderEntry& entry) const {
        return std::string_view(names).substr(entry.name, entry.length);
    }
};

SFolderEntries ReadFolderEntries(const std::string& folderPath);

// Reads the entry at `offset` into `item` (may be null) and moves the offset
// past it. False at the end, for an empty listing or a damaged entry.
bool GetListingItem(const TFileListing& listing, uint32_t& offset, SListingItem* item);

// Appends one entry and counts it (the block gains its count on the first).
void AppendListingEntry(TFileListing& listing, const SListingItem& item);

// Number of entries in the folder (with `name`, in the item of that name
// inside it), "." and ".." not counted; a folder that cannot be enumerated
// raises the mapped host error.
uint32_t CountFolderItems(const std::string& folderPath, std::string_view name = {});
uint32_t CountFolderItems(const CFileRef* folder);

}  // namespace UFileSys
