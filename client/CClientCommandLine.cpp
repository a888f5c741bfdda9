/*
 * Turns the program's arguments, or one line typed at the prompt, into a command to be run later.
 * Both ways share one set of command definitions: while a line is parsed, the chosen command's
 * callback copies its words into a closure, which the caller fetches after the parse. For the
 * program's arguments the options are then merged with the environment and the settings file; a
 * typed line takes commands alone. Every parse builds its own parser, words and definitions, so
 * nothing given on one line carries over to the next.
 */
#include "client/CClientCommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "client/CClientArgs.h"
#include "client/CClientCommands.h"
#include "client/CClientConfig.h"
#include "client/CClientError.h"
#include "client/CClientText.h"
#include "client/CKnownServers.h"
#include "tools/UAccountOptions.h"
#include "tools/UCommandLine.h"

namespace CClientCommandLine {

namespace {

using namespace CClientCommands;
using UCommandLine::Add;
using UCommandLine::Flag;
using UCommandLine::Joined;
using UCommandLine::OptionalWord;
using UCommandLine::Value;
using UCommandLine::Word;
using UCommandLine::Words;

// Printed below the program's help. It restates by hand what Resolved does with the settings and
// the password's sources, so a change of order there needs a change here.
constexpr const char* kProgramNotes =
    "Without a command, commands are read line by line from standard input (on a\n"
    "terminal with a prompt and line editing; \"help\" lists them there).\n"
    "Settings: $XDG_CONFIG_HOME/corvane/client.toml (else ~/.config/corvane/client.toml)\n"
    "  may set host, port, login, password-file, nick, icon, tls, tls-fingerprint,\n"
    "  tls-ca and accept-new (as in: port = 5500, tls = true); the options above win\n"
    "  over it. The password: --password-file, else $CORVANE_PASSWORD, else the\n"
    "  file's password-file. A relative path in the file starts at its folder.\n"
    "Keys trusted on first use: $XDG_CONFIG_HOME/corvane/known_servers (else\n"
    "  ~/.config/corvane/known_servers), one \"HOST:PORT SHA256:...\" a line; a new\n"
    "  key is asked about on a terminal and refused elsewhere.\n"
    "Paths use \"/\" between items; a NICK may be #ID (the user id); a TEXT with a\n"
    "  word that begins with \"-\" follows \"--\" (chat -- -5 outside).\n"
    "Exit status: 0 done, 1 the server refused, 2 usage, 3 no connection or log-in,\n"
    "  or the server's key refused: not the pinned one, changed since known_servers\n"
    "  (the file and line are named), new and not accepted, not signed by the CA\n"
    "  or not naming the host, or another key on a transfer connection; 130 stopped\n"
    "  by Ctrl-C (a transfer keeps its .part file to resume from).";

// Printed below the prompt's help. The commands named here are the ones defined through
// TextCommand, and the words that end the session are those IsQuit knows.
constexpr const char* kPromptNotes =
    "The text of chat, me, broadcast and msg is the rest of the line as typed.\n"
    "quit or exit (or Ctrl-D on an empty line) ends the session; Ctrl-C stops a\n"
    "running command, or drops the line being typed.";

// At the prompt the commands have no program name before them.
class CPromptFormatter : public CLI::Formatter {
public:
    // The name is empty for the prompt's own parser, which ParseTyped makes without one; a usage
    // line built from it would lack its first word. Help for a single command has a name and keeps
    // the library's usage line.
    std::string make_usage(const CLI::App* app, std::string name) const override {
        if (name.empty()) return "\nType a command and its words; help COMMAND shows one.\n";
        return CLI::Formatter::make_usage(app, name);
    }
};

// The words the commands take, kept as long as the definition: one
// command is taken at a time.
struct SWords {
    // The parser writes straight into these fields, and several commands share one: `name` takes
    // the new name of rename and also the article number of news read, still as text, while
    // `optionalPath` takes the folder of put as well as the path of ls. An empty optional means
    // that the word was not given.
    std::string path, nick, local, folder, name;
    std::optional<std::string> optionalPath, optionalLocal, seconds, id, replyTo;
    std::vector<std::string> text, reason;
    bool force = false, temporary = false, ban = false, withReplies = false;
};

// The program's options, as given.
struct SOptionWords {
    // Numbers stay text here, and an empty optional means not given, so that Resolved can tell an
    // option left out from one that repeats the default. It also checks the numbers.
    std::optional<std::string> host, port, login, passwordFile, nick, icon;
    std::optional<std::string> tlsFingerprint, tlsCa;
    // A flag has no third state: false means not given, so these can switch something on but not
    // off.
    bool tls = false, acceptNew = false, json = false, quiet = false;
};

// The upper limit is the largest 32-bit value, so the cast loses nothing. `what` names the word in
// the usage error.
uint32_t Id(const std::string& text, const char* what) {
    return uint32_t(ParseNumber(text, 0xFFFFFFFFul, what));
}

// Defines the commands and keeps what a parse leaves behind. The order is Define, then WordsOf for
// a typed line, then the parse, then Chosen. The parser holds references to the words and
// callbacks that hold `this`, so the object must stay in place and alive until the parse is over.
class CDefinition {
public:
    CDefinition() : w_(std::make_shared<SWords>()) {}

