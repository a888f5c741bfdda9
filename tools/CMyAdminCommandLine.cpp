/*
 * Turns the words of a corvane-admin command line into an SAdminLine: either a text to show or an
 * action to run on a server folder. CDefinition describes the commands to CLI11, with their
 * options bound to one shared SWords. During parsing the callback of the command taken only stores
 * an action; the caller runs it later with the folder to use when --dir was not given. By then the
 * definition is gone, so actions hold the words by shared pointer or copy.
 */
#include "tools/CMyAdminCommandLine.h"

#include <memory>

#include "tools/CMyAdminTool.h"
#include "tools/UAccountOptions.h"
#include "tools/UCommandLine.h"

namespace CMyAdminCommandLine {

namespace {

using namespace CMyAdminTool;
using namespace UCommandLine;
using TRun = std::function<void(const std::string& dir)>;

// Serves as the footer of the whole program and again of "config set", whose KEY word refers the
// reader to it.
constexpr const char* kProgramHelp =
    "KEY: a key of Server.conf: tls.mode (off, on or required), tls.certificate,\n"
    "tls.key (files, relative to the folder unless absolute), metrics.file (\"\"\n"
    "for none), metrics.interval (seconds), web.enabled (true or false),\n"
    "web.head-timeout (seconds); trusted is edited in the file.\n"
    "While the server runs, ban, prefs and config changes go to it and it\n"
    "applies and saves them; status, who, kick, broadcast, reload, quit, metrics\n"
    "and ban temp need it running.\n"
    "Without --dir: the current folder when it holds corvane-server, else the\n"
    "server folder beside the tool. A change names the folder it changed.\n"
    "Exit status: 0 done, 1 the operation failed, 2 the command line is wrong.";

// The command line's words, kept as long as its definition.
struct SWords {
    // Stays empty unless --dir is given, which lets Parse tell a chosen folder from the caller's
    // default.
    std::optional<std::string> dir;
    SInitWords init;
    SAccountWords account;
    // Several commands bind the same field: address serves the ban commands, name and value serve
    // both "prefs set" and "config set". That works because one line takes one command, so only
    // its words are written.
    std::string address, name, value, target, text;
    std::optional<std::string> reason, polite;
    bool json = false, ban = false, now = false;
    STlsInitWords tls;
};

// Good for one parse: the words and the stored action are not reset between calls.
class CDefinition {
public:
    CDefinition() : words_(std::make_shared<SWords>()) {}

    // Order matters: the text to show is tested first because such a line has no action, then
    // init, which leaves run_ empty, and last the ordinary commands.
    SAdminLine Parse(std::vector<std::string> words) {
        CLI::App program("corvane-admin: the operator's tool for a server folder", "corvane-admin");
        Define(program);
        SParsed parsed = UCommandLine::Parse(program, std::move(words));
        // The action is null here, so the caller must look at the text before calling it.
        if (parsed.shown) return {parsed.shown, nullptr};
        if (initRun_ && words_->dir)
            CMyAdminTool::Usage("init takes its folder as its argument, not --dir");
        // Wraps the action to give it the common signature; the folder passed in is ignored, as
        // init has its own DIR.
        if (initRun_) return {std::nullopt, [run = initRun_](const std::string&) { run(); }};
        std::optional<std::string> dir = words_->dir;
        // --dir wins over the caller's folder: with "--dir /a", a call with "/b" works on "/a".
        // Both captures are copies, so nothing refers back to this object.
        return {std::nullopt,
                [dir, run = run_](const std::string& folder) { run(dir.value_or(folder)); }};
    }

private:
    // A command whose callback makes `run` the action.
    CLI::App* Command(CLI::App& parent, const std::string& name, const std::string& summary,
                      TRun run) {
        // The callback may capture this because it runs inside Parse, while the object lives. It
        // only remembers run, so parsing itself changes no server folder.
        CLI::App* command = Add(parent, name, summary);
        command->callback([this, run] { run_ = run; });
        return command;
    }

