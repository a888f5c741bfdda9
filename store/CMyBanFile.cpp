// "Banned", big-endian:
//
//   file   := version:u16 count:u32 entry{count}
//   entry  := enabled:u8          1 = enforced, 0 = kept but not enforced
//             address:4           IPv4 address, network order
//             dateLength:u8       0..32
//             date:32             the short date and time text; bytes after
//                                 dateLength are 0
//             reserved:u16        0
//             reasonLength:u8     0..63
//             reason:reasonLength the administrator's text
//
// The server writes version 1 with at most 500 entries.
#include "store/CMyBanFile.h"

#include <algorithm>
#include <cstring>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "framework/UFileSys.h"

namespace {

// A "Banned" that the server did not write may be longer than any it
// writes; its copy as "Banned.bak" is still taken up to this size.
constexpr size_t kMaxBackupSize = 1u << 20;

constexpr size_t kAddressOffset = 1;
constexpr size_t kDateLengthOffset = 5;
constexpr size_t kDateOffset = 6;

SBanEntry EntryFromHead(std::span<const uint8_t> head) {
    SBanEntry entry;
    entry.enabled = head[0] != 0;
    std::memcpy(&entry.address, head.data() + kAddressOffset, 4);
    entry.date.Assign(head.data() + kDateOffset, head[kDateLengthOffset]);
    return entry;
}

// The next entry, or false where the list ends (see Parse).
bool ReadEntry(UBytes::CReader& reader, SBanEntry& entry) {
    std::span<const uint8_t> head, reason;
    uint8_t reasonLength = 0;
    if (!reader.GetBytes(CMyBanFile::kEntryHeadSize, head)) return false;
    if (head[kDateLengthOffset] > SBanEntry::kMaxDate) return false;
    if (!reader.GetU8(reasonLength) || reasonLength > SBanEntry::kMaxReason) return false;
    if (!reader.GetBytes(reasonLength, reason)) return false;
    entry = EntryFromHead(head);
    entry.reason.Assign(reason.data(), reason.size());
    return true;
}

void PutEntry(std::vector<uint8_t>& out, const SBanEntry& entry) {
    uint8_t head[CMyBanFile::kEntryHeadSize] = {0};
    head[0] = entry.enabled ? 1 : 0;
    std::memcpy(head + kAddressOffset, &entry.address, 4);
    head[kDateLengthOffset] = uint8_t(entry.date.Length());
    std::memcpy(head + kDateOffset, entry.date.Chars(), entry.date.Length());
    out.insert(out.end(), head, head + sizeof head);
    out.push_back(uint8_t(entry.reason.Length()));
    out.insert(out.end(), entry.reason.Chars(), entry.reason.Chars() + entry.reason.Length());
}

// At most the first `limit` bytes of the file.
std::vector<uint8_t> ReadPrefix(CFileRef* file, size_t limit) {
    std::vector<uint8_t> bytes(limit);
    UFileSys::Open(file, fsMode_ReadShared);
    uint32_t got = UFileSys::Read(file, 0, bytes.data(), uint32_t(bytes.size()));
    UFileSys::Close(file);
    bytes.resize(got);
    return bytes;
}

bool IsThere(const CFileRef* ref) {
    return UFileSys::Exists(ref, nullptr);
}

// "Banned.bak" becomes a copy of "Banned", or goes when there is none. A
// copy, not a rename: until the new list is whole on the disk, "Banned"
// keeps the old one.
void KeepBackup(CFileRef* file, CFileRef* backup) {
    if (!IsThere(file)) {
        UFileSys::DeleteFile(backup);
        return;
    }
    UFileSys::WriteFileAtomically(backup, UFileSys::ReadWholeFile(file, kMaxBackupSize));
}

}  // namespace

namespace CMyBanFile {

SParsed Parse(std::span<const uint8_t> bytes) {
    SParsed parsed;
    UBytes::CReader reader(bytes);
    uint16_t version = 0;
    uint32_t count = 0;
    if (!reader.GetU16(version) || version != kVersion || !reader.GetU32(count)) return parsed;
    parsed.countIsZero = count == 0;
    SBanEntry entry;
    while (parsed.entries.size() < std::min<size_t>(count, kMaxEntries) &&
           ReadEntry(reader, entry)) {
        parsed.entries.push_back(entry);
    }
    return parsed;
}

std::vector<uint8_t> Build(std::span<const SBanEntry> entries) {
    if (entries.size() > kMaxEntries)
        RaiseErrorAt(errClass_General, errGen_TooLarge, "CMyBanFile::Build", __LINE__);
    std::vector<uint8_t> out(kHeaderSize);
    UBytes::PutU16(out.data(), kVersion);
    UBytes::PutU32(out.data() + 2, uint32_t(entries.size()));
    for (const SBanEntry& entry : entries) PutEntry(out, entry);
    return out;
}

std::vector<SBanEntry> Load(const CFileRef& folder) {
    TFileRefPtr file = UFileSys::NewFromText(folder, {}, kFileName, fsOpt_RefuseIfMissing);
    if (!file) return {};
    SParsed parsed = Parse(ReadPrefix(file.get(), kMaxFileSize));
    if (parsed.countIsZero) UFileSys::DeleteFile(file.get());
    return std::move(parsed.entries);
}

void Save(const CFileRef& folder, std::span<const SBanEntry> entries) {
    TFileRefPtr file = UFileSys::NewFromText(folder, {}, kFileName, 0);
    TFileRefPtr backup = UFileSys::NewFromText(folder, {}, kBackupName, 0);
    if (entries.empty()) {
        UFileSys::DeleteFile(backup.get());
        if (IsThere(file.get())) UFileSys::Rename(file.get(), kBackupName);
        return;
    }
    const std::vector<uint8_t> image = Build(entries);  // before anything changes
    KeepBackup(file.get(), backup.get());
    UFileSys::WriteFileAtomically(file.get(), image);
}

}  // namespace CMyBanFile
