// corvane-client: a command-line client of the server.
//
//   corvane-client [OPTIONS] [COMMAND [WORDS...]]
//
// (the words as CClientCommandLine.h reads them, with the defaults of
// client.toml: CClientConfig.h). With a command it connects, logs in, runs
// the command and exits; without one it reads commands line by line from
// standard input (with a prompt and line editing on a terminal) over one
// connection, showing chat lines, messages, broadcasts, arrivals and
// departures as they come. Exit status:
// 0 done, 1 the server refused (its text on standard error), 2 usage, 3 no
// connection or no log-in, or the server's key not trusted (with --tls), 130
// stopped by Ctrl-C (a transfer keeps its .part file to resume from).
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "client/CClientCommandLine.h"
#include "client/CClientContext.h"
#include "client/CClientError.h"
#include "client/CClientText.h"
#include "client/CInterrupt.h"
#include "client/CLineEditor.h"
#include "client/CServerTrust.h"

namespace {

// Runs one line; the status it ends with.
int RunLine(CClientContext& context, const std::string& line) {
    try {
        STypedLine typed = CClientCommandLine::ParseTyped(line);
        if (typed.shown) context.out.Text(*typed.shown);
        if (typed.command) typed.command(context);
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
            // Asked to end, the session ends well whatever failed before.
            if (CClientCommandLine::IsQuit(line)) {
                SettleSession(context);
                out.SetEditor(nullptr);
                return exit_Done;
            }
            if (int result = RunCommand(context, editor, line); result != exit_Done)
                status = result;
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
        SProgramLine line =
            CClientCommandLine::ParseProgram(std::vector<std::string>(argv + 1, argv + argc));
        if (line.shown) {
            fputs(line.shown->c_str(), stdout);
            return exit_Done;
        }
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
        if (!line.command) return Interactive(context, out);
        line.command(context);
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
