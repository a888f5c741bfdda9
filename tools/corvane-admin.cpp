// corvane-admin: the operator's command-line tool for a server folder.
//
//   corvane-admin [--dir DIR] COMMAND ...
//
// It works on the folder's own files with the server's own modules (account
// store, password digests, ban list, preferences), so what it writes is what
// the server would have written. Accounts may change while the server runs
// (the server reads an account at each log-in); the ban list and the settings
// may not, since a running server writes them back itself, so those changes
// take the server's folder lock first and are refused while it is held.
//
// Exit status: 0 done, 1 the operation failed (one line on standard error
// says what and why), 2 the command line is wrong.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/SError.h"
#include "framework/UError.h"
#include "framework/UFileHost.h"
#include "framework/UFileRef.h"
#include "framework/UText.h"
#include "server/admin/CMyPrefs.h"
#include "server/admin/CMyPrefsValues.h"
#include "server/core/CMyFolderLock.h"
#include "server/users/CMyAccessNames.h"
#include "server/users/CMyAccountStore.h"
#include "server/users/CMyBanAddress.h"
#include "server/users/CMyBanFile.h"
#include "server/users/CMyBanList.h"
#include "server/users/CMyPasswords.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kServerName = "corvane-server";
constexpr const char* kResourceName = "cvserver.dat";
constexpr const char* kUsage =
    "usage: corvane-admin [--dir DIR] COMMAND ...\n"
    "  init DIR [--admin LOGIN] [--password-file F] [--no-guest]\n"
    "  account add LOGIN [--name NAME] [--password-file F] [--access LIST]\n"
    "  account modify LOGIN [--name NAME] [--password-file F | --no-password] [--access LIST]\n"
    "  account delete LOGIN\n"
    "  account show LOGIN\n"
    "  account list\n"
    "  ban list\n"
    "  ban add ADDRESS [--reason TEXT]\n"
    "  ban remove|enable|disable ADDRESS\n"
    "  prefs show\n"
    "  prefs set NAME VALUE\n"
    "LIST: comma-separated presets (guest, user, admin) and privilege names\n"
    "(DownloadFile, SendChat, ...); -NAME takes one away. A new account gets\n"
    "guest unless --access says otherwise.\n";

// A command line that is wrong: exit 2.
struct SUsageError {
    std::string text;
};
// An operation that cannot be done: exit 1.
struct SFailure {
    std::string text;
};

[[noreturn]] void Usage(std::string text) {
    throw SUsageError{std::move(text)};
}
[[noreturn]] void Fail(std::string text) {
    throw SFailure{std::move(text)};
}

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// The command's words after the global options, with its own options taken
// out one by one.
class CArgs {
public:
    explicit CArgs(std::vector<std::string> words) : words_(std::move(words)) {}

    // Takes "--name VALUE" wherever it stands; a second one is a usage error.
    std::optional<std::string> Option(std::string_view name) {
        std::optional<std::string> value;
        for (size_t i = 0; i < words_.size();) {
            if (words_[i] != name) {
                ++i;
                continue;
            }
            if (value) Usage(std::string(name) + " is given twice");
            if (i + 1 >= words_.size()) Usage(std::string(name) + " needs a value");
            value = words_[i + 1];
            words_.erase(words_.begin() + long(i), words_.begin() + long(i) + 2);
        }
        return value;
    }
    bool Flag(std::string_view name) {
        auto it = std::find(words_.begin(), words_.end(), name);
        if (it == words_.end()) return false;
        words_.erase(it);
        return true;
    }
    // The next word that is not an option; what names it says what is missing.
    std::string Next(std::string_view what) {
        if (words_.empty()) Usage("missing " + std::string(what));
        if (words_.front().starts_with("--")) Usage("unknown option " + words_.front());
        std::string word = words_.front();
        words_.erase(words_.begin());
        return word;
    }
    // Every word must have been taken.
    void End() const {
        if (words_.empty()) return;
        if (words_.front().starts_with("--")) Usage("unknown option " + words_.front());
        Usage("unexpected " + Quoted(words_.front()));
    }

private:
    std::vector<std::string> words_;
};