    void Define(CLI::App& program) {
        // Has to precede the commands below, which inherit CLI11 settings at the moment they are
        // made.
        SetUp(program);
        SetVersion(program, "corvane-admin " CV_VERSION);
        RequireCommand(program);
        Value(program, "--dir", words_->dir, "The server folder", "DIR");
        DefineInit(program);
        DefineAccounts(program);
        DefineBans(program);
        DefineSettings(program);
        DefineTls(program);
        DefineLive(program);
        OptionsAnywhere(program);
        program.footer(kProgramHelp);  // last: a command takes its parent's as it is made
    }

    void DefineInit(CLI::App& program) {
        // Made with Add rather than Command, because its action takes no folder and goes to
        // initRun_.
        CLI::App* init =
            Add(program, "init", "Lay out a new server folder with an administrator and a guest");
        SInitWords& w = words_->init;
        Word(*init, "DIR", w.dir, "The folder to make");
        Value(*init, "--admin", w.admin, "The administrator's login (default: admin)", "LOGIN");
        Value(*init, "--password-file", w.passwordFile, "The administrator's password file",
              "FILE");
        Flag(*init, "--no-guest", w.noGuest, "Make no guest account");
        // The inner lambda outlives this object, so it holds the words through its own shared
        // pointer. The outer one runs during parsing and may use this.
        auto words = words_;
        init->callback([this, words] { initRun_ = [words] { Init(words->init); }; });
    }

    // The account words come by reference for the length of the callback, so the action keeps a
    // copy of them and of the command chosen.
    void DefineAccounts(CLI::App& program) {
        CLI::App* account = UAccountOptions::Define(
            program, [this](EAccountCommand which, const SAccountWords& words) {
                run_ = [which, words](const std::string& dir) { Account(dir, which, words); };
            });
        // Added here because it needs no account words; AccountList already has the signature of
        // an action.
        Command(*account, "list", "List the logins of every account", AccountList);
    }

    void DefineBans(CLI::App& program) {
        // Each lambda below copies this pointer and reads the fields when it runs. At definition
        // time they are still empty.
        auto w = words_;
        CLI::App* ban = Add(program, "ban", "The permanent ban list, and the flood guards' bans");
        RequireCommand(*ban);
        Command(*ban, "list", "List the banned addresses", BanList);
        CLI::App* add = Command(*ban, "add", "Ban an address", [w](const std::string& dir) {
            BanAdd(dir, w->address, w->reason);
        });
        Word(*add, "ADDRESS", w->address, "An IPv4 address");
        Value(*add, "--reason", w->reason, "Why, as the list shows it");
        struct {
            const char* verb;
            const char* summary;
        } changes[] = {{"remove", "Take an address out of the list"},
                       {"enable", "Ban a listed address again"},
                       {"disable", "Keep an address in the list without banning it"}};
        // The three verbs share BanChange and differ only in the text handed to it. The verb is
        // captured as a string of its own, since c is gone once the loop moves on.
        for (const auto& c : changes) {
            CLI::App* change = Command(*ban, c.verb, c.summary,
                                       [w, verb = std::string(c.verb)](const std::string& dir) {
                                           BanChange(dir, verb, w->address);
                                       });
            Word(*change, "ADDRESS", w->address, "An IPv4 address in the list");
        }
        CLI::App* temp = Add(*ban, "temp", "The flood guards' bans of the running server");
        RequireCommand(*temp);
        Command(*temp, "list", "List the addresses banned for a while", BanTempList);
        CLI::App* lift = Command(*temp, "lift", "Lift the ban of an address",
                                 [w](const std::string& dir) { BanTempLift(dir, w->address); });
        Word(*lift, "ADDRESS", w->address, "An IPv4 address");
    }

