/*
 * Keeps the ban file and an in-memory vector of enforced addresses in step. Adding a ban reloads
 * the file, edits that copy and hands it to SaveBanEntries, which writes the file and then
 * replaces the vector. Lookups scan only the vector and never touch the disk.
 */
#include "store/CMyBanList.h"

#include <algorithm>

#include "framework/UDateTime.h"

CMyBanList::CMyBanList(const std::string& serverFolder) : folder_(serverFolder) {}

std::vector<SBanEntry> CMyBanList::LoadBanEntries() const {
    return CMyBanFile::Load(folder_);
}

void CMyBanList::SaveBanEntries(std::span<const SBanEntry> entries) {
    // Collected before the save, so running out of memory here raises while file and vector are
    // both unchanged.
    std::vector<uint32_t> enforced = EnabledAddresses(entries);
    CMyBanFile::Save(folder_, entries);
    enforced_ = std::move(enforced);
}

void CMyBanList::LoadEnforcedBans() {
    enforced_ = EnabledAddresses(LoadBanEntries());
}

void CMyBanList::AddPermanentBan(uint32_t address, std::string_view reason) {
    std::vector<SBanEntry> entries = LoadBanEntries();
    SBanEntry entry;
    entry.enabled = true;
    entry.address = address;
    entry.date.Assign(UDateTime::FormatNow());
    entry.reason.Assign(reason);
    if (entries.size() < kMaxEntries) {
        // An address already listed gets a further entry; duplicates are not merged.
        entries.push_back(entry);
    } else {
        entries.front() = entry;
    }
    SaveBanEntries(entries);
}

bool CMyBanList::IsPermanentlyBanned(uint32_t address) const {
    return std::find(enforced_.begin(), enforced_.end(), address) != enforced_.end();
}

std::vector<uint32_t> CMyBanList::EnabledAddresses(std::span<const SBanEntry> entries) {
    std::vector<uint32_t> addresses;
    for (const SBanEntry& entry : entries) {
        if (entry.enabled) addresses.push_back(entry.address);
    }
    return addresses;
}
