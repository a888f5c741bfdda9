/*
 * Builds the "account" command group on a CLI11 parser and turns privilege lists into access bits.
 * Define gives each subcommand its own word holder, which parsing fills and the command's callback
 * then passes to the caller's handler. The access list stays plain text through parsing; Apply and
 * Change interpret it afterwards, returning an error text instead of throwing.
 */
#include "tools/UAccountOptions.h"

#include <memory>

#include "protocol/CMyAccessNames.h"
#include "tools/UCommandLine.h"

namespace UAccountOptions {

const char* const kListHelp =
    "LIST: comma-separated presets (guest, user, admin) and privilege names\n"
    "(DownloadFile, SendChat, ...); -NAME takes one away. A new account gets\n"
    "guest unless --access says otherwise. For modify, a list that holds a preset\n"
    "replaces the set; names alone add to it and take from it.";

namespace {

using namespace UCommandLine;

// Each command's words live as long as the command line's definition.
using TWords = std::shared_ptr<SAccountWords>;

// The options write through references into the word holder, so the callback's captured shared
// pointer is what keeps it alive once Define has returned.
CLI::App* Command(CLI::App& group, const std::string& name, const std::string& summary,
                  EAccountCommand which, const TWords& words, const TChosen& chosen) {
    CLI::App* command = Add(group, name, summary);
    Word(*command, "LOGIN", words->login, "The account's login");
    command->callback([which, words, chosen] { chosen(which, *words); });
    return command;
}

void Changes(CLI::App& command, SAccountWords& words) {
    Value(command, "--name", words.name, "The account's name (default: the login)", "NAME");
    Value(command, "--password-file", words.passwordFile,
          "The password is the file's first line (else read from standard input, or asked "
          "on a terminal)",
          "FILE");
    Value(command, "--access", words.access, "The privileges (see LIST below)", "LIST");
    command.footer(kListHelp);
}

}  // namespace

CLI::App* Define(CLI::App& parent, const TChosen& chosen) {
    CLI::App* group = Add(parent, "account", "Add, change, show and delete accounts");
    // Add lets a group stand without a subcommand; this makes a bare "account" an error.
    RequireCommand(*group);
    group->footer(kListHelp);
    TWords add = std::make_shared<SAccountWords>();
    Changes(*Command(*group, "add", "Add an account", EAccountCommand::add, add, chosen), *add);
    TWords modify = std::make_shared<SAccountWords>();
    CLI::App* changed = Command(*group, "modify", "Change an account's name, password or access",
                                EAccountCommand::modify, modify, chosen);
    Changes(*changed, *modify);
    CLI::Option* none = Flag(*changed, "--no-password", modify->noPassword,
                             "Remove the password: the account logs in without one");
    // get_option throws when the option does not exist, so Changes has to define --password-file
    // first.
    none->excludes(changed->get_option("--password-file"));
    TWords show = std::make_shared<SAccountWords>();
    Command(*group, "show", "Show an account's name, access and whether it has a password",
            EAccountCommand::show, show, chosen);
    TWords remove = std::make_shared<SAccountWords>();
    Command(*group, "delete", "Delete an account", EAccountCommand::remove, remove, chosen);
    return group;
}

std::optional<std::string> Apply(std::string_view list, SAccessBits& access) {
    if (std::optional<std::string> bad = CMyAccessNames::Apply(list, access))
        return "unknown privilege \"" + *bad +
               "\" (names are DownloadFile, SendChat, ... or the presets guest, user, admin)";
    return std::nullopt;
}

std::optional<std::string> Change(std::string_view list, SAccessBits& access) {
    for (std::string_view rest = list;;) {
        size_t comma = rest.find(',');
        // Without a comma, substr takes all that is left, so the last word is checked too. In
        // "SendChat,guest" the comma is at 8, nine characters go, and "guest" is found next.
        if (CMyAccessNames::Preset(rest.substr(0, comma))) {
            SAccessBits fresh;
            // The whole list is applied, including names before the preset, and to a separate set,
            // so a bad name leaves the caller's access as it was.
            std::optional<std::string> problem = Apply(list, fresh);
            if (!problem) access = fresh;
            return problem;
        }
        // This must come before the removal: npos + 1 wraps to 0, which would remove nothing and
        // loop forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return Apply(list, access);
}

}  // namespace UAccountOptions