    // Every command under `app`.
    void Define(CLI::App& app) {
        DefineChat(app);
        DefineAccounts(app);
        DefineNews(app);
        DefineFiles(app);
    }

    // Empty before the parse, and after one that met no command; a program line without a command
    // is therefore no error here.
    TClientCommand Chosen() const { return chosen_; }

    // The words of a typed line: the text of chat, me, broadcast and msg
    // is the rest of the line as typed, after the words before it.
    std::vector<std::string> WordsOf(const std::string& line) const {
        // Works only after Define, which fills textAfter_. For msg Ann  it's late the map gives 1:
        // the first round takes Ann, the second adds "--" and then it's late up to the line's end.
        // No quote is looked for in the text, so the apostrophe does no harm.
        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos) return {};
        size_t end = line.find_first_of(" \t", at);
        std::string command = line.substr(at, end == std::string::npos ? end : end - at);
        auto text = textAfter_.find(command);
        // Any command that is not in the map goes through SplitLine, with its quotes and
        // backslashes.
        if (text == textAfter_.end()) return SplitLine(line);
        std::vector<std::string> words = {command};
        // Stops early when the line runs out: msg Ann gives just msg and Ann, without "--", and
        // the parser has to judge the missing text.
        for (int k = 0; k <= text->second && end != std::string::npos; ++k) {
            at = line.find_first_not_of(" \t", end);
            if (at == std::string::npos) break;
            // The last round takes everything to the end of the line, blanks inside and at the end
            // included.
            end = k < text->second ? line.find_first_of(" \t", at) : std::string::npos;
            // The text is never an option, whatever it begins with.
            if (k == text->second) words.push_back("--");
            words.push_back(line.substr(at, end == std::string::npos ? end : end - at));
        }
        return words;
    }

private:
    using TMake = std::function<TClientCommand(const SWords&)>;

    // A command whose callback (once its words are parsed) makes the
    // command to run, checking what the words must be.
    CLI::App* Command(CLI::App& parent, const std::string& name, const std::string& summary,
                      TMake make) {
        CLI::App* command = Add(parent, name, summary);
        // The callback runs during the parse, but the command it makes runs after this object and
        // its words are gone. So `make` must return a closure that holds copies of the words,
        // never references to them.
        command->callback([this, make] { chosen_ = make(*w_); });
        return command;
    }
    // A command whose last words are a text; `before` words come first.
    CLI::App* TextCommand(CLI::App& parent, const std::string& name, const std::string& summary,
                          int before, TMake make) {
        // Lets WordsOf find where the text starts: 0 for chat, whose text follows at once, and 1
        // for msg, where the nickname comes first.
        textAfter_[name] = before;
        return Command(parent, name, summary, std::move(make));
    }

