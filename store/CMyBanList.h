// The permanent ban list: the entries in "Banned" (CMyBanFile.h) and the
// enforced list that acceptance consults on the main and the transfer port.
//
// The enforced list holds the addresses of the enabled entries, in file
// order. It is filled from "Banned" at start-up and rebuilt whenever the list
// is saved; it changes only when the file on disk has changed with it, so
// what is enforced is always what "Banned" says (or, before the first load,
// nothing). Main thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/UFileRef.h"
#include "store/CMyBanFile.h"

class CMyBanList {
public:
    static constexpr size_t kMaxEntries = CMyBanFile::kMaxEntries;

    // The list whose file lies in serverFolder; nothing is enforced until
    // LoadEnforcedBans or SaveBanEntries.
    explicit CMyBanList(const std::string& serverFolder);

    // Every entry of "Banned", with the damage rules of CMyBanFile::Parse; a
    // file whose count is 0 is deleted. Raises when the file cannot be read.
    std::vector<SBanEntry> LoadBanEntries() const;

    // Makes `entries` the list on disk ("Banned.bak" keeps the previous one,
    // CMyBanFile::Save) and the enforced list their enabled addresses. On
    // failure the error is raised and the file and the enforced list stay as
    // they were. The options window saves its working copy here, then asks
    // the application to disconnect the clients it now bans.
    void SaveBanEntries(std::span<const SBanEntry> entries);

    // At start-up: the enforced list from "Banned". On failure the error is
    // raised and the enforced list is left as it was.
    void LoadEnforcedBans();

    // Loads the entries, appends an enabled entry for the address with the
    // date of now and the reason (at most 63 bytes; may be empty) or, with
    // 500 entries, puts it in place of the first one, and saves the list.
    // Raises as LoadBanEntries and SaveBanEntries; then nothing has changed.
    void AddPermanentBan(uint32_t address, std::string_view reason);

    // True when the address is in the enforced list.
    bool IsPermanentlyBanned(uint32_t address) const;
    const std::vector<uint32_t>& EnforcedAddresses() const { return enforced_; }

private:
    static std::vector<uint32_t> EnabledAddresses(std::span<const SBanEntry> entries);

    const CFileRef folder_;           // the server's folder; constant after construction
    std::vector<uint32_t> enforced_;  // network order, file order
};
