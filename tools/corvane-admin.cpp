// corvane-admin: the operator's command-line tool for a server folder.
//
//   corvane-admin [--dir DIR] COMMAND ...
//
// It works on the folder's own files with the server's own modules (account
// store, password digests, ban list, preferences, Server.conf), so what it
// writes is what the server would have written. Accounts may change while the
// server runs (the server reads an account at each log-in), and so may the
// certificate and key (it reads them only at start-up and on SIGHUP). The ban
// list, the settings and Server.conf belong to a running server: while one
// holds the folder lock, their changes go to it over its control socket
// ("Server.sock", docs/control.md), and it applies and saves them itself;
// otherwise the tool writes the files, holding the lock. status, who, kick,
// broadcast, reload, quit, metrics and ban temp need a running server.
//
// Exit status: 0 done, 1 the operation failed (one line on standard error
// says what and why), 2 the command line is wrong.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tools/CMyAdminCommandLine.h"
#include "tools/CMyAdminTool.h"

using namespace CMyAdminTool;

namespace {

int Run(std::vector<std::string> words) {
    CMyAdminCommandLine::SAdminLine line = CMyAdminCommandLine::Parse(std::move(words));
    if (line.shown) {
        fputs(line.shown->c_str(), stdout);
        return 0;
    }
    line.run(DefaultFolder());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const SUsageError& error) {
        fprintf(stderr, "corvane-admin: %s\n", error.text.c_str());
        return UCommandLine::kUsageStatus;
    } catch (const SFailure& error) {
        fprintf(stderr, "corvane-admin: %s\n", error.text.c_str());
        return 1;
    } catch (const SError& error) {
        fprintf(stderr, "corvane-admin: %s\n", ErrorText(error).c_str());
        return 1;
    } catch (const std::exception& error) {
        fprintf(stderr, "corvane-admin: %s\n", error.what());
        return 1;
    }
}
