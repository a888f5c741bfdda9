#include "tools/UCommandLine.h"

#include <charconv>

namespace UCommandLine {

namespace {

// CLI11 reads a word in brackets as a list ("[a,b]" as a and b). Such a
// word is marked before parsing, and every value loses the mark again, so
// that a file or a chat line "[draft]" arrives as typed. A word that begins
// with the mark is marked too, so that taking one mark off always gives the
// word back.
constexpr char kMark = '\x1F';

std::string Marked(std::string word) {
    bool list = word.size() >= 2 && word.front() == '[' && word.back() == ']';
    if (list || (!word.empty() && word.front() == kMark)) word.insert(word.begin(), kMark);
    return word;
}

std::string Unmarked(std::string word) {
    if (!word.empty() && word.front() == kMark) word.erase(word.begin());
    return word;
}

CLI::Option* TakenAsTyped(CLI::Option* option) {
    return option->transform([](std::string word) { return Unmarked(std::move(word)); });
}

void Configure(CLI::App& app) {
    app.allow_extras();
    app.require_subcommand(0, 1);
    app.set_help_flag("-h,--help", "Show this help and end");
}

std::vector<CLI::App*> Commands(CLI::App& group) {
    return group.get_subcommands([](CLI::App* command) { return !command->get_group().empty(); });
}

// The program, then each command taken under the one before.
std::vector<CLI::App*> Taken(CLI::App& program) {
    std::vector<CLI::App*> chain = {&program};
    while (!chain.back()->get_subcommands().empty())
        chain.push_back(chain.back()->get_subcommands().front());
    return chain;
}

// "account", "ban temp": the names of the commands taken down to `last`.
std::string PathTo(const std::vector<CLI::App*>& chain, const CLI::App* last) {
    std::string path;
    for (size_t i = 1; i < chain.size() && chain[i - 1] != last; ++i)
        path += (path.empty() ? "" : " ") + chain[i]->get_name();
    return path;
}

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// The first word that no command understood, named; a "--" that ends the
// options is no such word. A word where a group wanted one of its commands
// is an unknown command of that group (the group may have passed it on to
// the program, with the program's own options).
void NameLeftOver(CLI::App& program) {
    std::vector<CLI::App*> chain = Taken(program);
    CLI::App* last = chain.back();
    for (CLI::App* app : chain) {
        for (const std::string& left : app->remaining(false)) {
            if (left == "--") continue;
            std::string word = Unmarked(left);
            if (word.size() > 1 && word.front() == '-') Usage("unknown option " + word);
            std::string path = PathTo(chain, nullptr);
            if (!Commands(*last).empty())
                Usage("unknown " + (path.empty() ? "" : path + " ") + "command " + Quoted(word));
            Usage("unexpected " + Quoted(word));
        }
    }
}

std::string CommandList(CLI::App& group) {
    std::string list;
    for (CLI::App* command : Commands(group))
        list += (list.empty() ? "" : ", ") + command->get_name();
    return list;
}

// The first word or command missing, in the order CLI11 checks them.
std::string Missing(CLI::App& program, const CLI::Error& error) {
    std::vector<CLI::App*> chain = Taken(program);
    for (CLI::App* app : chain) {
        for (const CLI::Option* option : app->get_options())
            if (option->get_required() && option->count() == 0)
                return "missing " + option->get_name();
        if (app->get_require_subcommand_min() > 0 && app->get_subcommands().empty()) {
            std::string path = PathTo(chain, app);
            std::string what = path.empty() ? "command" : path + " command";
            bool vowel = std::string_view("aeiou").find(what.front()) != std::string_view::npos;
            return "missing " + std::string(vowel ? "an " : "a ") + what + " (" +
                   CommandList(*app) + ")";
        }
    }
    return error.what();
}

// CLI11's texts begin with the option's name: "--name: 1 required TEXT
// missing", "--name: At Most 1 required but received 2".
std::string Mismatch(const CLI::ArgumentMismatch& error) {
    std::string text = error.what();
    std::string name = text.substr(0, text.find(':'));
    if (text.find("At Most") != std::string::npos) return name + " is given twice";
    return name + " needs a value";
}

std::string Excluded(const CLI::ExcludesError& error) {
    std::string text = error.what();
    size_t at = text.find(" excludes ");
    if (at == std::string::npos) return text;
    return text.substr(0, at) + " and " + text.substr(at + 10) + " exclude each other";
}

// CLI11 reads "-hello" as -h followed by more: help asked for by such a
// word is the word's mistake, not help (a chat line "-hello" must not end in
// the help with status 0, saying nothing was sent).
void CheckHelpAsked(const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        if (word == "--") break;
        if (word == "-h" || word == "--help") return;
    }
    for (const std::string& word : words)
        if (word.starts_with("-h")) Usage("unknown option " + word);
}

}  // namespace

