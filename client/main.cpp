// corvane-client: a command-line client of the server.
//
//   corvane-client [OPTIONS] [COMMAND [ARGS...]]
//
// With a command it connects, logs in, runs the command and exits; without
// one it reads commands line by line from standard input (with a prompt and
// line editing on a terminal) over one connection, showing chat lines,
// messages, broadcasts, arrivals and departures as they come. Exit status:
// 0 done, 1 the server refused (its text on standard error), 2 usage, 3 no
// connection or no log-in, or the server's key not trusted (with --tls), 130
// stopped by Ctrl-C (a transfer keeps its .part file to resume from).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/CClientArgs.h"
#include "client/CClientCommands.h"
#include "client/CClientContext.h"
#include "client/CClientError.h"
#include "client/CClientText.h"
#include "client/CInterrupt.h"
#include "client/CKnownServers.h"
#include "client/CLineEditor.h"
#include "client/CServerTrust.h"

namespace {

struct SCommandLine {
    SClientOptions options;
    std::vector<std::string> command;  // empty: read commands from standard input
};

std::string PasswordFrom(const std::string& file) {
    // A folder opens as a stream that reads nothing: an empty password the
    // server would refuse as a wrong one.
    std::error_code error;
    if (std::filesystem::is_directory(file, error))
        UsageError("the password file " + file + " is a folder");
    std::ifstream in(file);
    if (!in) UsageError("cannot read the password file " + file + ": " + strerror(errno));
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The trust options ask for encryption; they name one way to trust.
void CheckTls(STlsOptions& tls) {
    if (!tls.pinned.empty() && !CKnownServers::IsFingerprint(tls.pinned))
        UsageError("--tls-fingerprint takes SHA256: and 43 base64 characters, not \"" + tls.pinned +
                   "\"");
    if (!tls.pinned.empty() && !tls.caFile.empty())
        UsageError("--tls-fingerprint and --tls-ca are two ways to trust the server: give one");
    tls.on = tls.on || !tls.pinned.empty() || !tls.caFile.empty() || tls.acceptNew;
}

SCommandLine Parse(int argc, char** argv) {
    SCommandLine line;
    SClientOptions& o = line.options;
    std::optional<std::string> passwordFile;
    int i = 1;
    auto value = [&](const char* name) -> std::string {
        if (i + 1 >= argc) UsageError(std::string(name) + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--host") {
            o.host = value("--host");
        } else if (word == "--port") {
            o.port = uint16_t(ParseNumber(value("--port"), 65534, "--port"));
        } else if (word == "--login") {
            o.login = CClientText::NameToServer(value("--login"));
        } else if (word == "--password-file") {
            passwordFile = value("--password-file");
        } else if (word == "--nick") {
            o.nickname = CClientText::NameToServer(value("--nick"));
        } else if (word == "--icon") {
            o.icon = uint16_t(ParseNumber(value("--icon"), 32767, "--icon"));
        } else if (word == "--tls") {
            o.tls.on = true;
        } else if (word == "--tls-fingerprint") {
            o.tls.pinned = value("--tls-fingerprint");
        } else if (word == "--tls-ca") {
            o.tls.caFile = value("--tls-ca");
        } else if (word == "--accept-new") {
            o.tls.acceptNew = true;
        } else if (word == "--json") {
            o.json = true;
        } else if (word == "--quiet") {
            o.quiet = true;
        } else if (word == "--help" || word == "-h") {
            fputs(CClientCommands::Usage(), stdout);
            exit(exit_Done);
        } else if (word == "--version") {
            fputs("corvane-client " CV_VERSION "\n", stdout);
            exit(exit_Done);
        } else if (word.starts_with("-") && word.size() > 1) {
            UsageError("unknown option " + word);
        } else {
            break;
        }
    }
    line.command.assign(argv + i, argv + argc);
    if (passwordFile) {
        o.password = CClientText::NameToServer(PasswordFrom(*passwordFile));
    } else if (const char* env = getenv("CORVANE_PASSWORD")) {
        o.password = CClientText::NameToServer(env);
    }
    if (o.nickname.empty()) o.nickname = o.login.empty() ? "guest" : o.login;
    CheckTls(o.tls);
    return line;
}

// The words of a typed line; the text of chat, me, broadcast and msg is the
// rest of the line as typed.
std::vector<std::string> WordsOf(const std::string& line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos) return {};
    size_t end = line.find_first_of(" \t", at);
    std::string command = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    int before = CClientCommands::WordsBeforeText(command);
    if (before < 0) return SplitLine(line);
    std::vector<std::string> words = {command};
    for (int k = 0; k <= before && end != std::string::npos; ++k) {
        at = line.find_first_not_of(" \t", end);
        if (at == std::string::npos) break;
        end = k < before ? line.find_first_of(" \t", at) : std::string::npos;
        words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return words;
}

// Runs one line; the status it ends with.
int RunLine(CClientContext& context, const std::string& line) {
    try {
        CClientCommands::Run(context, WordsOf(line));
        return exit_Done;
    } catch (const SClientError& error) {
        if (error.status == exit_NoConnection) throw;
        context.out.Error(error.text);
        return error.status;
    }
}

// Runs one typed line; Ctrl-C meanwhile stops it (a transfer keeps its
// .part file) and the session goes on.
int RunCommand(CClientContext& context, CLineEditor& editor, const std::string& line) {
    CInterrupt::Clear();
    editor.CommandRuns(true);
    int status = RunLine(context, line);
    editor.CommandRuns(false);
    return status;
}

// Chat lines go without an answer: one round trip as the session ends
// shows what the server made of the last ones (the lines themselves, a
// refusal) before the connection closes.
void SettleSession(CClientContext& context) {
    if (context.connection.IsOpen()) context.connection.Sync();
}

// Commands from standard input until it ends (the status of the last
// command that failed) or until "quit" (0).
int Interactive(CClientContext& context, CClientOutput& out) {
    CLineEditor editor("corvane> ");
    out.SetEditor(&editor);
    context.commandsFromInput = true;
    context.LoadUsers();
    ++context.showNotices;
    context.ShowHeld();
    int status = exit_Done;
    editor.Prompt();
    while (!editor.Ended()) {
        if (!context.connection.Wait(-1, editor.Fd())) continue;
        editor.Fill();
        std::string line;
        while (editor.NextLine(line)) {
            std::vector<std::string> words = WordsOf(line);
            // Asked to end, the session ends well whatever failed before.
            if (!words.empty() && (words[0] == "quit" || words[0] == "exit")) {
                SettleSession(context);
                out.SetEditor(nullptr);
                return exit_Done;
            }
            if (!words.empty() && words[0] == "help") {
                out.Text(CClientCommands::Usage());
            } else if (int result = RunCommand(context, editor, line); result != exit_Done) {
                status = result;
            }
        }
        if (!editor.Ended()) editor.Prompt();
    }
    SettleSession(context);
    out.SetEditor(nullptr);
    return status;
}

int Main(int argc, char** argv) {
    CClientOutput out;
    try {
        SCommandLine line = Parse(argc, argv);
        out.json = line.options.json;
        out.quiet = line.options.quiet;
        std::optional<CServerTrust> trust;
        if (line.options.tls.on) trust.emplace(line.options.tls, out);
        CClientConnection connection;
        // Made first, so that what the server sends from the log-in on is
        // kept until it is shown.
        CClientContext context(connection, out, line.options);
        connection.Open(line.options.host, line.options.port, trust ? &*trust : nullptr);
        connection.LogIn(line.options.login, line.options.password, line.options.nickname,
                         line.options.icon, [&](std::string_view agreement) {
                             if (!out.quiet) out.Error(CClientText::Shown(agreement));
                         });
        if (line.command.empty()) return Interactive(context, out);
        CClientCommands::Run(context, line.command);
        return exit_Done;
    } catch (const SClientError& error) {
        out.SetEditor(nullptr);
        out.Error("corvane-client: " + error.text);
        if (error.status == exit_Usage) out.Error("try corvane-client --help");
        return error.status;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A server that goes away mid-write must show as a closed connection,
    // not end the client: the encryption's writes cannot be told
    // MSG_NOSIGNAL as the plain socket's are.
    signal(SIGPIPE, SIG_IGN);
    CInterrupt::Install();
    return Main(argc, argv);
}
