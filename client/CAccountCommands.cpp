// account add|show|modify|delete: the accounts of the server, over the wire,
// with the flags of the operator's tool.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "client/CClientCommands.h"
#include "client/CClientError.h"
#include "client/CClientText.h"
#include "framework/CFieldList.h"
#include "protocol/CMyAccessNames.h"
#include "protocol/TransactionIDs.h"
#include "protocol/ULoginText.h"

namespace CClientCommands {

namespace {

// Limits in bytes of the text as the server gets it, after conversion; kMaxName also caps the name
// that Read takes from a reply.
constexpr size_t kMaxLogin = 32;
constexpr size_t kMaxName = 64;
constexpr size_t kMaxPassword = 32;

// Converts first and measures after, so `max` counts the bytes to be sent, not the UTF-8 bytes
// typed. Text of exactly `max` bytes passes; a longer one ends in a usage error and is never cut
// short.
std::string Limited(std::string_view utf8, size_t max, std::string_view what) {
    std::string text = CClientText::NameToServer(utf8);
    if (text.size() > max)
        UsageError(std::string(what) + " \"" + std::string(utf8) + "\" is too long (at most " +
                   std::to_string(max) + " bytes)");
    return text;
}

// An empty stream gives an empty string, not an error. The carriage return of a CRLF file is
// dropped, as it would otherwise count as the password's last character.
std::string FirstLine(std::istream& in) {
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Needs a terminal on standard input; NewPassword checks that with isatty before it calls.
std::string AskWithoutEcho(CClientContext& context, const std::string& prompt) {
    context.out.Progress(prompt);
    termios saved;
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // TCSAFLUSH also drops keys typed before the prompt and not read yet, so they do not get into
    // the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string line = FirstLine(std::cin);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // With echo off the user's Enter does not show, so the prompt's line is ended here.
    context.out.Progress("\n");
    return line;
}

// The new password: the file's first line; else, when commands do not come
// from standard input, its first line or (on a terminal) asked twice.
std::string NewPassword(CClientContext& context, const std::optional<std::string>& file,
                        std::string_view login) {
    std::string typed;
    if (file) {
        std::ifstream in(*file);
        if (!in) UsageError("cannot read the password file " + *file + ": " + strerror(errno));
        typed = FirstLine(in);
    } else if (context.commandsFromInput) {
        // Standard input holds the commands in that mode: a password read from it would swallow
        // the next command line.
        UsageError(
            "give the new password with --password-file when commands come from standard input");
    } else if (!isatty(STDIN_FILENO)) {
        typed = FirstLine(std::cin);
    } else {
        typed = AskWithoutEcho(context, "Password for " + std::string(login) + ": ");
        if (AskWithoutEcho(context, "The same password again: ") != typed)
            UsageError("the passwords differ");
    }
    return Limited(typed, kMaxPassword, "the password");
}

// `access` is a copy that Apply changes in place; on a problem the usage error leaves the
// function, so a caller never gets a half-changed set.
SAccessBits AccessFrom(std::string_view list, SAccessBits access) {
    if (std::optional<std::string> problem = UAccountOptions::Apply(list, access))
        UsageError(*problem);
    return access;
}

// modify --access: as the operator's tool takes it, a preset replaces the set.
SAccessBits ChangedAccess(std::string_view list, SAccessBits access) {
    if (std::optional<std::string> problem = UAccountOptions::Change(list, access))
        UsageError(*problem);
    return access;
}

// What Read takes from the server's reply. Modify sends the name and access back where the user
// gives no new ones; of the password only its presence is kept.
struct SAccountShown {
    std::string name;  // Mac Roman
    SAccessBits access;
    bool hasPassword = false;
};

// Expects a login already converted by Limited. A password field of more than zero bytes counts as
// a password being set.
SAccountShown Read(CClientContext& context, const std::string& login) {
    CFieldList request, reply;
    UFieldData::AddText(request, field_UserLogin, login);  // not inverted here
    context.connection.Call(tran_GetAccount, request, reply);
    SAccountShown shown;
    shown.name = UFieldData::GetText(reply, field_UserName, kMaxName);
    UFieldData::GetField(reply, field_UserAccess, shown.access.bytes, sizeof shown.access.bytes);
    shown.hasPassword = UFieldData::GetFieldSize(reply, field_UserPassword) > 0;
    return shown;
}

// Sends a whole account record, to create or to change one as `type` says. Name and access always
// go along, so a caller that changes one thing must pass the present values of the others. Without
// `password` the request has no password field.
void Write(CClientContext& context, uint16_t type, const std::string& login,
           const std::string& name, const std::optional<std::string>& password,
           const SAccessBits& access) {
    CFieldList request, reply;
    UFieldData::AddText(request, field_UserName, name);
    UFieldData::AddText(request, field_UserLogin, ULoginText::Inverted(login));
    if (password) UFieldData::AddText(request, field_UserPassword, *password);
    UFieldData::AddField(request, field_UserAccess, access.bytes, sizeof access.bytes);
    context.connection.Call(type, request, reply);
}

void Add(CClientContext& context, const SAccountWords& words) {
    const std::optional<std::string>& name = words.name;
    const std::optional<std::string>& file = words.passwordFile;
    const std::optional<std::string>& access = words.access;
    const std::string& shownLogin = words.login;
    std::string login = Limited(shownLogin, kMaxLogin, "the login");
    std::string shownName = name ? Limited(*name, kMaxName, "the name") : login;
    SAccessBits bits = AccessFrom(access.value_or("guest"), {});
    // The password comes last: a wrong login, name or access list fails before anyone is asked to
    // type one.
    Write(context, tran_CreateAccount, login, shownName, NewPassword(context, file, shownLogin),
          bits);
}

void Modify(CClientContext& context, const SAccountWords& words) {
    const std::optional<std::string>& name = words.name;
    const std::optional<std::string>& file = words.passwordFile;
    const bool noPassword = words.noPassword;
    const std::optional<std::string>& access = words.access;
    const std::string& shownLogin = words.login;
    std::string login = Limited(shownLogin, kMaxLogin, "the login");
    std::optional<std::string> newName;
    if (name) newName = Limited(*name, kMaxName, "the name");
    // Write sends name and access every time, so the present ones are read first to fill in what
    // the command leaves out.
    SAccountShown account = Read(context, login);
    // One byte 0 keeps the stored password; no field removes it.
    std::optional<std::string> password = std::string(1, '\0');
    // An empty optional makes Write leave the field out. A password file is looked at afterwards
    // and wins if both are given.
    if (noPassword) password.reset();
    if (file) password = NewPassword(context, file, shownLogin);
    Write(context, tran_ModifyAccount, login, newName.value_or(account.name), password,
          access ? ChangedAccess(*access, account.access) : account.access);
}

// Inverts the login as Write does, unlike Read, which sends it plain.
void Delete(CClientContext& context, const SAccountWords& words) {
    std::string login = Limited(words.login, kMaxLogin, "the login");
    CFieldList request, reply;
    UFieldData::AddText(request, field_UserLogin, ULoginText::Inverted(login));
    context.connection.Call(tran_DeleteAccount, request, reply);
}

void Show(CClientContext& context, const SAccountWords& words) {
    const std::string& shownLogin = words.login;
    SAccountShown account = Read(context, Limited(shownLogin, kMaxLogin, "the login"));
    std::string names;
    for (const std::string& privilege : CMyAccessNames::Names(account.access))
        names += (names.empty() ? "" : ",") + privilege;
    std::string name = CClientText::Shown(account.name);
    if (context.out.json) {
        context.out.Json({{"login", shownLogin},
                          {"name", name},
                          {"access", names},
                          {"password", account.hasPassword}});
        return;
    }
    context.out.Line("login " + shownLogin + "\nname " + name + "\naccess " + names +
                     "\npassword " + (account.hasPassword ? "set" : "none"));
}

}  // namespace

// Runs after parsing, from the closure the command line made: length limits and password prompts
// belong to this stage, so they fail here and not while the words are parsed.
void Account(CClientContext& context, EAccountCommand command, const SAccountWords& words) {
    switch (command) {
        case EAccountCommand::add:
            return Add(context, words);
        case EAccountCommand::modify:
            return Modify(context, words);
        case EAccountCommand::show:
            return Show(context, words);
        case EAccountCommand::remove:
            return Delete(context, words);
    }
}

}  // namespace CClientCommands
