/*
 * Checks how a typed line is cut into words and how the argument list hands out options, words and
 * numbers. Wrong use is expected to raise an SClientError with exit_Usage; StatusOf turns that
 * into a value to compare, and gives exit_Done for a call that returns normally.
 */
#include "client/CClientArgs.h"

#include <gtest/gtest.h>

#include "client/CClientError.h"

namespace {

// Any other exception passes through and fails the test that made the call.
int StatusOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const SClientError& error) {
        return error.status;
    }
    return exit_Done;
}

TEST(CClientArgs, TypedLinesSplitAtBlanksWithQuotes) {
    struct {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"who", {"who"}},
        {"  ls   Uploads  ", {"ls", "Uploads"}},
        {"get 'big file.iso' here", {"get", "big file.iso", "here"}},
        {"get \"say \\\"hi\\\"\"", {"get", "say \"hi\""}},
        {"rm a\\ b", {"rm", "a b"}},
        {"put '' x", {"put", "", "x"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitLine(c.line), c.words) << c.line;
    // A quote left open is an error, not a word that runs to the end of the line.
    EXPECT_EQ(StatusOf([] { SplitLine("get 'open"); }), exit_Usage);
}

TEST(CClientArgs, OptionsAreTakenWhereverTheyStand) {
    CClientArgs args({"add", "--name", "Bob", "bob", "--access", "user,-MakeAlias"});
    // Options are taken before the words: Next raises on an option that nobody has asked for, as
    // the --loud row below shows.
    EXPECT_EQ(args.Option("--access"), "user,-MakeAlias");
    EXPECT_EQ(args.Option("--name"), "Bob");
    EXPECT_EQ(args.Option("--password-file"), std::nullopt);
    EXPECT_EQ(args.Next("VERB"), "add");
    EXPECT_EQ(args.Next("LOGIN"), "bob");
    EXPECT_EQ(StatusOf([&] { args.End(); }), exit_Done);

    struct {
        const char* what;
        std::function<void()> call;
    } wrong[] = {
        {"option twice",
         [] {
             CClientArgs({"--name", "a", "--name", "b"}).Option("--name");
         }},
        {"option without value",
         [] {
             CClientArgs({"x", "--name"}).Option("--name");
         }},
        {"missing word", [] { CClientArgs({}).Next("LOGIN"); }},
        {"unknown option", [] { CClientArgs({"--loud"}).Next("LOGIN"); }},
        {"word left over", [] { CClientArgs({"extra"}).End(); }},
        {"number too large", [] { ParseNumber("70000", 65534, "--port"); }},
        {"not a number", [] { ParseNumber("12a", 100, "SECONDS"); }},
    };
    for (const auto& c : wrong) EXPECT_EQ(StatusOf(c.call), exit_Usage) << c.what;
    // The limit itself is still allowed.
    EXPECT_EQ(ParseNumber("65534", 65534, "--port"), 65534u);
    EXPECT_EQ(CClientArgs({"hello", "big", "world"}).Rest("TEXT"), "hello big world");
}

}  // namespace
