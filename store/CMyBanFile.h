// The permanent ban list as it is kept on disk: the file "Banned" in the
// server's own folder, with the previous list kept as "Banned.bak".
//
// The file's grammar is at the top of CMyBanFile.cpp: a version, a count and
// the entries, each taking 41 bytes and its reason. The list holds at most
// 500 entries.
//
// Reading is forgiving: whatever is damaged ends the list where the damage
// starts, and what came before it is kept (Parse lists the rules). Writing
// never leaves the server without its bans: the new list goes to a temporary
// file that is renamed over "Banned" only once it is whole on the disk.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "framework/PString.h"
#include "framework/UFileRef.h"

// One permanent ban.
struct SBanEntry {
    static constexpr size_t kMaxDate = 32;
    static constexpr size_t kMaxReason = 63;

    bool enabled = true;      // false: kept in the list, not enforced
    uint32_t address = 0;     // IPv4 address, network order (as SClient::address)
    TPString<kMaxDate> date;  // when the ban was made (UDateTime::FormatNow, cut)
    PStr63 reason;            // the administrator's text; may be empty

    bool operator==(const SBanEntry& o) const {
        return enabled == o.enabled && address == o.address && date == o.date && reason == o.reason;
    }
};

namespace CMyBanFile {

constexpr const char* kFileName = "Banned";
constexpr const char* kBackupName = "Banned.bak";
constexpr uint16_t kVersion = 1;
constexpr size_t kMaxEntries = 500;
constexpr size_t kHeaderSize = 6;      // version and count
constexpr size_t kEntryHeadSize = 40;  // enabled .. reserved
constexpr size_t kMaxEntrySize = kEntryHeadSize + 1 + SBanEntry::kMaxReason;
// The longest file the server ever writes; reading looks at no more.
constexpr size_t kMaxFileSize = kHeaderSize + kMaxEntries * kMaxEntrySize;

// What the bytes of a "Banned" file hold.
struct SParsed {
    std::vector<SBanEntry> entries;  // in file order, at most 500
    bool countIsZero = false;        // version 1 with a count of 0: the file is to go
};

// Reads the entries. The rules, each ending the list at that point with the
// entries before it kept: fewer than 6 bytes, or a version other than 1,
// give no entries; an entry whose 40-byte head, reason length or reason is
// not all there ends the list; so does a date length above 32 or a reason
// length above 63 (no such entry is ever written); after 500 entries the
// rest is not looked at. Any non-zero enabled byte means enabled. Never raises.
SParsed Parse(std::span<const uint8_t> bytes);

// The file image of the entries (version 1, the count, every entry with its
// unused date bytes and the reserved bytes 0). At most 500 entries; more
// raise class 1 code 10 (too large).
std::vector<uint8_t> Build(std::span<const SBanEntry> entries);

// The entries of "Banned" in `folder`: none when the file is missing; a file
// of version 1 whose count is 0 is deleted. Apart from that, loading never
// changes the disk. Raises what the host raises when the file cannot be read.
std::vector<SBanEntry> Load(const CFileRef& folder);

// Makes `entries` the list in `folder`. The previous "Banned" is kept as
// "Banned.bak" (an older "Banned.bak" is replaced; without a "Banned" it is
// deleted). A non-empty list is written to a temporary file that is renamed
// over "Banned"; an empty list leaves no "Banned" (it becomes "Banned.bak").
// Raises the host's error; "Banned" is then as it was before the call.
void Save(const CFileRef& folder, std::span<const SBanEntry> entries);

}  // namespace CMyBanFile
