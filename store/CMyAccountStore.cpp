#include "store/CMyAccountStore.h"

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <optional>

#include "framework/SError.h"
#include "framework/UFileSys.h"
#include "store/CMyUserDataFile.h"

namespace {

constexpr mode_t kRecordMode = 0600;  // digests are for the server's eyes only
constexpr std::string_view kAliasSuffix = ".lnk";
constexpr size_t kMaxHostName = 255;  // longest name of one entry on the host

// An account folder: aliases followed, refused (not raised) when missing.
constexpr uint32_t kFindFolder = fsOpt_ResolveAliases | fsOpt_RefuseIfMissing;
// "UserData": fsErr_FileNotFound when missing, fsErr_NotAFile when no file.
constexpr uint32_t kFindRecord = fsOpt_RaiseIfMissing | fsOpt_RaiseUnlessFile;
// A private "Files" or "News": refused unless it is a folder.
constexpr uint32_t kFindOwnRoot = fsOpt_RefuseIfMissing | fsOpt_RefuseUnlessFolder;

[[noreturn]] void RaiseMissing(uint32_t line) {
    RaiseErrorAt(errClass_FileSys, fsErr_FolderNotFound, "CMyAccountStore", line);
}

[[noreturn]] void RaiseHost(int osError, const char* source, uint32_t line) {
    SError error = ErrorFromSystem(osError);
    error.source = source;
    error.line = line;
    throw error;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

// The best match so far: the first in byte order, so that the choice among
// names differing only in case never depends on the host's listing order.
void KeepFirst(std::optional<std::string>& best, std::string_view name) {
    if (!best || name < *best) best = std::string(name);
}

// The entry of `folder` whose name is `name` without regard to ASCII case,
// else one whose name is `name` + ".lnk". Only names are read: the framework's
// listing looks at every item, which a look-up of one name does not need.
std::string FindIgnoringCase(const std::string& folder, std::string_view name) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) RaiseHost(errno, "CMyAccountStore::opendir", __LINE__);
    const std::string alias = std::string(name) + std::string(kAliasSuffix);
    std::optional<std::string> direct, viaAlias;
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        std::string_view found(entry->d_name);
        if (SameIgnoringCase(found, name)) KeepFirst(direct, found);
        if (SameIgnoringCase(found, alias)) KeepFirst(viaAlias, found);
    }
    const int error = errno;
    closedir(dir);
    if (error != 0) RaiseHost(error, "CMyAccountStore::readdir", __LINE__);
    return direct ? *direct : viaAlias.value_or(std::string());
}

}  // namespace

CMyAccountStore::CMyAccountStore(const CFileRef& usersFolder) : usersFolder_(usersFolder.Path()) {}

std::string CMyAccountStore::FolderNameOf(std::string_view login) {
    std::string name(login);
    for (char& c : name) {
        if (c == '\r' || c == '/' || c == '\\') c = '-';
    }
    if (!name.empty() && name[0] == '.') name[0] = '-';
    return name;
}

bool CMyAccountStore::NamesAccount(std::string_view login) {
    return !login.empty() && login.find('\0') == std::string_view::npos;
}

// ---- Finding an account ----

std::string CMyAccountStore::FindEntryName(std::string_view login) const {
    if (!NamesAccount(login)) return {};
    const std::string name = FolderNameOf(login);
    if (name.size() > kMaxHostName) return {};
    EFileStatus status;
    UFileSys::NewFromText(usersFolder_, {}, name, 0, &status);
    if (status == fsStatus_Folder) return name;  // the common case: no listing
    if (status == fsStatus_Missing) return {};   // no "Users" folder at all
    return FindIgnoringCase(usersFolder_.Path(), name);
}

TFileRefPtr CMyAccountStore::AccountFolderOrNull(std::string_view login) const {
    const std::string entry = FindEntryName(login);
    if (entry.empty()) return nullptr;
    return UFileSys::NewFromText(usersFolder_, {}, entry, kFindFolder | fsOpt_RefuseUnlessFolder);
}

TFileRefPtr CMyAccountStore::FolderOfEntry(const std::string& entry) const {
    if (entry.empty()) RaiseMissing(__LINE__);
    TFileRefPtr folder =
        UFileSys::NewFromText(usersFolder_, {}, entry, kFindFolder | fsOpt_RaiseUnlessFolder);
    if (!folder) RaiseMissing(__LINE__);  // vanished, or an alias that leads nowhere
    return folder;
}

