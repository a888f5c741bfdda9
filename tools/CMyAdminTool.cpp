/*
 * Holds what the commands share: ending with an error, finding and checking the server folder,
 * converting text and reading passwords. A command checks its folder first, asking for
 * EUse::change when it will write there itself, then takes the folder lock, and reports with
 * SayChanged once the change is made. Text from the operator arrives as UTF-8 and is turned into
 * Mac Roman before its length is checked; Shown turns it back for printing.
 */
#include "tools/CMyAdminTool.h"

#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "framework/UError.h"
#include "framework/UText.h"
#include "store/CMyAccountStore.h"
#include "store/CMyFolderLock.h"

namespace CMyAdminTool {

namespace fs = std::filesystem;

void Usage(std::string text) {
    UCommandLine::Usage(std::move(text));
}

// Does not return, and callers rely on that: ReadConf has no return statement after it. Being a
// throw, it also runs the destructors on its way out.
void Fail(std::string text) {
    throw SFailure{std::move(text)};
}

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Follows the link to the running program, so the result does not depend on the current folder or
// PATH. Empty when the link cannot be read.
std::string ToolFolder() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

// The current folder wins over the tool's own. When neither holds the server, "." is returned all
// the same, and CheckServerFolder then tells the operator what is missing.
std::string DefaultFolder() {
    std::error_code error;
    if (fs::is_regular_file(fs::path(".") / kServerName, error)) return ".";
    std::string tool = ToolFolder();
    if (!tool.empty() && fs::is_regular_file(fs::path(tool) / kServerName, error)) return tool;
    return ".";
}

// Goes to stderr, so that stdout carries only the command's own output. The full path is shown
// because dir may be just ".".
void SayChanged(const std::string& dir) {
    std::error_code error;
    fs::path shown = fs::weakly_canonical(fs::absolute(dir, error), error);
    if (error) shown = dir;
    fprintf(stderr, "corvane-admin: changed the server folder %s\n", shown.c_str());
}

// Any one of the three is enough, of whatever file type; CheckServerFolder is stricter and insists
// on kServerName as a regular file.
bool HoldsServer(const std::string& dir) {
    std::error_code error;
    return fs::exists(fs::path(dir) / kServerName, error) ||
           fs::exists(fs::path(dir) / kResourceName, error) ||
           fs::exists(fs::path(dir) / CMyAccountStore::kUsersFolderName, error);
}

void CheckServerFolder(const std::string& dir, EUse use) {
    std::error_code error;
    if (!fs::is_directory(dir, error)) Fail(dir + " is not a folder");
    if (!fs::is_regular_file(fs::path(dir) / kServerName, error))
        Fail(dir + " is not a server folder (it holds no " + kServerName + ")");
    struct stat st;
    // Files made by another user would belong to that user and not to the folder's owner. Root is
    // turned away too: its id 0 differs from an owner with id 1000.
    if (use == EUse::change && stat(dir.c_str(), &st) == 0 && st.st_uid != geteuid()) {
        const passwd* owner = getpwuid(st.st_uid);
        // A user id without a passwd entry is shown as its number.
        std::string name = owner ? owner->pw_name : std::to_string(st.st_uid);
        Fail(dir + " belongs to the user " + name + "; make changes as that user (runuser -u " +
             name + " -- corvane-admin ...)");
    }
}

// The ban list and the settings belong to a running server: it writes them
// itself. Held for the whole change, so that no server starts meanwhile.
void TakeFolderLock(CMyFolderLock& lock, const std::string& dir) {
    if (!lock.Take(dir)) Fail("the server in " + dir + " is running; quit it first");
}

std::string MacRoman(std::string_view utf8, size_t max, std::string_view what) {
    std::string text = UText::Utf8ToMacRoman(utf8);
    // Measured after the conversion, in which a character takes one byte: "é" is two bytes in
    // UTF-8 but counts as one here.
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

namespace {

std::string FirstLine(std::istream& in) {
    std::string line;
    std::getline(in, line);
    // A file with Windows line ends would otherwise add a carriage return to the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string AskWithoutEcho(const char* prompt) {
    fputs(prompt, stderr);
    fflush(stderr);
    termios saved;
    // Fails when stdin is no terminal; then there is no echo to turn off or to restore.
    bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also discards input typed before the prompt, so it cannot slip into the
        // password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line = FirstLine(std::cin);
    // The setting belongs to the terminal and outlasts the program; without this the shell would
    // stay without echo.
    if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter key was not echoed either, so the line is ended here.
    fputs("\n", stderr);
    return line;
}

}  // namespace

// A named file comes first, then the first line of piped input; only a person at a terminal is
// asked, and asked twice, because a slip cannot be seen.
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
    // Too long a password is refused, not cut short; the limit counts Mac Roman bytes, the same
    // ones that are digested below.
    if (bytes.size() > CMyPasswords::kMaxPasswordSize)
        Fail("the password is longer than " + std::to_string(CMyPasswords::kMaxPasswordSize) +
             " bytes");
    return CMyPassword::Digested(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string ErrorText(const SError& error) {
    return Shown(UError::GetText(error));
}

}  // namespace CMyAdminTool
