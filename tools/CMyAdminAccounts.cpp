// corvane-admin init and account: server folders and accounts, through the
// server's own account store, so that folder names, letter case and digests
// are the server's. Accounts may change while the server runs; it reads an
// account afresh at each log-in.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "framework/UFileHost.h"
#include "framework/UFileRef.h"
#include "protocol/CMyAccessNames.h"
#include "store/CMyAccountStore.h"
#include "tools/CMyAdminTool.h"

namespace CMyAdminTool {

namespace {

namespace fs = std::filesystem;

// Both codes are reported as a login without an account, so that the operator reads the login and
// not a file error.
bool IsMissingAccount(const SError& error) {
    return error.Is(errClass_FileSys, fsErr_FolderNotFound) ||
           error.Is(errClass_FileSys, fsErr_PathNotFound);
}

// The account store's error for an operation on the login's account.
[[noreturn]] void FailOnAccount(const SError& error, const char* operation,
                                const std::string& login) {
    // Fail must not return: the line below would otherwise report the same error again, and this
    // function promises its callers not to come back.
    if (IsMissingAccount(error)) Fail("no account with login " + Quoted(Shown(login)));
    Fail(std::string("cannot ") + operation + " the account " + Quoted(Shown(login)) + ": " +
         ErrorText(error));
}

// Only builds the store on the "Users" folder inside dir. Callers check or make the server folder
// first.
CMyAccountStore Store(const std::string& dir) {
    return CMyAccountStore(CFileRef(UFileHost::Join(dir, CMyAccountStore::kUsersFolderName)));
}

// Needs no return after the catch, because FailOnAccount never comes back.
SMyAccount ReadAccount(const CMyAccountStore& store, const std::string& login) {
    try {
        return store.ReadAccount(login);
    } catch (const SError& error) {
        FailOnAccount(error, "read", login);
    }
}

// Does not look for the login beforehand; the store's own fsErr_AlreadyExists tells a duplicate
// from other failures.
void NewAccount(CMyAccountStore& store, const SMyAccount& account) {
    try {
        store.NewAccount(account);
    } catch (const SError& error) {
        std::string login = Quoted(Shown(account.login.View()));
        if (error.Is(errClass_FileSys, fsErr_AlreadyExists))
            Fail("there is already an account with the login " + login);
        Fail("cannot create the account " + login + ": " + ErrorText(error));
    }
}

SMyAccount MakeAccount(const std::string& login, const std::string& name, CMyPassword password,
                       SAccessBits access) {
    SMyAccount account;
    account.login.Assign(login);
    account.name.Assign(name);
    account.password = std::move(password);
    account.access = access;
    return account;
}

SAccessBits AccessOf(std::optional<std::string> problem, SAccessBits access) {
    if (problem) Usage(*problem);
    return access;
}

// Login, name and access are judged before the folder is touched, so a wrong command line changes
// nothing in it.
void AccountAdd(const std::string& dir, const SAccountWords& words) {
    std::string login = Login(words.login);
    // Without --name the login, already converted, serves as the name too.
    std::string shownName =
        words.name ? MacRoman(*words.name, SMyAccount::kMaxName, "the name") : login;
    SAccessBits bits;
    bits = AccessOf(UAccountOptions::Apply(words.access.value_or("guest"), bits), bits);
    CheckServerFolder(dir, EUse::change);
    std::error_code error;  // the server makes "Users" at start-up; so may the tool
    // A folder that exists is no error here. The result is not read; what a failure leads to is
    // left for the store to report.
    fs::create_directory(fs::path(dir) / CMyAccountStore::kUsersFolderName, error);
    CMyAccountStore store = Store(dir);
    // The password is read while the arguments are built, so if that fails the store has not yet
    // been asked to make an account.
    NewAccount(store,
               MakeAccount(login, shownName, ReadPassword(words.passwordFile, Shown(login)), bits));
    SayChanged(dir);
}

// Reads the whole record, changes only what the words name and writes it back, so the other fields
// keep their values. Reading first also reports an unknown login before a password is asked for.
void AccountModify(const std::string& dir, const SAccountWords& words) {
    std::string login = Login(words.login);
    std::optional<std::string> newName;
    if (words.name) newName = MacRoman(*words.name, SMyAccount::kMaxName, "the name");
    CheckServerFolder(dir, EUse::change);
    CMyAccountStore store = Store(dir);
    SMyAccount account = ReadAccount(store, login);
    if (words.access)
        account.access =
            AccessOf(UAccountOptions::Change(*words.access, account.access), account.access);
    if (newName) account.name.Assign(*newName);
    // The order matters if both are set: the password from the file is assigned last and stands.
    if (words.noPassword) account.password = CMyPassword();
    if (words.passwordFile) account.password = ReadPassword(words.passwordFile, Shown(login));
    try {
        store.WriteAccount(account);
    } catch (const SError& error) {
        FailOnAccount(error, "modify", login);
    }
    SayChanged(dir);
}

// Makes no check that the account exists; the store's error is turned into the message that names
// the login.
void AccountDelete(const std::string& dir, const SAccountWords& words) {
    std::string login = Login(words.login);
    CheckServerFolder(dir, EUse::change);
    try {
        Store(dir).DeleteAccount(login);
    } catch (const SError& error) {
        FailOnAccount(error, "delete", login);
    }
    SayChanged(dir);
}

void AccountShow(const std::string& dir, const SAccountWords& words) {
    std::string login = Login(words.login);
    CheckServerFolder(dir);
    SMyAccount account = ReadAccount(Store(dir), login);
    std::string names;
    // Commas go between names only, so an account without privileges prints an empty access value.
    for (const std::string& privilege : CMyAccessNames::Names(account.access))
        names += (names.empty() ? "" : ",") + privilege;
    // Of the password only its presence is told, "set" or "none", never the stored form.
    printf("login %s\nname %s\naccess %s\npassword %s\n", Shown(account.login.View()).c_str(),
           Shown(account.name.View()).c_str(), names.c_str(),
           account.password.IsEmpty() ? "none" : "set");
}

}  // namespace

// Every entry of "Users" that is an account the server can read, by the
// login its record keeps, in byte order.
void AccountList(const std::string& dir) {
    CheckServerFolder(dir);
    CMyAccountStore store = Store(dir);
    std::vector<std::string> logins;
    std::error_code error;
    // If the folder cannot be opened, the iterator equals the end and the loop runs zero times.
    // Nothing in the loop touches error, so it can be tested afterwards.
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(dir) / CMyAccountStore::kUsersFolderName, error)) {
        std::string name = entry.path().filename().string();
        // A shortcut is looked up by its name without the ending, in any letter case: "bob.LNK" is
        // asked for as "bob". The size test keeps a bare ".lnk" whole.
        if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".lnk") == 0)
            name.resize(name.size() - 4);
        try {
            logins.push_back(store.ReadAccount(name).login.Str());
        } catch (const SError&) {
            // Not an account the server would log in (hidden, damaged, a stray file).
        }
    }
    if (error) Fail("cannot list " + dir + "/Users: " + error.message());
    // unique drops only neighbouring equals, so the sort must come first. Two entries can lead to
    // one login, as when "bob" and "bob.lnk" both stand in the folder.
    std::sort(logins.begin(), logins.end());
    logins.erase(std::unique(logins.begin(), logins.end()), logins.end());
    for (const std::string& login : logins) printf("%s\n", Shown(login).c_str());
}

