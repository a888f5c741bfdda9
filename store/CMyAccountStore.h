// The account store: the "Users" folder beside the program, one folder per
// account, each holding its record "UserData" (CMyUserDataFile.h) and,
// optionally, a private "Files" and "News" folder that replace the shared
// ones for that account.
//
// Logins and folders. A login names the folder FolderNameOf(login): every
// carriage return, '/' and '\' becomes '-', and so does a leading '.'. The
// host compares names with regard to case, the accounts do not: the account
// of a login is the entry of "Users" whose name is its folder name without
// regard to the case of the ASCII letters (the exact name first when it is a
// folder; among several others the first in byte order), or else an alias of
// that name with ".lnk" appended, which is followed. An empty login, or one
// holding a NUL byte, names no account, never the "Users" folder itself.
//
// Errors (SError), as the log-in and administration handlers tell them apart:
//   account missing           class 4 code 104 (fsErr_FolderNotFound), or 102
//                             (fsErr_PathNotFound) for a hidden account folder
//   login taken on creation   class 4 code 115 (fsErr_AlreadyExists)
//   anything else             a "UserData" that is missing (class 4 code 103),
//                             not a file (124), too short (class 1 code 8), of
//                             another version (class 1 code 7), host failures
//
// Reading never changes anything on disk. Records are written whole and
// atomically (a temporary file renamed over "UserData"). Main thread only.
#pragma once

#include <string>
#include <string_view>

#include "framework/UFileRef.h"
#include "store/SMyAccount.h"

class CMyAccountStore {
public:
    static constexpr const char* kUsersFolderName = "Users";
    static constexpr const char* kRecordFileName = "UserData";

    // The store in the "Users" folder that `usersFolder` names (its path is
    // copied; the folder is made at start-up and need not exist yet).
    explicit CMyAccountStore(const CFileRef& usersFolder);

    // The folder name of a login (see above). Does not look at the disk.
    static std::string FolderNameOf(std::string_view login);
    // False for the logins that name no account: empty, or holding a NUL byte.
    static bool NamesAccount(std::string_view login);

    // Creates the folder of the account's login and writes its "UserData".
    // Raises fsErr_AlreadyExists when "Users" holds anything that the login
    // reaches (also a login differing only in case, or its alias), and
    // fsErr_BadName for a login that names no account; neither touches the
    // disk. A failure after the folder was made removes the record and the
    // folder again before the error is raised.
    void NewAccount(const SMyAccount& account);

    // The account of a login (any case). Raises as listed above: missing
    // account, a hidden account folder, a missing or damaged "UserData".
    // The password is returned only in stored form (CMyPassword).
    SMyAccount ReadAccount(std::string_view login) const;

    // Rewrites "UserData" of the existing account that the record's login
    // reaches (any case; the folder keeps its name, the record the login's
    // case as given). Raises the missing-account error, fsErr_FileNotFound
    // when the folder holds no "UserData", or the host's error; on failure
    // the old record is untouched.
    void WriteAccount(const SMyAccount& account);

    // Moves the account's entry in "Users" (its folder with everything in it,
    // or the alias that stood for it) into the host's trash, without asking.
    // Raises the missing-account error, or fsErr_NotAFolder when the entry is
    // a file; an entry that vanishes meanwhile is not an error.
    void DeleteAccount(std::string_view login);

    // The root of a client's file (news) requests, looked up afresh for each
    // request: the "Files" ("News") folder of the login's account when it is
    // a folder (or an alias to one, named "Files.lnk"), else a copy of the
    // shared folder reference. A login that reaches no account gets the
    // shared folder. Never raises for what is or is not on the disk.
    TFileRefPtr GetFilesRoot(std::string_view login, const CFileRef& sharedFiles) const;
    TFileRefPtr GetNewsRoot(std::string_view login, const CFileRef& sharedNews) const;

    // The account folder of a login, aliases followed: raises as ReadAccount's
    // first step (missing account, fsErr_NotAFolder), hidden folders included.
    TFileRefPtr FindAccountFolder(std::string_view login) const;

    const CFileRef& UsersFolder() const { return usersFolder_; }

private:
    // The name of the entry in "Users" that the login reaches, or empty.
    std::string FindEntryName(std::string_view login) const;
    // The account folder that an entry of "Users" stands for, aliases
    // followed; raises the missing-account error or fsErr_NotAFolder.
    TFileRefPtr FolderOfEntry(const std::string& entry) const;
    // The account folder, aliases followed, or null when there is none.
    TFileRefPtr AccountFolderOrNull(std::string_view login) const;
    TFileRefPtr PrivateRoot(std::string_view login, std::string_view folderName) const;

    CFileRef usersFolder_;  // the "Users" folder; constant after construction
};