    void DefineChat(CLI::App& app) {
        // The fields bound to options below and the argument each `make` receives are the same
        // object, which is filled by the time the callback runs.
        SWords& w = *w_;
        Command(app, "who", "List the users logged in",
                [](const SWords&) { return TClientCommand(Who); });
        for (bool action : {false, true}) {
            CLI::App* chat =
                TextCommand(app, action ? "me" : "chat",
                            action ? "Say TEXT as an action" : "Say TEXT in the chat", 0,
                            [action](const SWords& w) {
                                // From the shell w.text has one element for each argument; from
                                // the prompt it has a single one, the rest of the line with its
                                // blanks.
                                return [text = Joined(w.text), action](CClientContext& c) {
                                    Chat(c, text, action);
                                };
                            });
            Words(*chat, "TEXT", w.text, "What to say");
        }
        CLI::App* listen = Command(
            app, "listen", "Show chat, messages, arrivals and departures as they come",
            [](const SWords& w) {
                // -1 stands for no limit, and Listen then goes on until the connection ends. A
                // typed 0 is a real limit: Listen shows what is held and stops.
                long limit = w.seconds ? long(ParseNumber(*w.seconds, 1000000000, "SECONDS")) : -1;
                return [limit](CClientContext& c) { Listen(c, limit); };
            });
        OptionalWord(*listen, "SECONDS", w.seconds,
                     "How long (default: until the connection ends)");
        CLI::App* msg = TextCommand(app, "msg", "Send a private message", 1, [](const SWords& w) {
            return [nick = w.nick, text = Joined(w.text)](CClientContext& c) {
                Message(c, nick, text);
            };
        });
        Word(*msg, "NICK", w.nick, "Who to send it to");
        Words(*msg, "TEXT", w.text, "The message");
        CLI::App* broadcast =
            TextCommand(app, "broadcast", "Send a message to every user", 0, [](const SWords& w) {
                return [text = Joined(w.text)](CClientContext& c) { Broadcast(c, text); };
            });
        Words(*broadcast, "TEXT", w.text, "The message");
        CLI::App* info =
            Command(app, "userinfo", "Show what the server tells of a user", [](const SWords& w) {
                return [nick = w.nick](CClientContext& c) { UserInfo(c, nick); };
            });
        Word(*info, "NICK", w.nick, "The user");
        DefineKick(app);
    }

    void DefineKick(CLI::App& app) {
        SWords& w = *w_;
        CLI::App* kick = Command(app, "kick", "Disconnect a user", [](const SWords& w) {
            // Checked here because Kick sees only the reason, and takes its presence as the order
            // to ban for good.
            if (!w.reason.empty() && !w.ban) UsageError("a REASON goes with --ban");
            std::optional<std::string> reason;
            // Set even if no words were given: --ban alone yields an empty reason that is still
            // present, so Kick still asks for the permanent ban.
            if (w.ban) reason = Joined(w.reason);
            return [nick = w.nick, temporary = w.temporary, reason](CClientContext& c) {
                Kick(c, nick, temporary, reason);
            };
        });
        Word(*kick, "NICK", w.nick, "The user");
        CLI::Option* temporary =
            Flag(*kick, "--temp-ban", w.temporary, "Also ban the user's address for a while");
        // Both flags end up in the same request field, so Kick could not send one clear order if
        // both were allowed.
        Flag(*kick, "--ban", w.ban, "Also ban the user's address for good, for REASON")
            ->excludes(temporary);
        UCommandLine::OptionalWords(*kick, "REASON", w.reason, "Why (with --ban)");
    }

    void DefineAccounts(CLI::App& app) {
        CLI::App* account =
            UAccountOptions::Define(app, [this](EAccountCommand which, const SAccountWords& words) {
                // The account commands bring their own words instead of SWords, so they skip
                // Command and set the result directly, with a copy of those words.
                chosen_ = [which, words](CClientContext& c) { Account(c, which, words); };
            });
        // Asked for often enough to be told where the list is.
        Add(*account, "list", "")->group("")->callback([] {
            // The empty group keeps this command out of the help's list; only someone who types it
            // gets the message.
            UsageError(
                "the server lists no accounts over the wire: use corvane-admin account list");
        });
    }

