// The pieces that every command of corvane-admin shares: how it fails, how
// it finds and checks the server folder, and how it turns the operator's
// UTF-8 into the server's Mac Roman. The commands themselves are in
// CMyAdminAccounts.cpp (init and accounts), CMyAdminBans.cpp,
// CMyAdminPrefs.cpp, CMyAdminConfig.cpp (Server.conf), CMyAdminTls.cpp and
// CMyAdminLive.cpp (what acts on a running server only, over its control
// socket: CMyAdminControl.h); each takes the words its command line gave
// it, read by CMyAdminCommandLine.cpp.
//
// A command raises SUsageError for a wrong command line (exit 2) and
// SFailure for an operation that cannot be done (exit 1); either carries the
// one line that says what and why.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/SError.h"
#include "protocol/SAccessBits.h"
#include "store/CMyPasswords.h"
#include "store/CMyServerConf.h"
#include "tools/UAccountOptions.h"
#include "tools/UCommandLine.h"

class CMyFolderLock;

namespace CMyAdminTool {

constexpr const char* kServerName = "corvane-server";
constexpr const char* kResourceName = "cvserver.dat";
// The server's windows, a module that init copies along when the tool has it.
constexpr const char* kWindowsModuleName = "corvane-windows.so";

using UCommandLine::SUsageError;
struct SFailure {
    std::string text;
};

[[noreturn]] void Usage(std::string text);
[[noreturn]] void Fail(std::string text);
std::string Quoted(std::string_view text);

// The folder that holds the running tool ("" when it cannot be told).
std::string ToolFolder();
// The folder of a command without --dir: the current folder when it holds a
// server (corvane-server, as every command checks), else the folder of the
// server beside the tool, else the current folder (which the command's check
// then refuses).
std::string DefaultFolder();
// Tells the operator, on standard error, which folder a change went to: the
// folder was found without --dir as often as with it.
void SayChanged(const std::string& dir);
// True when the folder holds a server, or a part of one, already.
bool HoldsServer(const std::string& dir);

enum class EUse { read, change };
// Fails unless dir is a server's folder (it holds corvane-server) and, for a
// change, the tool runs as the folder's owner: files that another user (root,
// say) made there the server could not rewrite or delete.
void CheckServerFolder(const std::string& dir, EUse use = EUse::read);
// Takes the server's folder lock, held for the whole change, or fails with
// "the server in DIR is running; quit it first".
void TakeFolderLock(CMyFolderLock& lock, const std::string& dir);

// A text of the command line in Mac Roman; a usage error above `max` bytes.
std::string MacRoman(std::string_view utf8, size_t max, std::string_view what);
// A login of the command line; a usage error when it is too long or names
// no account.
std::string Login(std::string_view utf8);
// Mac Roman to UTF-8, for what the tool prints.
std::string Shown(std::string_view macRoman);
// The error's text in UTF-8.
std::string ErrorText(const SError& error);

// The password from the file (its first line), else from standard input when
// it is not a terminal (its first line), else asked twice on the terminal
// without echo; digested as the server keeps it. Fails above 32 bytes.
CMyPassword ReadPassword(const std::optional<std::string>& file, std::string_view login);

// The folder's Server.conf; fails with the file's line and column of a mistake.
SMyServerConf ReadConf(const std::string& dir);

// The commands, with the words of their command lines.
struct SInitWords {
    std::string dir;
    std::optional<std::string> admin;  // the administrator's login; default "admin"
    std::optional<std::string> passwordFile;
    bool noGuest = false;
};
void Init(const SInitWords& words);
void Account(const std::string& dir, EAccountCommand command, const SAccountWords& words);
void AccountList(const std::string& dir);

void BanList(const std::string& dir);
void BanAdd(const std::string& dir, const std::string& address,
            const std::optional<std::string>& reason);
// remove, enable or disable: every entry of the address.
void BanChange(const std::string& dir, const std::string& verb, const std::string& address);
void BanTempList(const std::string& dir);
void BanTempLift(const std::string& dir, const std::string& address);

void PrefsShow(const std::string& dir);
void PrefsSet(const std::string& dir, const std::string& name, const std::string& value);
void ConfigShow(const std::string& dir);
void ConfigSet(const std::string& dir, const std::string& key, const std::string& value);

struct STlsInitWords {
    std::optional<std::string> name;  // the host the certificate names
    std::optional<std::string> days;
    bool force = false;
};
void TlsInit(const std::string& dir, const STlsInitWords& words);
void TlsShow(const std::string& dir);

// What acts on the folder's running server only.
void Status(const std::string& dir, bool asJson);
void Who(const std::string& dir, bool asJson);
void Kick(const std::string& dir, const std::string& target, bool ban,
          const std::optional<std::string>& reason);
void Broadcast(const std::string& dir, const std::string& text);
void Reload(const std::string& dir);
void Quit(const std::string& dir, const std::optional<std::string>& polite, bool now);
void Metrics(const std::string& dir);

}  // namespace CMyAdminTool
