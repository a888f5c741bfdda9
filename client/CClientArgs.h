// The words of the client's command lines: how a wrong one fails, numbers
// in range, and the words of a line typed at the prompt. The commands and
// their options are defined in CClientCommandLine.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Raises SClientError with exit_Usage.
[[noreturn]] void UsageError(std::string text);
// A whole number in range, else a usage error naming `what`.
unsigned long ParseNumber(std::string_view text, unsigned long max, std::string_view what);
// Words of a line typed at the prompt: blanks separate them, '...' and "..."
// quote, and a backslash takes the next character as it is.
std::vector<std::string> SplitLine(std::string_view line);