namespace {

// Called without copy options, copy_file reports an existing target as an error, so a file already
// in the new folder is not overwritten.
void CopyBeside(const std::string& from, const std::string& to, const char* name) {
    std::error_code error;
    fs::copy_file(fs::path(from) / name, fs::path(to) / name, error);
    if (error) Fail(std::string("cannot copy ") + name + " into " + to + ": " + error.message());
}

}  // namespace

void Account(const std::string& dir, EAccountCommand command, const SAccountWords& words) {
    switch (command) {
        case EAccountCommand::add:
            return AccountAdd(dir, words);
        case EAccountCommand::modify:
            return AccountModify(dir, words);
        case EAccountCommand::show:
            return AccountShow(dir, words);
        case EAccountCommand::remove:
            return AccountDelete(dir, words);
    }
}

// Works in two halves: first the words, the files to copy, the target and the password are
// checked, then things are made. The making goes from folder to files to subfolders to accounts,
// since the store needs "Users" to be there.
void Init(const SInitWords& words) {
    std::string login = Login(words.admin.value_or("admin"));
    const std::optional<std::string>& passwordFile = words.passwordFile;
    bool guest = !words.noGuest;
    const std::string& dir = words.dir;
    // Compares the folder name the store derives, not the login as typed, because the two accounts
    // would meet in that folder.
    if (guest && CMyAccountStore::FolderNameOf(login) == "guest")
        Usage("the administrator cannot be \"guest\" unless --no-guest is given");
    std::string tool = ToolFolder();
    // Both required files are looked for before any copying. The Windows module is optional and is
    // copied further down only if present.
    for (const char* name : {kServerName, kResourceName})
        if (tool.empty() || !fs::is_regular_file(fs::path(tool) / name))
            Fail(std::string("there is no ") + name + " beside corvane-admin to copy");
    if (HoldsServer(dir)) Fail(dir + " already holds a server");
    // Asked before anything is made, so that a mistyped password leaves nothing.
    CMyPassword password = ReadPassword(passwordFile, Shown(login));
    // Stricter than adding an account, which has no such test of its own.
    if (password.IsEmpty()) Fail("the administrator needs a password; none was given");

    std::error_code error;
    // An existing folder is accepted, provided the check above found no server in it.
    fs::create_directories(dir, error);
    if (error) Fail("cannot make " + dir + ": " + error.message());
    CopyBeside(tool, dir, kServerName);
    CopyBeside(tool, dir, kResourceName);
    if (fs::is_regular_file(fs::path(tool) / kWindowsModuleName))
        CopyBeside(tool, dir, kWindowsModuleName);
    // create_directory makes one level only, so "Files" has to stand before the folders inside it.
    for (const char* folder : {"Files", "Files/Uploads", "Files/Drop Box", "News", "Users"}) {
        fs::create_directory(fs::path(dir) / folder, error);
        if (error) Fail("cannot make " + dir + "/" + folder + ": " + error.message());
    }
    CMyAccountStore store = Store(dir);
    // The preset is dereferenced as it comes, so "admin" must remain a name that Preset knows; the
    // same goes for "guest" below. The password is moved away and must not be used after this.
    NewAccount(store,
               MakeAccount(login, login, std::move(password), *CMyAccessNames::Preset("admin")));
    if (guest)
        NewAccount(store,
                   MakeAccount("guest", "guest", CMyPassword(), *CMyAccessNames::Preset("guest")));
    SayChanged(dir);
}

}  // namespace CMyAdminTool
