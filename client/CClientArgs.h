// The words of one command, with its options taken out by name. Wrong use
// raises SClientError with exit_Usage.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CClientArgs {
public:
    explicit CClientArgs(std::vector<std::string> words) : words_(std::move(words)) {}

    // Takes "NAME VALUE" wherever it stands (given twice: a usage error).
    std::optional<std::string> Option(std::string_view name);
    // Takes "NAME" and, when the word after it is not an option, that word.
    // None when NAME is absent; an empty value when it stands alone.
    std::optional<std::string> OptionalValue(std::string_view name);
    bool Flag(std::string_view name);
    // The next word; `what` names it when it is missing.
    std::string Next(std::string_view what);
    std::optional<std::string> NextIfAny();
    // The words left, joined by blanks (a text typed without quotes); `what`
    // names it when nothing is left.
    std::string Rest(std::string_view what);
    // Every word must have been taken.
    void End() const;
    bool Empty() const { return words_.empty(); }

private:
    std::vector<std::string> words_;
};

[[noreturn]] void UsageError(std::string text);
// A whole number in range, else a usage error naming `what`.
unsigned long ParseNumber(std::string_view text, unsigned long max, std::string_view what);
// Words of a line typed at the prompt: blanks separate them, '...' and "..."
// quote, and a backslash takes the next character as it is.
std::vector<std::string> SplitLine(std::string_view line);
