/*
 * Checks how a typed command line is cut into words and how a number argument is held to its upper
 * limit. Failures are compared as exit statuses, which StatusOf takes from the thrown
 * SClientError.
 */
#include "client/CClientArgs.h"

#include <gtest/gtest.h>

#include "client/CClientError.h"

namespace {

// A call that throws nothing gives exit_Done, so an expected error that never comes fails the
// comparison; exceptions of other types pass through to GoogleTest.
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
    EXPECT_EQ(StatusOf([] { SplitLine("get 'open"); }), exit_Usage);
}

TEST(CClientArgs, NumbersOutOfRangeAreUsageErrors) {
    EXPECT_EQ(StatusOf([] { ParseNumber("70000", 65534, "--port"); }), exit_Usage);
    EXPECT_EQ(StatusOf([] { ParseNumber("12a", 100, "SECONDS"); }), exit_Usage);
    EXPECT_EQ(StatusOf([] { ParseNumber("", 100, "SECONDS"); }), exit_Usage);
    // The limit itself is still accepted.
    EXPECT_EQ(ParseNumber("65534", 65534, "--port"), 65534u);
}

}  // namespace
