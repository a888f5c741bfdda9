// The headless operator view: log lines to one stream and alerts to the
// other as UTF-8 lines, neither able to hold the loop up, and a quit prompt
// answered at once.
#include "server/admin/CMyHeadlessView.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "framework/UApplication.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SPipe {
    int reader = -1;
    int writer = -1;
    SPipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            reader = fds[0];
            writer = fds[1];
            fcntl(reader, F_SETFL, O_NONBLOCK);
        }
    }
    ~SPipe() {
        close(reader);
        close(writer);
    }
    // What arrives while the loop runs, until it holds `wanted` or time is up.
    std::string ReadUntil(const std::string& wanted) const {
        std::string got;
        char buffer[65536];
        auto end = Clock::now() + std::chrono::seconds(3);
        while (got.find(wanted) == std::string::npos && Clock::now() < end) {
            UApplication::RunOnce(5);
            ssize_t n;
            while ((n = read(reader, buffer, sizeof buffer)) > 0) got.append(buffer, size_t(n));
        }
        return got;
    }
};

TEST(CMyHeadlessView, LogLinesGoToOutputAndAlertsToErrorAsUtf8Lines) {
    SPipe out, err;
    CMyHeadlessView view(out.writer, err.writer);
    view.ShowLogLine("12/24/26 10:00:00     \xD2quoted\xD3", true);
    view.ShowAlert("Server Error", "caf\x8E \x1B[2J\rnext");
    EXPECT_EQ(out.ReadUntil("\n"), "12/24/26 10:00:00     \u201Cquoted\u201D\n");
    EXPECT_EQ(err.ReadUntil("\n"), "Server Error: caf\u00E9 ?[2J?next\n");
}

// 2>&1: one buffer for both kinds of line, so they keep their order.
TEST(CMyHeadlessView, AlertsShareTheOutputsBufferWhenBothAreOneStream) {
    SPipe both;
    int again = dup(both.writer);
    CMyHeadlessView view(both.writer, again);
    EXPECT_EQ(&view.Errors(), &view.Output());
    view.ShowLogLine("first", false);
    view.ShowAlert("Title", "alert");
    view.ShowLogLine("last", false);
    EXPECT_EQ(both.ReadUntil("last\n"), "first\nTitle: alert\nlast\n");
    close(again);
}

// Nobody reads standard error: alerts beyond its buffer are dropped, and
// log lines keep flowing on standard output.
TEST(CMyHeadlessView, AStalledErrorStreamNeitherBlocksNorStopsTheLog) {
    SPipe out, err;
    fcntl(err.writer, F_SETPIPE_SZ, 4096);
    CMyHeadlessView view(out.writer, err.writer);
    const std::string text(200, 'a');
    auto start = Clock::now();
    for (int i = 0; view.Errors().DroppedLines() == 0 && i < 10000; ++i) {
        view.ShowAlert("Alert", text);
        UApplication::RunOnce(0);
    }
    EXPECT_GT(view.Errors().DroppedLines(), 0u);
    EXPECT_LE(view.Errors().PendingBytes(), CMyConsoleOutput::kStandardErrorCapacity);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    view.ShowLogLine("still logging", false);
    EXPECT_EQ(out.ReadUntil("still logging\n"), "still logging\n");
}

TEST(CMyHeadlessView, AQuitPromptIsAnsweredQuitNowAtOnce) {
    SPipe out, err;
    CMyHeadlessView view(out.writer, err.writer);
    int answers = 0;
    view.AskQuit([&](EMyQuitChoice choice, std::string_view message) {
        ++answers;
        EXPECT_EQ(choice, EMyQuitChoice::quitNow);
        EXPECT_EQ(message, "");
    });
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(view.IsSoundUnavailable()) << "no sound output is not a failed one";
}

}  // namespace
