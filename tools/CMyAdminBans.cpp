// corvane-admin ban: the permanent ban list in "Banned", loaded and saved by
// the server's own ban list (atomic writes, "Banned.bak"). A running server
// writes the list itself, so a change goes to it over the control socket and
// it applies, saves and enforces the list as its options window's Save
// does; only without a running server does the tool write the file, holding
// the folder lock. The temporary bans of the flood guards live only in a
// running server: ban temp list and lift ask it.
#include <algorithm>
#include <cstdio>

#include "store/CMyBanAddress.h"
#include "store/CMyBanFile.h"
#include "store/CMyBanList.h"
#include "store/CMyFolderLock.h"
#include "tools/CMyAdminControl.h"
#include "tools/CMyAdminTool.h"

namespace CMyAdminTool {

namespace {

std::vector<SBanEntry> LoadBans(const std::string& dir) {
    try {
        return CMyBanList(dir).LoadBanEntries();
    } catch (const SError& error) {
        Fail("cannot read " + dir + "/" + CMyBanFile::kFileName + ": " + ErrorText(error));
    }
}

void SaveBans(const std::string& dir, const std::vector<SBanEntry>& entries) {
    try {
        CMyBanList(dir).SaveBanEntries(entries);
    } catch (const SError& error) {
        Fail("cannot write " + dir + "/" + CMyBanFile::kFileName + ": " + ErrorText(error));
    }
}

// A malformed address is a usage error, and both callers parse it before they touch the folder or
// the lock.
uint32_t Address(std::string_view text) {
    std::optional<uint32_t> address = CMyBanAddress::Parse(text);
    if (!address) Usage(Quoted(text) + " is not an IPv4 address (four numbers 0 to 255 with dots)");
    return *address;
}

}  // namespace

void BanList(const std::string& dir) {
    CheckServerFolder(dir);
    for (const SBanEntry& entry : LoadBans(dir))
        printf("%s %s %s %s\n", CMyBanAddress::Text(entry.address).c_str(),
               entry.enabled ? "enabled" : "disabled", Shown(entry.date.View()).c_str(),
               Shown(entry.reason.View()).c_str());
}

void BanAdd(const std::string& dir, const std::string& addressText,
            const std::optional<std::string>& reasonGiven) {
    std::string reasonText = reasonGiven.value_or("");
    std::string reason = MacRoman(reasonText, SBanEntry::kMaxReason, "the reason");
    uint32_t address = Address(addressText);
    CheckServerFolder(dir);
    if (CMyAdminControl::IsRunning(dir)) {
        CMyAdminControl::Request(dir, {{"command", "ban add"},
                                       {"address", CMyBanAddress::Text(address)},
                                       {"reason", reasonText}});
        return SayChanged(dir);
    }
    CheckServerFolder(dir, EUse::change);
    CMyFolderLock lock;
    TakeFolderLock(lock, dir);
    for (const SBanEntry& entry : LoadBans(dir))
        if (entry.address == address)
            Fail(CMyBanAddress::Text(address) + " is in the ban list already");
    try {
        CMyBanList(dir).AddPermanentBan(address, reason);
    } catch (const SError& error) {
        Fail("cannot write " + dir + "/" + CMyBanFile::kFileName + ": " + ErrorText(error));
    }
    SayChanged(dir);
}

void BanChange(const std::string& dir, const std::string& verb, const std::string& addressText) {
    uint32_t address = Address(addressText);
    CheckServerFolder(dir);
    if (CMyAdminControl::IsRunning(dir)) {
        CMyAdminControl::Request(
            dir, {{"command", "ban " + verb}, {"address", CMyBanAddress::Text(address)}});
        return SayChanged(dir);
    }
    CheckServerFolder(dir, EUse::change);
    CMyFolderLock lock;
    TakeFolderLock(lock, dir);
    std::vector<SBanEntry> entries = LoadBans(dir);
    auto of = [address](const SBanEntry& entry) { return entry.address == address; };
    if (std::none_of(entries.begin(), entries.end(), of))
        Fail(CMyBanAddress::Text(address) + " is not in the ban list");
    if (verb == "remove") {
        std::erase_if(entries, of);
    } else {
        for (SBanEntry& entry : entries)
            if (of(entry)) entry.enabled = verb == "enable";
    }
    SaveBans(dir, entries);
    SayChanged(dir);
}

// The flood guards' bans, held by the running server only.
void BanTempList(const std::string& dir) {
    CheckServerFolder(dir);
    CMyAdminControl::RequireRunning(dir);
    nlohmann::json answer = CMyAdminControl::Request(dir, {{"command", "ban temp list"}});
    for (const nlohmann::json& ban : answer.at("bans"))
        printf("%s %us left\n", ban.value("address", "").c_str(), ban.value("secondsLeft", 0u));
}

void BanTempLift(const std::string& dir, const std::string& addressText) {
    uint32_t address = Address(addressText);
    CheckServerFolder(dir);
    CMyAdminControl::RequireRunning(dir);
    CMyAdminControl::Request(
        dir, {{"command", "ban temp lift"}, {"address", CMyBanAddress::Text(address)}});
}

}  // namespace CMyAdminTool