    void DefineSettings(CLI::App& program) {
        auto w = words_;
        CLI::App* prefs = Add(program, "prefs", "The settings in Prefs");
        RequireCommand(*prefs);
        Command(*prefs, "show", "Show every setting", PrefsShow);
        CLI::App* set = Command(*prefs, "set", "Change a setting",
                                [w](const std::string& dir) { PrefsSet(dir, w->name, w->value); });
        Word(*set, "NAME", w->name, "The setting, as prefs show names it");
        Word(*set, "VALUE", w->value, "Its new value");

        CLI::App* config = Add(program, "config", "The keys of Server.conf");
        RequireCommand(*config);
        Command(*config, "show", "Show every key", ConfigShow);
        CLI::App* key = Command(*config, "set", "Change a key",
                                [w](const std::string& dir) { ConfigSet(dir, w->name, w->value); });
        Word(*key, "KEY", w->name, "The key (see KEY below)");
        Word(*key, "VALUE", w->value, "Its new value");
        // Set explicitly because the program's footer is added after this command exists and so is
        // not inherited by it.
        key->footer(kProgramHelp);
    }

    void DefineTls(CLI::App& program) {
        auto w = words_;
        CLI::App* tls = Add(program, "tls", "The server's certificate and key");
        RequireCommand(*tls);
        // The whole group of TLS words goes to TlsInit when the action runs; the defaults named in
        // the help texts are not filled in here.
        CLI::App* init =
            Command(*tls, "init", "Make a self-signed certificate and print its fingerprint",
                    [w](const std::string& dir) { TlsInit(dir, w->tls); });
        Value(*init, "--name", w->tls.name, "The host it names (default: this machine's name)",
              "HOST");
        Value(*init, "--days", w->tls.days, "How long it is valid (default 825)", "N");
        Flag(*init, "--force", w->tls.force, "Replace an existing certificate and key");
        init->footer("A running server takes them on SIGHUP or at its next start.");
        Command(*tls, "show", "Show the certificate, its key and its fingerprint", TlsShow);
    }

    void DefineLive(CLI::App& program) {
        auto w = words_;
        CLI::App* status = Command(program, "status", "The running server's state",
                                   [w](const std::string& dir) { Status(dir, w->json); });
        Flag(*status, "--json", w->json, "As JSON");
        CLI::App* who = Command(program, "who", "Every client of the running server",
                                [w](const std::string& dir) { Who(dir, w->json); });
        Flag(*who, "--json", w->json, "As JSON");
        // --reason without --ban is accepted at this point; Kick receives both and decides what to
        // do with them.
        CLI::App* kick =
            Command(program, "kick", "Disconnect a client",
                    [w](const std::string& dir) { Kick(dir, w->target, w->ban, w->reason); });
        Word(*kick, "ID|NICK", w->target, "The client's id, or a nickname that names one client");
        Flag(*kick, "--ban", w->ban, "Also put its address into the permanent ban list");
        Value(*kick, "--reason", w->reason, "Why, as the ban list shows it (with --ban)");
        CLI::App* broadcast =
            Command(program, "broadcast", "A server message to every logged-in client",
                    [w](const std::string& dir) { Broadcast(dir, w->text); });
        Word(*broadcast, "TEXT", w->text, "The message (quoted when it has blanks)");
        Command(program, "reload", "Read the news, agreement and banner again", Reload);
        // No exclusion between --polite and --now is declared here. Quit gets both, and the
        // optional tells it whether --polite was given at all.
        CLI::App* quit = Command(program, "quit", "Quit the running server",
                                 [w](const std::string& dir) { Quit(dir, w->polite, w->now); });
        Value(*quit, "--polite", w->polite, "Tell the clients this and quit once they have gone");
        Flag(*quit, "--now", w->now, "Quit even when the server would ask first");
        quit->footer("Without --polite or --now it quits only when the server would not ask.");
        Command(program, "metrics", "The running server's metrics, as the metrics file holds them",
                Metrics);
    }

    // Shared with the stored actions, which keep it alive after this object ends.
    std::shared_ptr<SWords> words_;
    // Filled by the callback of an ordinary command; init fills the next field instead, so a line
    // that takes a command sets one of the two.
    TRun run_;
    std::function<void()> initRun_;
};

}  // namespace

// The temporary definition is destroyed before the caller gets to run the action, so a new action
// must never capture this or a reference to a member.
SAdminLine Parse(std::vector<std::string> words) {
    return CDefinition().Parse(std::move(words));
}

}  // namespace CMyAdminCommandLine
