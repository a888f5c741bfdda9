// Reading a command line the way corvane-admin and corvane-client both do:
// commands and groups of commands as CLI11 subcommands (one taken at each
// level), --help and -h on each, and one kind of error for a command line
// that is wrong, whose text names what is wrong in the program's own words:
//
//   unknown option --loud            unknown account command "rename"
//   unexpected "extra"               missing LOGIN
//   --name needs a value             missing an account command (add, ...)
//   --name is given twice            --a and --b exclude each other
//
// A program ends with kUsageStatus on SUsageError. Words are taken as they
// are typed: a word in brackets ("[draft]") stays one word, brackets and
// all, and a word after "--" is never an option.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace UCommandLine {

constexpr int kUsageStatus = 2;

struct SUsageError {
    std::string text;
};
[[noreturn]] void Usage(std::string text);

// The program's top level: --help and -h, at most one command, words not
// understood kept for Parse to name.
void SetUp(CLI::App& program, int width = 30);
// A command, or a group of commands, under `parent`. A group's own words
// are its commands: without one, Parse says that one is missing.
CLI::App* Add(CLI::App& parent, const std::string& name, const std::string& summary);
void RequireCommand(CLI::App& group);
// The program's own options (corvane-admin's --dir) may also stand among a
// command's words; called once every command is defined.
void OptionsAnywhere(CLI::App& program);

// Positional words. Word is one word (required unless `optional`), Words
// every word left (at least one): a text typed without quotes.
CLI::Option* Word(CLI::App& command, const std::string& name, std::string& into,
                  const std::string& help);
CLI::Option* OptionalWord(CLI::App& command, const std::string& name,
                          std::optional<std::string>& into, const std::string& help);
CLI::Option* Words(CLI::App& command, const std::string& name, std::vector<std::string>& into,
                   const std::string& help);
CLI::Option* OptionalWords(CLI::App& command, const std::string& name,
                           std::vector<std::string>& into, const std::string& help);
// An option with a value ("--name NAME"), and one without.
CLI::Option* Value(CLI::App& command, const std::string& name, std::optional<std::string>& into,
                   const std::string& help, const std::string& what = "TEXT");
CLI::Option* Flag(CLI::App& command, const std::string& name, bool& into, const std::string& help);

struct SParsed {
    const CLI::App* command = nullptr;  // the deepest command taken; the program when none
    // The help of that command when --help was asked, or the version when
    // --version was (set with SetVersion): the text to print, and nothing
    // else to do.
    std::optional<std::string> shown;
};
// Parses the words (the program's name left out), running the callbacks of
// the commands taken; raises SUsageError for a wrong command line. An
// SUsageError that a callback raises (a value out of range) passes through.
SParsed Parse(CLI::App& program, std::vector<std::string> words);
// --version on the program's top level prints `version`.
void SetVersion(CLI::App& program, const std::string& version);

// Words joined by blanks, as Words holds a text.
std::string Joined(const std::vector<std::string>& words);
// A whole number up to `max`, else a usage error naming `what`.
unsigned long Number(std::string_view text, unsigned long max, std::string_view what);

}  // namespace UCommandLine