    void DefineNews(CLI::App& app) {
        SWords& w = *w_;
        CLI::App* news = Add(app, "news", "Read, post and arrange the threaded news");
        // Without this, news alone would parse and leave chosen_ empty, which looks the same as a
        // line with no command.
        UCommandLine::RequireCommand(*news);
        CLI::App* ls =
            Command(*news, "ls", "List a bundle (the root without PATH), or a category's articles",
                    [](const SWords& w) {
                        return [path = w.optionalPath.value_or("")](CClientContext& c) {
                            NewsList(c, path);
                        };
                    });
        OptionalWord(*ls, "PATH", w.optionalPath, "A bundle, or a category (NAME.cnz)");
        CLI::App* read = Command(*news, "read", "Show an article", [](const SWords& w) {
            // The number arrives as text in `name` and is checked here, so a wrong one fails
            // during the parse and not when the command runs.
            return [path = w.path, id = Id(w.name, "ID")](CClientContext& c) {
                NewsRead(c, path, id);
            };
        });
        Word(*read, "PATH", w.path, "The category");
        Word(*read, "ID", w.name, "The article's number");
        CLI::App* post =
            Command(*news, "post", "Post an article; its text is read from standard input",
                    [](const SWords& w) {
                        // 0 means that the article answers none; NewsPost gets a plain number, so
                        // a typed 0 reads the same as leaving the option out.
                        uint32_t replyTo = w.replyTo ? Id(*w.replyTo, "--reply-to") : 0;
                        return [path = w.path, title = Joined(w.text), replyTo](CClientContext& c) {
                            NewsPost(c, path, title, replyTo);
                        };
                    });
        Word(*post, "PATH", w.path, "The category");
        Words(*post, "TITLE", w.text, "The article's title");
        Value(*post, "--reply-to", w.replyTo, "The article it answers", "ID");
        CLI::App* rm =
            Command(*news, "rm", "Remove an article, or without ID a bundle or category",
                    [](const SWords& w) {
                        // Kept optional and not turned into 0, because a missing ID changes the
                        // meaning: the path itself is then the bundle or category to remove.
                        std::optional<uint32_t> id;
                        if (w.id) id = Id(*w.id, "ID");
                        return [path = w.path, id, replies = w.withReplies](CClientContext& c) {
                            NewsRemove(c, path, id, replies);
                        };
                    });
        Word(*rm, "PATH", w.path, "The category, or the bundle or category to remove");
        OptionalWord(*rm, "ID", w.id, "The article's number");
        Flag(*rm, "--with-replies", w.withReplies, "Remove the article's replies too");
        // mkbundle and mkcat take the same word and share NewsMake, which learns from `bundle`
        // which one was typed.
        for (bool bundle : {true, false}) {
            CLI::App* make =
                Command(*news, bundle ? "mkbundle" : "mkcat",
                        bundle ? "Make a bundle" : "Make a category", [bundle](const SWords& w) {
                            return [path = w.path, bundle](CClientContext& c) {
                                NewsMake(c, path, bundle);
                            };
                        });
            Word(*make, "PATH", w.path, "Its path: the bundle it goes in, then its name");
        }
    }

