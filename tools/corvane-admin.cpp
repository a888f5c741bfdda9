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

#include "tools/CMyAdminTool.h"

using namespace CMyAdminTool;

namespace {

constexpr const char* kUsage =
    "usage: corvane-admin [--dir DIR] COMMAND ...\n"
    "       corvane-admin --help | --version\n"
    "  init DIR [--admin LOGIN] [--password-file F] [--no-guest]\n"
    "  account add LOGIN [--name NAME] [--password-file F] [--access LIST]\n"
    "  account modify LOGIN [--name NAME] [--password-file F | --no-password] [--access LIST]\n"
    "  account delete LOGIN\n"
    "  account show LOGIN\n"
    "  account list\n"
    "  ban list\n"
    "  ban add ADDRESS [--reason TEXT]\n"
    "  ban remove|enable|disable ADDRESS\n"
    "  prefs show\n"
    "  prefs set NAME VALUE\n"
    "  config show\n"
    "  config set KEY VALUE\n"
    "  tls init [--name HOST] [--days N] [--force]\n"
    "  tls show\n"
    "  status [--json]\n"
    "  who [--json]\n"
    "  kick ID|NICK [--ban [--reason TEXT]]\n"
    "  broadcast TEXT\n"
    "  reload\n"
    "  quit [--polite TEXT | --now]\n"
    "  metrics\n"
    "  ban temp list\n"
    "  ban temp lift ADDRESS\n"
    "LIST: comma-separated presets (guest, user, admin) and privilege names\n"
    "(DownloadFile, SendChat, ...); -NAME takes one away. A new account gets\n"
    "guest unless --access says otherwise. For modify, a list that holds a preset\n"
    "replaces the set; names alone add to it and take from it.\n"
    "KEY: a key of Server.conf: tls.mode (off, on or required), tls.certificate,\n"
    "tls.key (files, relative to the folder unless absolute), metrics.file (\"\"\n"
    "for none), metrics.interval (seconds); trusted is edited in the file.\n"
    "tls init makes a self-signed certificate for HOST (default: this machine's\n"
    "name), valid N days (default 825), and prints its fingerprint; --force\n"
    "replaces an existing certificate and key. A running server takes them on\n"
    "SIGHUP. While the server runs, ban, prefs and config changes go to it and\n"
    "it applies and saves them; the commands from status on need it running.\n"
    "quit without --polite or --now quits only when the server would not ask.\n"
    "Without --dir: the current folder when it holds corvane-server, else the\n"
    "server folder beside the tool. A change names the folder it changed.\n";

int Run(std::vector<std::string> words) {
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--help" || words[i] == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (words[i] == "--version") {
            fputs("corvane-admin " CV_VERSION "\n", stdout);
            return 0;
        }
    }
    CArgs args(std::move(words));
    std::optional<std::string> dir = args.Option("--dir");
    std::string command = args.Next(
        "a command (init, account, ban, prefs, config, tls, status, who, kick, broadcast, "
        "reload, quit, metrics)");
    if (command == "init") {
        if (dir) Usage("init takes its folder as its argument, not --dir");
        Init(args);
        return 0;
    }
    std::string folder = dir.value_or(DefaultFolder());
    if (command == "account") {
        Account(folder, args);
    } else if (command == "ban") {
        Ban(folder, args);
    } else if (command == "prefs") {
        Prefs(folder, args);
    } else if (command == "config") {
        Config(folder, args);
    } else if (command == "tls") {
        Tls(folder, args);
    } else {
        Control(folder, command, args);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const SUsageError& error) {
        fprintf(stderr, "corvane-admin: %s\n", error.text.c_str());
        return 2;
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