// ------------------------------------------------------------ the folder

std::string ToolFolder() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

// --dir, else the folder of the server beside the tool, else the current one.
std::string DefaultFolder() {
    std::string tool = ToolFolder();
    if (!tool.empty() && fs::is_regular_file(fs::path(tool) / kServerName)) return tool;
    return ".";
}

bool HoldsServer(const std::string& dir) {
    std::error_code error;
    return fs::exists(fs::path(dir) / kServerName, error) ||
           fs::exists(fs::path(dir) / kResourceName, error) ||
           fs::exists(fs::path(dir) / CMyAccountStore::kUsersFolderName, error);
}

enum class EUse { read, change };

// A change is made as the folder's owner, the user the server runs as:
// files that another user (root, say) made there the server could not
// rewrite or delete.
void CheckServerFolder(const std::string& dir, EUse use = EUse::read) {
    std::error_code error;
    if (!fs::is_directory(dir, error)) Fail(dir + " is not a folder");
    if (!fs::is_regular_file(fs::path(dir) / kServerName, error))
        Fail(dir + " is not a server folder (it holds no " + kServerName + ")");
    struct stat st;
    if (use == EUse::change && stat(dir.c_str(), &st) == 0 && st.st_uid != geteuid()) {
        const passwd* owner = getpwuid(st.st_uid);
        std::string name = owner ? owner->pw_name : std::to_string(st.st_uid);
        Fail(dir + " belongs to the user " + name + "; make changes as that user (sudo -u " + name +
             " corvane-admin ...)");
    }
}

// The ban list and the settings belong to a running server: it writes them
// itself. Held for the whole change, so that no server starts meanwhile.
void TakeFolderLock(CMyFolderLock& lock, const std::string& dir) {
    if (!lock.Take(dir)) Fail("the server in " + dir + " is running; quit it first");
}

// ------------------------------------------------------------ texts

// A text from the command line in the server's Mac Roman, at most `max` bytes.
std::string MacRoman(std::string_view utf8, size_t max, std::string_view what) {
    std::string text = UText::Utf8ToMacRoman(utf8);
    if (text.size() > max)
        Usage(std::string(what) + " " + Quoted(utf8) + " is too long (at most " +
              std::to_string(max) + " bytes)");
    return text;
}

std::string Login(std::string_view utf8) {
    std::string login = MacRoman(utf8, SMyAccount::kMaxLogin, "the login");
    if (!CMyAccountStore::NamesAccount(login))
        Usage("the login " + Quoted(utf8) + " names no account");
    return login;
}

std::string Shown(std::string_view macRoman) {
    return UText::MacRomanToUtf8(macRoman);
}

SAccessBits AccessFrom(std::string_view list, SAccessBits access) {
    if (std::optional<std::string> bad = CMyAccessNames::Apply(list, access))
        Usage("unknown privilege " + Quoted(*bad) + " (names are DownloadFile, SendChat, ... or " +
              "the presets guest, user, admin)");
    return access;
}

// ------------------------------------------------------------ passwords

