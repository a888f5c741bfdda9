/*
 * Runs whole command lines through a small CLI11 program built with the UCommandLine helpers and
 * checks what comes back. A parse either throws SUsageError with a text for the user, returns text
 * to show, or fills the program's members and runs the callback of the command taken. Each parse
 * uses a new SProgram, because its members keep what an earlier line wrote. The number reader is
 * tested by itself at the end.
 */
#include "tools/UCommandLine.h"

#include <gtest/gtest.h>

namespace {

using namespace UCommandLine;

// A small program of the shape both tools have: options of its own, a
// group with commands, and commands with words, options and a text.
struct SProgram {
    CLI::App app{"test", "prog"};
    std::optional<std::string> dir, name, where, taken;
    // Bound both to LOGIN of "account add" and to PATH of "get"; one line takes only one of them,
    // so the two do not collide.
    std::string login;
    std::vector<std::string> text;
    bool force = false, quiet = false;

    SProgram() {
        // CLI11 subcommands inherit settings from their parent when they are made, so this has to
        // come before the first Add.
        SetUp(app);
        Value(app, "--dir", dir, "d");
        CLI::App* group = Add(app, "account", "accounts");
        RequireCommand(*group);
        CLI::App* add = Add(*group, "add", "add one");
        Word(*add, "LOGIN", login, "l");
        Value(*add, "--name", name, "n");
        CLI::Option* loud = Flag(*add, "--force", force, "f");
        // An exclusion in CLI11 holds in both directions, so declaring it on one of the two flags
        // is enough.
        Flag(*add, "--quiet", quiet, "q")->excludes(loud);
        // The callbacks hold this and the options are bound to the members, so a program must stay
        // where it was built.
        add->callback([this] { taken = "add"; });
        Add(*group, "list", "list them")->callback([this] { taken = "list"; });
        CLI::App* get = Add(app, "get", "get one");
        Word(*get, "PATH", login, "p");
        OptionalWord(*get, "LOCAL", where, "w");
        get->callback([this] { taken = "get"; });
        CLI::App* say = Add(app, "say", "say it");
        Words(*say, "TEXT", text, "t");
        say->callback([this] { taken = "say"; });
    }
};

// Gives the text of the usage error, or an empty one when the line is accepted. Any other
// exception passes through and fails the test.
std::string ErrorOf(std::vector<std::string> words) {
    SProgram program;
    try {
        Parse(program.app, std::move(words));
    } catch (const SUsageError& error) {
        return error.text;
    }
    return "";
}

TEST(UCommandLine, AWrongCommandLineIsNamedInTheProgramsWords) {
    struct {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"dance"}, "unknown command \"dance\""},
        {{"account", "rename"}, "unknown account command \"rename\""},
        {{"account"}, "missing an account command (add, list)"},
        {{"account", "add"}, "missing LOGIN"},
        {{"account", "add", "bob", "--colour", "red"}, "unknown option --colour"},
        {{"--loud", "get", "x"}, "unknown option --loud"},
        {{"account", "add", "bob", "extra"}, "unexpected \"extra\""},
        {{"account", "add", "bob", "--name"}, "--name needs a value"},
        {{"account", "add", "bob", "--name", "a", "--name", "b"}, "--name is given twice"},
        {{"account", "add", "bob", "--quiet", "--force"}, "--force and --quiet exclude each other"},
        {{"get"}, "missing PATH"},
        {{"get", "a", "b", "c"}, "unexpected \"c\""},
        {{"say"}, "missing TEXT"},
        {{"--dir"}, "--dir needs a value"},
        // Read as -h and more, yet no help was asked for.
        {{"say", "-hello"}, "unknown option -hello"},
        // A command's name among a command's words is a word, not a second
        // command.
        {{"get", "a", "say"}, ""},
        {{"account", "add", "list"}, ""},
        {{"say", "--", "-5", "-x"}, ""},
        {{"account", "add", "bob", "--name", "-hello"}, ""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& word : c.words) shown += word + " ";
        EXPECT_EQ(ErrorOf(c.words), c.error) << shown;
    }
}

TEST(UCommandLine, WordsArriveAsTypedAndTheCommandTakenIsTold) {
    SProgram program;
    // CLI11 can read a bracketed word as a list, so these words check that brackets arrive
    // untouched. The hex escape ends before the "o", which is no hex digit: the word is the byte
    // 0x1F followed by "odd".
    SParsed parsed =
        Parse(program.app, {"say", "--", "[afk]", "\x1Fodd", "[a,b]", "--not-an-option"});
    EXPECT_EQ(program.taken, "say");
    EXPECT_EQ(parsed.command->get_name(), "say");
    EXPECT_FALSE(parsed.shown);
    EXPECT_EQ(Joined(program.text), "[afk] \x1Fodd [a,b] --not-an-option");

    SProgram get;
    Parse(get.app, {"--dir", "[d]", "get", "[draft]", "say"});
    EXPECT_EQ(get.taken, "get");
    EXPECT_EQ(get.dir, "[d]");
    EXPECT_EQ(get.login, "[draft]");
    EXPECT_EQ(get.where, "say");

    SProgram add;
    // --name takes exactly one word, blank included, so the "bob" after it still fills LOGIN.
    Parse(add.app, {"account", "add", "--name", "Bob B", "bob", "--force"});
    EXPECT_EQ(add.taken, "add");
    EXPECT_EQ(add.login, "bob");
    EXPECT_EQ(add.name, "Bob B");
    EXPECT_TRUE(add.force);
}

TEST(UCommandLine, HelpIsTheOneOfTheCommandAskedAndRunsNothing) {
    struct {
        std::vector<std::string> words;
        std::string has, hasNot;
    } cases[] = {
        {{"--help"}, "Usage: prog [OPTIONS] [SUBCOMMAND]", "LOGIN"},
        {{"account", "add", "--help"}, "Usage: prog account add [OPTIONS] LOGIN", "PATH"},
        {{"account", "add", "-h"}, "--name", "get one"},
        // Help wins over what is missing or wrong.
        {{"account", "--help"}, "list them", "LOGIN"},
        {{"get", "--help", "--colour"}, "LOCAL", "LOGIN"},
    };
    for (const auto& c : cases) {
        SProgram program;
        SParsed parsed = Parse(program.app, c.words);
        // An assertion that ends the test, since the next lines dereference the text.
        ASSERT_TRUE(parsed.shown) << c.has;
        EXPECT_NE(parsed.shown->find(c.has), std::string::npos) << *parsed.shown;
        EXPECT_EQ(parsed.shown->find(c.hasNot), std::string::npos) << *parsed.shown;
        // An empty taken proves that no command's callback ran.
        EXPECT_FALSE(program.taken) << c.has;
    }
    SProgram versioned;
    SetVersion(versioned.app, "prog 9.9");
    EXPECT_EQ(Parse(versioned.app, {"--version"}).shown, "prog 9.9\n");
}

TEST(UCommandLine, NumbersAreWholeAndInRange) {
    // The limit itself is allowed: 65534 passes and 65535, the first row below, does not.
    EXPECT_EQ(Number("65534", 65534, "--port"), 65534u);
    for (const char* bad : {"65535", "", "12a", "-1", " 1", "0x10"}) {
        try {
            Number(bad, 65534, "--port");
            // Reached only when Number returns; without it a wrongly accepted text would pass
            // unnoticed.
            ADD_FAILURE() << bad;
        } catch (const SUsageError& error) {
            EXPECT_EQ(error.text, "--port must be a whole number up to 65534, not \"" +
                                      std::string(bad) + "\"");
        }
    }
}

}  // namespace