    void DefineFiles(CLI::App& app) {
        SWords& w = *w_;
        CLI::App* ls =
            Command(app, "ls", "List a folder (the root without PATH)", [](const SWords& w) {
                // An absent path becomes an empty one, which means the root.
                return [path = w.optionalPath.value_or("")](CClientContext& c) { List(c, path); };
            });
        OptionalWord(*ls, "PATH", w.optionalPath, "The folder");
        CLI::App* info = Command(
            app, "info", "Show a file's or folder's information",
            [](const SWords& w) { return [path = w.path](CClientContext& c) { Info(c, path); }; });
        Word(*info, "PATH", w.path, "The item");
        for (bool folder : {false, true}) {
            CLI::App* get = Command(app, folder ? "getdir" : "get",
                                    folder ? "Download a folder, resuming its files' .part files"
                                           : "Download a file, resuming its .part file",
                                    [folder](const SWords& w) {
                                        // `local` is passed on as an optional, so the choice of a
                                        // default name is left to Get. The same closure serves get
                                        // and getdir, with `folder` telling them apart.
                                        return [path = w.path, local = w.optionalLocal,
                                                force = w.force, folder](CClientContext& c) {
                                            Get(c, path, local, force, folder);
                                        };
                                    });
            Word(*get, "PATH", w.path, "What to download");
            OptionalWord(*get, "LOCAL", w.optionalLocal, "Where (default: its name, here)");
            Flag(*get, "--force", w.force, "Replace a local file of that name");
        }
        CLI::App* put =
            Command(app, "put", "Upload a file, resuming a partial upload", [](const SWords& w) {
                // The FOLDER word lands in optionalPath, the field ls uses for its PATH; if left
                // out it becomes an empty string, the root.
                return [local = w.local, folder = w.optionalPath.value_or("")](CClientContext& c) {
                    Put(c, local, folder);
                };
            });
        Word(*put, "LOCAL", w.local, "The file to upload");
        OptionalWord(*put, "FOLDER", w.optionalPath, "Where to (default: the root)");
        CLI::App* mkdir = Command(app, "mkdir", "Make a folder", [](const SWords& w) {
            return [path = w.path](CClientContext& c) { MakeFolder(c, path); };
        });
        Word(*mkdir, "PATH", w.path, "The new folder");
        CLI::App* rm = Command(app, "rm", "Delete a file or folder", [](const SWords& w) {
            return [path = w.path](CClientContext& c) { Remove(c, path); };
        });
        Word(*rm, "PATH", w.path, "The item");
        for (bool alias : {false, true}) {
            CLI::App* move = Command(
                app, alias ? "alias" : "mv",
                alias ? "Make an alias of an item in a folder" : "Move an item into a folder",
                [alias](const SWords& w) {
                    // mv and alias send the same two words to Move; only the flag differs.
                    return [path = w.path, folder = w.folder, alias](CClientContext& c) {
                        Move(c, path, folder, alias);
                    };
                });
            Word(*move, "PATH", w.path, "The item");
            Word(*move, "FOLDER", w.folder, "The folder");
        }
        CLI::App* rename = Command(app, "rename", "Rename an item", [](const SWords& w) {
            return [path = w.path, name = w.name](CClientContext& c) { Rename(c, path, name); };
        });
        Word(*rename, "PATH", w.path, "The item");
        Word(*rename, "NEWNAME", w.name, "Its new name");
    }