std::string FirstLine(std::istream& in) {
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string AskWithoutEcho(const char* prompt) {
    fputs(prompt, stderr);
    fflush(stderr);
    termios saved;
    bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line = FirstLine(std::cin);
    if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    fputs("\n", stderr);
    return line;
}

// The password from the file, else from standard input when it is not a
// terminal (its first line), else asked twice on the terminal.
CMyPassword ReadPassword(const std::optional<std::string>& file, std::string_view login) {
    std::string typed;
    if (file) {
        std::ifstream in(*file);
        if (!in) Fail("cannot read the password file " + *file + ": " + strerror(errno));
        typed = FirstLine(in);
    } else if (!isatty(STDIN_FILENO)) {
        typed = FirstLine(std::cin);
    } else {
        std::string prompt = "Password for " + std::string(login) + ": ";
        typed = AskWithoutEcho(prompt.c_str());
        if (AskWithoutEcho("The same password again: ") != typed) Fail("the passwords differ");
    }
    std::string bytes = UText::Utf8ToMacRoman(typed);
    if (bytes.size() > CMyPasswords::kMaxPasswordSize)
        Fail("the password is longer than " + std::to_string(CMyPasswords::kMaxPasswordSize) +
             " bytes");
    return CMyPassword::Digested(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// ------------------------------------------------------------ accounts

bool IsMissingAccount(const SError& error) {
    return error.Is(errClass_FileSys, fsErr_FolderNotFound) ||
           error.Is(errClass_FileSys, fsErr_PathNotFound);
}

std::string ErrorText(const SError& error) {
    return Shown(UError::GetText(error));
}

// The account store's error for an operation on the login's account.
[[noreturn]] void FailOnAccount(const SError& error, const char* operation,
                                const std::string& login) {
    if (IsMissingAccount(error)) Fail("no account with login " + Quoted(Shown(login)));
    Fail(std::string("cannot ") + operation + " the account " + Quoted(Shown(login)) + ": " +
         ErrorText(error));
}

CMyAccountStore Store(const std::string& dir) {
    return CMyAccountStore(CFileRef(UFileHost::Join(dir, CMyAccountStore::kUsersFolderName)));
}

SMyAccount ReadAccount(const CMyAccountStore& store, const std::string& login) {
    try {
        return store.ReadAccount(login);
    } catch (const SError& error) {
        FailOnAccount(error, "read", login);
    }
}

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

void AccountAdd(const std::string& dir, CArgs& args) {
    std::optional<std::string> name = args.Option("--name");
    std::optional<std::string> passwordFile = args.Option("--password-file");
    std::optional<std::string> access = args.Option("--access");
    std::string login = Login(args.Next("LOGIN"));
    args.End();
    std::string shownName = name ? MacRoman(*name, SMyAccount::kMaxName, "the name") : login;
    SAccessBits bits = AccessFrom(access.value_or("guest"), {});
    CheckServerFolder(dir, EUse::change);
    std::error_code error;  // the server makes "Users" at start-up; so may the tool
    fs::create_directory(fs::path(dir) / CMyAccountStore::kUsersFolderName, error);
    CMyAccountStore store = Store(dir);
    NewAccount(store,
               MakeAccount(login, shownName, ReadPassword(passwordFile, Shown(login)), bits));
}

void AccountModify(const std::string& dir, CArgs& args) {
    std::optional<std::string> name = args.Option("--name");
    std::optional<std::string> passwordFile = args.Option("--password-file");
    bool noPassword = args.Flag("--no-password");
    std::optional<std::string> access = args.Option("--access");
    std::string login = Login(args.Next("LOGIN"));
    args.End();
    if (passwordFile && noPassword) Usage("--password-file and --no-password exclude each other");
    std::optional<std::string> newName;
    if (name) newName = MacRoman(*name, SMyAccount::kMaxName, "the name");
    CheckServerFolder(dir, EUse::change);
    CMyAccountStore store = Store(dir);
    SMyAccount account = ReadAccount(store, login);
    if (access) account.access = AccessFrom(*access, account.access);
    if (newName) account.name.Assign(*newName);
    if (noPassword) account.password = CMyPassword();
    if (passwordFile) account.password = ReadPassword(passwordFile, Shown(login));
    try {
        store.WriteAccount(account);
    } catch (const SError& error) {
        FailOnAccount(error, "modify", login);
    }
}

void AccountDelete(const std::string& dir, CArgs& args) {
    std::string login = Login(args.Next("LOGIN"));
    args.End();
    CheckServerFolder(dir, EUse::change);
    try {
        Store(dir).DeleteAccount(login);
    } catch (const SError& error) {
        FailOnAccount(error, "delete", login);
    }
}

void AccountShow(const std::string& dir, CArgs& args) {
    std::string login = Login(args.Next("LOGIN"));
    args.End();
    CheckServerFolder(dir);
    SMyAccount account = ReadAccount(Store(dir), login);
    std::string names;
    for (const std::string& privilege : CMyAccessNames::Names(account.access))
        names += (names.empty() ? "" : ",") + privilege;
    printf("login %s\nname %s\naccess %s\npassword %s\n", Shown(account.login.View()).c_str(),
           Shown(account.name.View()).c_str(), names.c_str(),
           account.password.IsEmpty() ? "none" : "set");
}

// Every entry of "Users" that is an account the server can read, by the
// login its record keeps, in byte order.
void AccountList(const std::string& dir, CArgs& args) {
    args.End();
    CheckServerFolder(dir);
    CMyAccountStore store = Store(dir);
    std::vector<std::string> logins;
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(dir) / CMyAccountStore::kUsersFolderName, error)) {
        std::string name = entry.path().filename().string();
        if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".lnk") == 0)
            name.resize(name.size() - 4);
        try {
            logins.push_back(store.ReadAccount(name).login.Str());
        } catch (const SError&) {
            // Not an account the server would log in (hidden, damaged, a stray file).
        }
    }
    if (error) Fail("cannot list " + dir + "/Users: " + error.message());
    std::sort(logins.begin(), logins.end());
    logins.erase(std::unique(logins.begin(), logins.end()), logins.end());
    for (const std::string& login : logins) printf("%s\n", Shown(login).c_str());
}

