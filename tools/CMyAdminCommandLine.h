// corvane-admin's command line: every command with its words and its help,
// defined once. The help of the program and of each command (--help) comes
// from these definitions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CMyAdminCommandLine {

struct SAdminLine {
    // The text to print and nothing else to do: the help or the version.
    std::optional<std::string> shown;
    // The command taken, run on the server folder (--dir, else the
    // default folder); init runs on the folder it names instead.
    std::function<void(const std::string& dir)> run;
};

// Parses the words after the program's name; raises SUsageError.
SAdminLine Parse(std::vector<std::string> words);

}  // namespace CMyAdminCommandLine
