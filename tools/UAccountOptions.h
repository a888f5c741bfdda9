// The account commands, as corvane-admin (on the folder's own files) and
// corvane-client (over the wire) both take them:
//
//   account add LOGIN [--name NAME] [--password-file F] [--access LIST]
//   account modify LOGIN [--name NAME] [--password-file F | --no-password]
//                  [--access LIST]
//   account show LOGIN
//   account delete LOGIN
//
// LIST is the privilege list of CMyAccessNames.h. Each program adds what
// only it has (the tool's "account list") to the group Define returns.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/SAccessBits.h"

struct SAccountWords {
    std::string login;  // UTF-8, as typed
    std::optional<std::string> name;
    std::optional<std::string> passwordFile;
    std::optional<std::string> access;  // LIST
    bool noPassword = false;
};

enum class EAccountCommand { add, modify, show, remove };

namespace UAccountOptions {

// What LIST is, for the help of the program and of the commands.
extern const char* const kListHelp;

using TChosen = std::function<void(EAccountCommand, const SAccountWords&)>;
// The group "account" under `parent` and its four commands; the one taken
// tells `chosen` once its words are parsed.
CLI::App* Define(CLI::App& parent, const TChosen& chosen);

// Applies LIST to `access` (a new account starts from none). On an unknown
// name, `access` is unchanged and the usage error's text is given.
std::optional<std::string> Apply(std::string_view list, SAccessBits& access);
// modify --access LIST: a list that adds a preset ("guest", "user",
// "admin") says what the account is, so it replaces the set; a list of
// names alone ("NAME" adds, "-NAME" removes) edits it.
std::optional<std::string> Change(std::string_view list, SAccessBits& access);

}  // namespace UAccountOptions