void Account(const std::string& dir, CArgs& args) {
    std::string verb = args.Next("an account command (add, modify, delete, show, list)");
    if (verb == "add") return AccountAdd(dir, args);
    if (verb == "modify") return AccountModify(dir, args);
    if (verb == "delete") return AccountDelete(dir, args);
    if (verb == "show") return AccountShow(dir, args);
    if (verb == "list") return AccountList(dir, args);
    Usage("unknown account command " + Quoted(verb));
}

// ------------------------------------------------------------ init

void CopyBeside(const std::string& from, const std::string& to, const char* name) {
    std::error_code error;
    fs::copy_file(fs::path(from) / name, fs::path(to) / name, error);
    if (error) Fail(std::string("cannot copy ") + name + " into " + to + ": " + error.message());
}

void Init(CArgs& args) {
    std::string login = Login(args.Option("--admin").value_or("admin"));
    std::optional<std::string> passwordFile = args.Option("--password-file");
    bool guest = !args.Flag("--no-guest");
    std::string dir = args.Next("DIR");
    args.End();
    if (guest && CMyAccountStore::FolderNameOf(login) == "guest")
        Usage("the administrator cannot be \"guest\" unless --no-guest is given");
    std::string tool = ToolFolder();
    for (const char* name : {kServerName, kResourceName})
        if (tool.empty() || !fs::is_regular_file(fs::path(tool) / name))
            Fail(std::string("there is no ") + name + " beside corvane-admin to copy");
    if (HoldsServer(dir)) Fail(dir + " already holds a server");
    // Asked before anything is made, so that a mistyped password leaves nothing.
    CMyPassword password = ReadPassword(passwordFile, Shown(login));
    if (password.IsEmpty()) Fail("the administrator needs a password; none was given");

    std::error_code error;
    fs::create_directories(dir, error);
    if (error) Fail("cannot make " + dir + ": " + error.message());
    CopyBeside(tool, dir, kServerName);
    CopyBeside(tool, dir, kResourceName);
    for (const char* folder : {"Files", "Files/Uploads", "Files/Drop Box", "News", "Users"}) {
        fs::create_directory(fs::path(dir) / folder, error);
        if (error) Fail("cannot make " + dir + "/" + folder + ": " + error.message());
    }
    CMyAccountStore store = Store(dir);
    NewAccount(store,
               MakeAccount(login, login, std::move(password), *CMyAccessNames::Preset("admin")));
    if (guest)
        NewAccount(store,
                   MakeAccount("guest", "guest", CMyPassword(), *CMyAccessNames::Preset("guest")));
}