    // The options defined on the parser write into this object, so it must not be replaced once
    // Define has run.
    std::shared_ptr<SWords> w_;
    TClientCommand chosen_;
    // For each command that ends in free text, how many words stand before that text. TextCommand
    // fills it and WordsOf reads it.
    std::map<std::string, int, std::less<>> textAfter_;
};

// Changes the parser's own error type into the client's, so callers have one kind of usage error
// to handle. UsageError does not return, which is why nothing follows the catch.
UCommandLine::SParsed Parsed(CLI::App& app, std::vector<std::string> words) {
    try {
        return UCommandLine::Parse(app, std::move(words));
    } catch (const UCommandLine::SUsageError& error) {
        UsageError(error.text);
    }
}

// `o` is written during the parse, so it has to live until then. The defaults named in the help
// are only text; the values themselves come from SClientOptions and Resolved.
void DefineOptions(CLI::App& program, SOptionWords& o) {
    UCommandLine::SetVersion(program, "corvane-client " CV_VERSION);
    Value(program, "--host", o.host, "The server (default 127.0.0.1)", "HOST");
    Value(program, "--port", o.port, "Its port (default 5500; transfers use PORT + 1)", "PORT");
    Value(program, "--login", o.login, "The account (default: guest)", "LOGIN");
    Value(program, "--password-file", o.passwordFile,
          "The password is the file's first line (else $CORVANE_PASSWORD)", "FILE");
    Value(program, "--nick", o.nick, "The nickname (default: the login, or guest)", "NICK");
    Value(program, "--icon", o.icon, "The icon's number (default 128)", "N");
    Flag(program, "--tls", o.tls,
         "Encrypt the session and its transfers; trust the key on first use");
    Value(program, "--tls-fingerprint", o.tlsFingerprint, "Trust only this key (implies --tls)",
          "SHA256:...");
    Value(program, "--tls-ca", o.tlsCa,
          "Trust a chain to FILE's certificates that names the host (implies --tls)", "FILE");
    Flag(program, "--accept-new", o.acceptNew,
         "Off a terminal, take a key not yet known (implies --tls)");
    Flag(program, "--json", o.json, "Listings as JSON");
    Flag(program, "--quiet", o.quiet, "No progress, no agreement");
}

std::string PasswordFrom(const std::string& file) {
    // A folder opens as a stream that reads nothing: an empty password the
    // server would refuse as a wrong one.
    std::error_code error;
    // The error code overload does not throw: for a missing file it answers false, and the failed
    // open below then reports the reason.
    if (std::filesystem::is_directory(file, error))
        UsageError("the password file " + file + " is a folder");
    std::ifstream in(file);
    if (!in) UsageError("cannot read the password file " + file + ": " + strerror(errno));
    std::string line;
    std::getline(in, line);
    // A file with CRLF line ends would otherwise give a password with a carriage return at its
    // end. Other blanks stay part of it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The trust options ask for encryption; they name one way to trust.
void CheckTls(STlsOptions& tls) {
    // An empty string means that no fingerprint was named, so only a filled one is checked for its
    // form.
    if (!tls.pinned.empty() && !CKnownServers::IsFingerprint(tls.pinned))
        UsageError("--tls-fingerprint takes SHA256: and 43 base64 characters, not \"" + tls.pinned +
                   "\"");
    // Both can be filled here only if one source named both, since Resolved takes the pair from
    // the command line or from the settings file, never one from each.
    if (!tls.pinned.empty() && !tls.caFile.empty())
        UsageError("--tls-fingerprint and --tls-ca are two ways to trust the server: give one");
    // Any trust setting turns encryption on, even against tls = false in the settings file: a
    // tls-ca line there is enough.
    tls.on = tls.on || !tls.pinned.empty() || !tls.caFile.empty() || tls.acceptNew;
}

SClientConfig ConfigFile() {
    // Without a settings folder the result has nothing set, and Resolved falls through to the
    // defaults.
    std::optional<std::string> folder = CClientConfig::Folder();
    if (!folder) return {};
    return CClientConfig::Read(*folder + "/" + CClientConfig::kFileName);
}

// The options given, else the file's, else the defaults.
SClientOptions Resolved(const SOptionWords& given, const SClientConfig& file) {
    // Starts with the defaults from SClientOptions; each value_or below falls back to the value
    // already in `o`. With --host left out and no host in the file, o.host is assigned to itself.
    SClientOptions o;
    o.host = given.host.value_or(file.host.value_or(o.host));
    // The limit is 65534 and not 65535 because transfers use the next port: 65534 + 1 is the last
    // one that exists.
    o.port = given.port ? uint16_t(ParseNumber(*given.port, 65534, "--port"))
                        : file.port.value_or(o.port);
    o.login = CClientText::NameToServer(given.login.value_or(file.login.value_or("")));
    // The first source present decides, and later ones are not asked: a --password-file with an
    // empty first line gives an empty password even if the environment has one. An environment
    // variable set to nothing counts as absent.
    if (given.passwordFile) {
        o.password = CClientText::NameToServer(PasswordFrom(*given.passwordFile));
    } else if (const char* env = getenv("CORVANE_PASSWORD"); env && *env) {
        o.password = CClientText::NameToServer(env);
    } else if (file.passwordFile) {
        o.password = CClientText::NameToServer(PasswordFrom(*file.passwordFile));
    }
    if (std::optional<std::string> nick = given.nick ? given.nick : file.nick)
        o.nickname = CClientText::NameToServer(*nick);
    // Comes after the login is settled, since it borrows it: login ann without a nickname gives
    // ann, and neither gives guest. A nickname given as empty ends up here too.
    if (o.nickname.empty()) o.nickname = o.login.empty() ? "guest" : o.login;
    o.icon = given.icon ? uint16_t(ParseNumber(*given.icon, 32767, "--icon"))
                        : file.icon.value_or(o.icon);
    // The command line can add to what the file switches on, but cannot take it back.
    o.tls.on = given.tls || file.tls.value_or(false);
    o.tls.acceptNew = given.acceptNew || file.acceptNew.value_or(false);
    // One way to trust the key: the command line's, when it names one.
    if (given.tlsFingerprint || given.tlsCa) {
        // Replaces the pair as a whole: if the file has tls-ca and the command line
        // --tls-fingerprint, caFile becomes empty. Otherwise CheckTls would refuse the two
        // together.
        o.tls.pinned = given.tlsFingerprint.value_or("");
        o.tls.caFile = given.tlsCa.value_or("");
    } else {
        o.tls.pinned = file.tlsFingerprint.value_or("");
        o.tls.caFile = file.tlsCa.value_or("");
    }
    // These two come from the command line alone; the settings file has no say in them.
    o.json = given.json;
    o.quiet = given.quiet;
    // Has to follow the merge, because it checks the final values and may still turn encryption
    // on.
    CheckTls(o.tls);
    return o;
}

}  // namespace

SProgramLine ParseProgram(std::vector<std::string> words) {
    CLI::App program("corvane-client: a command-line client of the server", "corvane-client");
    UCommandLine::SetUp(program);
    SOptionWords given;
    DefineOptions(program, given);
    CDefinition commands;
    commands.Define(program);
    program.footer(kProgramNotes);
    UCommandLine::SParsed parsed = Parsed(program, std::move(words));
    // Returns before any settings or password file is read, so help and version still work when
    // one of those is broken.
    if (parsed.shown) return {parsed.shown, {}, nullptr};
    // The command is empty if none was given, and the options are resolved all the same.
    return {std::nullopt, Resolved(given, ConfigFile()), commands.Chosen()};
}

STypedLine ParseTyped(const std::string& line) {
    CLI::App prompt("", "");
    UCommandLine::SetUp(prompt);
    prompt.formatter(std::make_shared<CPromptFormatter>());
    // Made anew for each line: a --force typed for one get would otherwise still be set for the
    // next.
    CDefinition commands;
    commands.Define(prompt);
    prompt.footer(kPromptNotes);
    std::vector<std::string> words = commands.WordsOf(line);
    // A blank line is no error; it gives a result with neither text nor command.
    if (words.empty()) return {};
    // Turns help into the parser's own option: help news ls becomes news ls --help, and help alone
    // becomes --help. It works for chat and msg too, because WordsOf looks up only the first word,
    // here help, and so puts no "--" in front.
    if (words.front() == "help") {
        words.erase(words.begin());
        words.push_back("--help");
    }
    UCommandLine::SParsed parsed = Parsed(prompt, std::move(words));
    if (parsed.shown) return {parsed.shown, nullptr};
    return {std::nullopt, commands.Chosen()};
}

// Looks at the first word only, so quit now ends the session as well, while quitting does not.
// Neither word is defined as a command, so the caller has to ask here before it hands the line to
// ParseTyped.
bool IsQuit(const std::string& line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos) return false;
    std::string_view word = std::string_view(line).substr(at);
    word = word.substr(0, word.find_first_of(" \t"));
    return word == "quit" || word == "exit";
}

}  // namespace CClientCommandLine