TFileRefPtr CMyAccountStore::FindAccountFolder(std::string_view login) const {
    return FolderOfEntry(FindEntryName(login));
}

// ---- The record ----

void CMyAccountStore::NewAccount(const SMyAccount& account) {
    const std::string_view login = account.login.View();
    if (!NamesAccount(login)) {
        RaiseErrorAt(errClass_FileSys, fsErr_BadName, "CMyAccountStore::NewAccount", __LINE__);
    }
    if (!FindEntryName(login).empty()) {
        RaiseErrorAt(errClass_FileSys, fsErr_AlreadyExists, "CMyAccountStore::NewAccount",
                     __LINE__);
    }
    const CMyUserDataFile::TImage image = CMyUserDataFile::Build(account);  // before any change
    TFileRefPtr folder = UFileSys::NewFromText(usersFolder_, {}, FolderNameOf(login), 0);
    UFileSys::CreateFolder(folder.get());
    TFileRefPtr record = UFileSys::NewFromText(*folder, {}, kRecordFileName, 0);
    try {
        UFileSys::WriteFileAtomically(record.get(), image, kRecordMode);
    } catch (const SError&) {
        // The write's own error is the one reported. Taking the new folder
        // away again is best effort: whatever it meets cannot replace that.
        try {
            UFileSys::DeleteFile(record.get());
            UFileSys::DeleteFolder(folder.get());
        } catch (const SError&) {
        }
        throw;
    }
}

SMyAccount CMyAccountStore::ReadAccount(std::string_view login) const {
    TFileRefPtr folder = FindAccountFolder(login);
    if (UFileSys::IsHidden(folder.get())) {
        RaiseErrorAt(errClass_FileSys, fsErr_PathNotFound, "CMyAccountStore::ReadAccount",
                     __LINE__);
    }
    TFileRefPtr record = UFileSys::NewFromText(*folder, {}, kRecordFileName, kFindRecord);
    UFileSys::Open(record.get(), fsMode_ReadShared);
    CMyUserDataFile::TImage image;
    const uint32_t got = UFileSys::Read(record.get(), 0, image.data(), uint32_t(image.size()));
    UFileSys::Close(record.get());
    return CMyUserDataFile::Parse(std::span<const uint8_t>(image.data(), got));
}

void CMyAccountStore::WriteAccount(const SMyAccount& account) {
    TFileRefPtr folder = FindAccountFolder(account.login.View());
    TFileRefPtr record = UFileSys::NewFromText(*folder, {}, kRecordFileName, kFindRecord);
    UFileSys::WriteFileAtomically(record.get(), CMyUserDataFile::Build(account), kRecordMode);
}

void CMyAccountStore::DeleteAccount(std::string_view login) {
    const std::string entry = FindEntryName(login);
    FolderOfEntry(entry);  // the account must be there, and be a folder
    // The entry itself goes, never an alias's target: deleting an account
    // reaches nothing outside "Users".
    UFileSys::MoveToTrash(UFileSys::NewFromText(usersFolder_, {}, entry, 0).get());
}

// ---- Roots ----

TFileRefPtr CMyAccountStore::PrivateRoot(std::string_view login,
                                         std::string_view folderName) const {
    TFileRefPtr account = AccountFolderOrNull(login);
    if (!account) return nullptr;
    if (TFileRefPtr own = UFileSys::NewFromText(*account, {}, folderName, kFindOwnRoot)) return own;
    const std::string alias = std::string(folderName) + std::string(kAliasSuffix);
    return UFileSys::NewFromText(*account, {}, alias, kFindOwnRoot | fsOpt_ResolveAliases);
}

TFileRefPtr CMyAccountStore::GetFilesRoot(std::string_view login,
                                          const CFileRef& sharedFiles) const {
    TFileRefPtr own = PrivateRoot(login, "Files");
    return own ? std::move(own) : UFileSys::Clone(&sharedFiles);
}

TFileRefPtr CMyAccountStore::GetNewsRoot(std::string_view login, const CFileRef& sharedNews) const {
    TFileRefPtr own = PrivateRoot(login, "News");
    return own ? std::move(own) : UFileSys::Clone(&sharedNews);
}