// ------------------------------------------------------------ bans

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

uint32_t Address(std::string_view text) {
    std::optional<uint32_t> address = CMyBanAddress::Parse(text);
    if (!address) Usage(Quoted(text) + " is not an IPv4 address (four numbers 0 to 255 with dots)");
    return *address;
}

void BanList(const std::string& dir, CArgs& args) {
    args.End();
    CheckServerFolder(dir);
    for (const SBanEntry& entry : LoadBans(dir))
        printf("%s %s %s %s\n", CMyBanAddress::Text(entry.address).c_str(),
               entry.enabled ? "enabled" : "disabled", Shown(entry.date.View()).c_str(),
               Shown(entry.reason.View()).c_str());
}

void BanAdd(const std::string& dir, CArgs& args) {
    std::string reason =
        MacRoman(args.Option("--reason").value_or(""), SBanEntry::kMaxReason, "the reason");
    uint32_t address = Address(args.Next("ADDRESS"));
    args.End();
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
}

// remove, enable, disable: every entry of the address.
void BanChange(const std::string& dir, CArgs& args, const std::string& verb) {
    uint32_t address = Address(args.Next("ADDRESS"));
    args.End();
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
}

void Ban(const std::string& dir, CArgs& args) {
    std::string verb = args.Next("a ban command (list, add, remove, enable, disable)");
    if (verb == "list") return BanList(dir, args);
    if (verb == "add") return BanAdd(dir, args);
    if (verb == "remove" || verb == "enable" || verb == "disable")
        return BanChange(dir, args, verb);
    Usage("unknown ban command " + Quoted(verb));
}

// ------------------------------------------------------------ prefs

void Prefs(const std::string& dir, CArgs& args) {
    std::string verb = args.Next("a prefs command (show, set)");
    if (verb == "show") {
        args.End();
        CheckServerFolder(dir);
        for (const auto& [name, value] : CMyPrefsValues::Show(CMyPrefs::Load(dir).settings))
            printf("%s %s\n", name.c_str(), value.c_str());
        return;
    }
    if (verb != "set") Usage("unknown prefs command " + Quoted(verb));
    std::string name = args.Next("NAME");
    std::string value = args.Next("VALUE");
    args.End();
    CheckServerFolder(dir, EUse::change);
    CMyFolderLock lock;
    TakeFolderLock(lock, dir);
    SMySettings settings = CMyPrefs::Load(dir).settings;
    if (std::optional<std::string> problem = CMyPrefsValues::Set(settings, name, value))
        Usage(*problem);
    try {
        CMyPrefs::Save(dir, settings);
    } catch (const SError& error) {
        Fail("cannot write " + dir + "/" + CMyPrefs::kFileName + ": " + ErrorText(error));
    }
}

int Run(std::vector<std::string> words) {
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--help" || words[i] == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    CArgs args(std::move(words));
    std::optional<std::string> dir = args.Option("--dir");
    std::string command = args.Next("a command (init, account, ban, prefs)");
    if (command == "init") {
        if (dir) Usage("init takes its folder as its argument, not --dir");
        Init(args);
        return 0;
    }
    std::string folder = dir.value_or(DefaultFolder());
    if (command == "account") {
        Account(folder, args);
    } else if (command == "ban") {
        Ban(folder, args);
    } else if (command == "prefs") {
        Prefs(folder, args);
    } else {
        Usage("unknown command " + Quoted(command));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const SUsageError& error) {
        fprintf(stderr, "corvane-admin: %s\n", error.text.c_str());
        return 2;
    } catch (const SFailure& error) {
        fprintf(stderr, "corvane-admin: %s\n", error.text.c_str());
        return 1;
    } catch (const SError& error) {
        fprintf(stderr, "corvane-admin: %s\n", ErrorText(error).c_str());
        return 1;
    } catch (const std::exception& error) {
        fprintf(stderr, "corvane-admin: %s\n", error.what());
        return 1;
    }
}
