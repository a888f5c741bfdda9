/*
 * Turns the words of one command into a call. Run looks the first word up in a fixed table and
 * hands the function found there the context, that word and the remaining words as CClientArgs.
 * Small adapters give functions of different shapes the one signature the table holds. The table,
 * the help text and the count of words before free text are separate lists, so a new command may
 * need an entry in all three.
 */
#include "client/CClientCommands.h"

#include <map>

namespace CClientCommands {

namespace {

using TCommand = void (*)(CClientContext&, const std::string&, CClientArgs&);

// F is a template argument, so each handler gets its own plain function whose address fits
// TCommand. The command's name is dropped, since such a handler serves a single word.
template <void (*F)(CClientContext&, CClientArgs&)>
void Plain(CClientContext& context, const std::string&, CClientArgs& args) {
    F(context, args);
}

// "chat" and "me" share Chat and differ only in its last argument: false here, true in Act.
void Say(CClientContext& context, const std::string&, CClientArgs& args) {
    Chat(context, args, false);
}
void Act(CClientContext& context, const std::string&, CClientArgs& args) {
    Chat(context, args, true);
}

// Built on the first call and kept until the program ends, so the reference stays valid. The ten
// file commands, from "ls" to "alias", share Files, which is why the name is passed along with the
// arguments.
const std::map<std::string, TCommand, std::less<>>& Table() {
    static const std::map<std::string, TCommand, std::less<>> table = {
        {"who", Plain<Who>},
        {"chat", Say},
        {"me", Act},
        {"listen", Plain<Listen>},
        {"msg", Plain<Message>},
        {"broadcast", Plain<Broadcast>},
        {"userinfo", Plain<UserInfo>},
        {"kick", Plain<Kick>},
        {"account", Plain<Account>},
        {"news", Plain<News>},
        {"ls", Files},
        {"info", Files},
        {"get", Files},
        {"put", Files},
        {"getdir", Files},
        {"mkdir", Files},
        {"rm", Files},
        {"mv", Files},
        {"rename", Files},
        {"alias", Files},
    };
    return table;
}

}  // namespace

// No words means nothing to do, not an error. An unknown name relies on UsageError not returning,
// as the code after it uses the found entry.
void Run(CClientContext& context, std::vector<std::string> words) {
    if (words.empty()) return;
    std::string name = words.front();
    auto found = Table().find(name);
    if (found == Table().end()) UsageError("unknown command \"" + name + "\"");
    // Drops the name: "msg bob hi" leaves "bob" and "hi". The check for empty words above keeps
    // begin() + 1 within range.
    CClientArgs args(std::vector<std::string>(words.begin() + 1, words.end()));
    found->second(context, name, args);
}

// How many words stand between the command and its free text: 0 for "chat TEXT", 1 for "msg NICK
// TEXT", where the nick comes first. Any other name, known or not, gives -1, which must be told
// apart from 0.
int WordsBeforeText(const std::string& command) {
    if (command == "chat" || command == "me" || command == "broadcast") return 0;
    if (command == "msg") return 1;
    return -1;
}

// One string literal, joined from its pieces, so the caller must not free it.
const char* Usage() {
    return "usage: corvane-client [OPTIONS] [COMMAND [ARGS...]]\n"
           "options: --host H (127.0.0.1)  --port P (5500; transfers use P + 1)\n"
           "         --login L (guest)  --password-file F (else $CORVANE_PASSWORD)\n"
           "         --nick N  --icon N (128)  --json  --quiet\n"
           "         --tls (encrypt the session and its transfers; trust the key on first use)\n"
           "         --tls-fingerprint SHA256:... (trust only this key)\n"
           "         --tls-ca FILE (trust a chain to FILE's certificates that names the host)\n"
           "         --accept-new (off a terminal, take a key not yet known)\n"
           "         (each of the last three implies --tls)\n"
           "keys trusted on first use: $XDG_CONFIG_HOME/corvane/known_servers (else\n"
           "  ~/.config/corvane/known_servers), one \"HOST:PORT SHA256:...\" a line; a new\n"
           "  key is asked about on a terminal and refused elsewhere\n"
           "commands (without one, they are read line by line from standard input):\n"
           "  who | chat TEXT | me TEXT | listen [SECONDS] | msg NICK TEXT | broadcast TEXT\n"
           "  ls [PATH] | info PATH | get PATH [LOCAL] [--force] | put LOCAL [FOLDER]\n"
           "  getdir PATH [LOCAL] [--force] (never replaces a local file without --force)\n"
           "  mkdir PATH | rm PATH | mv PATH FOLDER | rename PATH NEWNAME | alias PATH FOLDER\n"
           "  news ls [PATH] | news read PATH ID | news post PATH TITLE [--reply-to ID]\n"
           "  news rm PATH ID [--with-replies] | news rm PATH | news mkbundle PATH\n"
           "  news mkcat PATH\n"
           "  kick NICK [--temp-ban | --ban [REASON]] | userinfo NICK\n"
           "  account add LOGIN [--name NAME] [--password-file F] [--access LIST]\n"
           "  account modify LOGIN [--name NAME] [--password-file F | --no-password] [--access "
           "LIST]\n"
           "  account show LOGIN | account delete LOGIN\n"
           "Paths use \"/\" between items; a NICK may be #ID (the user id).\n"
           "exit status: 0 done, 1 the server refused, 2 usage, 3 no connection or log-in,\n"
           "  or the server's key refused: not the pinned one, changed since known_servers\n"
           "  (the file and line are named), new and not accepted, not signed by the CA\n"
           "  or not naming the host, or another key on a transfer connection\n";
}

}  // namespace CClientCommands