void Usage(std::string text) {
    throw SUsageError{std::move(text)};
}

void SetUp(CLI::App& program, int width) {
    Configure(program);
    program.get_formatter()->column_width(width);
}

CLI::App* Add(CLI::App& parent, const std::string& name, const std::string& summary) {
    CLI::App* command = parent.add_subcommand(name, summary);
    Configure(*command);
    return command;
}

void RequireCommand(CLI::App& group) {
    group.require_subcommand(1, 1);
}

void OptionsAnywhere(CLI::App& program) {
    for (CLI::App* command : program.get_subcommands([](CLI::App*) { return true; })) {
        command->fallthrough();
        OptionsAnywhere(*command);
    }
}

CLI::Option* Word(CLI::App& command, const std::string& name, std::string& into,
                  const std::string& help) {
    return TakenAsTyped(command.add_option(name, into, help)->required()->type_name(""));
}

CLI::Option* OptionalWord(CLI::App& command, const std::string& name,
                          std::optional<std::string>& into, const std::string& help) {
    return TakenAsTyped(command
                            .add_option_function<std::string>(
                                name, [&into](const std::string& word) { into = word; }, help)
                            ->type_name(""));
}

CLI::Option* Words(CLI::App& command, const std::string& name, std::vector<std::string>& into,
                   const std::string& help) {
    return TakenAsTyped(command.add_option(name, into, help)->required()->type_name(""));
}

CLI::Option* OptionalWords(CLI::App& command, const std::string& name,
                           std::vector<std::string>& into, const std::string& help) {
    return TakenAsTyped(command.add_option(name, into, help)->type_name(""));
}

CLI::Option* Value(CLI::App& command, const std::string& name, std::optional<std::string>& into,
                   const std::string& help, const std::string& what) {
    CLI::Option* option = command.add_option_function<std::string>(
        name, [&into](const std::string& value) { into = value; }, help);
    return TakenAsTyped(option->type_name(what));
}

CLI::Option* Flag(CLI::App& command, const std::string& name, bool& into, const std::string& help) {
    return command.add_flag(name, into, help);
}

SParsed Parse(CLI::App& program, std::vector<std::string> words) {
    std::vector<std::string> reversed;  // CLI11 takes the last word first
    reversed.reserve(words.size());
    for (auto word = words.rbegin(); word != words.rend(); ++word)
        reversed.push_back(Marked(*word));
    try {
        program.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        CheckHelpAsked(words);
        return {Taken(program).back(), program.help()};
    } catch (const CLI::CallForVersion& version) {
        return {&program, std::string(version.what()) + "\n"};
    } catch (const CLI::RequiredError& error) {
        NameLeftOver(program);
        Usage(Missing(program, error));
    } catch (const CLI::ArgumentMismatch& error) {
        NameLeftOver(program);
        Usage(Mismatch(error));
    } catch (const CLI::ExcludesError& error) {
        NameLeftOver(program);
        Usage(Excluded(error));
    } catch (const CLI::ParseError& error) {
        NameLeftOver(program);
        Usage(error.what());
    }
    NameLeftOver(program);
    return {Taken(program).back(), std::nullopt};
}

void SetVersion(CLI::App& program, const std::string& version) {
    program.set_version_flag("--version", version, "Show the version and end");
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

unsigned long Number(std::string_view text, unsigned long max, std::string_view what) {
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max)
        Usage(std::string(what) + " must be a whole number up to " + std::to_string(max) +
              ", not \"" + std::string(text) + "\"");
    return value;
}

}  // namespace UCommandLine
