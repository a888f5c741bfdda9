// corvane-client's command line, and the lines read at its prompt or from
// standard input, through one definition of every command (its words, its
// options, its help). The program's options come before the command:
//
//   corvane-client [OPTIONS] [COMMAND [WORDS...]]
//
// and take their defaults from client.toml (CClientConfig.h), which they
// win over. A typed line is split as SplitLine says, except that the text
// of chat, me, broadcast and msg is the rest of the line as typed. At the
// prompt "help" shows the commands and "help COMMAND" one of them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/CClientContext.h"

using TClientCommand = std::function<void(CClientContext&)>;

struct SProgramLine {
    std::optional<std::string> shown;  // --help or --version: print it, and nothing else
    SClientOptions options;            // the command line's, else client.toml's, else defaults
    TClientCommand command;            // none: read commands from standard input
};

struct STypedLine {
    std::optional<std::string> shown;  // the help asked for
    TClientCommand command;            // none for an empty line
};

namespace CClientCommandLine {

// The words after the program's name. Raises SClientError: exit_Usage for a
// wrong command line or client.toml, naming what is wrong.
SProgramLine ParseProgram(std::vector<std::string> words);
// One typed line; raises SClientError with exit_Usage when it is wrong.
STypedLine ParseTyped(const std::string& line);
// The line asks to end the session ("quit" or "exit").
bool IsQuit(const std::string& line);

}  // namespace CClientCommandLine
