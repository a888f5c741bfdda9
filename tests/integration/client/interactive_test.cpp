// corvane-client's interactive mode on a terminal (a pseudo-terminal the
// test holds): the prompt, line editing, lines that arrive while a line is
// being typed, and the end of the input.
#include <filesystem>
#include <string>

#include "tests/integration/client/CClientFixture.h"
#include "tests/integration/client/CTerminalClient.h"

namespace {

using CClientInteractive = CClientFixture;

TEST_F(CClientInteractive, PromptEditingAndLinesThatArriveWhileTyping) {
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    BreakTheRun();
    CTerminalClient terminal(Options("typist"));
    ASSERT_TRUE(terminal.WaitFor("corvane> ")) << terminal.Screen();
    terminal.Type("who\r");
    // The terminal ends lines with "\r\n".
    ASSERT_TRUE(terminal.WaitFor("  typist\r\n")) << terminal.Screen();

    // Half a line typed, then bob speaks: his line is shown and the half
    // line drawn again after it.
    terminal.Type("chat helo");
    ASSERT_TRUE(terminal.WaitFor("chat helo")) << terminal.Screen();
    CTestFields line;
    line.AddText(field_Data, "hi from bob");
    bob->SendTransaction(tran_SendChat, line);
    ASSERT_TRUE(terminal.WaitFor("bob:  hi from bob")) << terminal.Screen();
    ASSERT_TRUE(terminal.WaitFor("corvane> chat helo")) << terminal.Screen();
    // Left, an "l", Enter: "hello"; Backspace, Ctrl-A and Ctrl-K edit too.
    terminal.Type("\x1b[Dl\r");
    terminal.Type("chat oops\x7f\x7f\x7f\x7fyes\r");
    terminal.Type(
        "junk\x01\x0b"
        "chat ünï\r");
    auto said = [&](const std::string& text) {
        return bob->WaitFor([&](const STestTransaction& t) {
            return t.type == tran_ChatLine && t.GetText(field_Data).ends_with(text);
        });
    };
    EXPECT_TRUE(said(":  hello")) << terminal.Screen();
    EXPECT_TRUE(said(":  yes")) << terminal.Screen();
    EXPECT_TRUE(said(":  \x9F\x6E\x95")) << terminal.Screen();  // ü n ï in Mac Roman
    terminal.Type("dance\r");
    EXPECT_TRUE(terminal.WaitFor("unknown command \"dance\"")) << terminal.Screen();
    terminal.Type("\x04");  // Ctrl-D on an empty line ends the input
    EXPECT_EQ(terminal.Status(), 2) << terminal.Screen();
}

TEST_F(CClientInteractive, ALineSentTheMomentTheSessionIsAnnouncedIsShown) {
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    // The line comes during the log-in's last steps or the user list's
    // loading; a few rounds, as the window is short.
    for (int round = 0; round < 6; ++round) {
        std::string nick = "typist" + std::to_string(round);
        BreakTheRun();
        CTerminalClient terminal(Options(nick));
        ASSERT_TRUE(bob->WaitFor([&](const STestTransaction& t) {
            return t.type == tran_UserChanged && t.GetText(field_UserName) == nick;
        }));
        CTestFields line;
        line.AddText(field_Data, "early " + nick);
        bob->SendTransaction(tran_SendChat, line);
        EXPECT_TRUE(terminal.WaitFor("bob:  early " + nick)) << terminal.Screen();
        terminal.Type("quit\r");
        EXPECT_EQ(terminal.Status(), 0) << terminal.Screen();
    }
}

// A file large enough that a get of it is still running when Ctrl-C is
// typed the moment its progress shows.
constexpr size_t kLargeFile = 128u << 20;

TEST_F(CClientInteractive, CtrlCDropsTheTypedLineAndStopsARunningGetOnly) {
    auto bob = Other("bob");
    ASSERT_TRUE(bob);
    server.WriteFile("Files/large.bin", Pattern(kLargeFile, 3));
    BreakTheRun();
    CTerminalClient terminal(Options("typist"), {}, work);
    ASSERT_TRUE(terminal.WaitFor("corvane> ")) << terminal.Screen();
    // At the prompt Ctrl-C drops the half line; the session goes on.
    terminal.Type("chat half\x03");
    terminal.Type("chat after\r");
    EXPECT_TRUE(bob->WaitFor([&](const STestTransaction& t) {
        return t.type == tran_ChatLine && t.GetText(field_Data).ends_with(":  after");
    })) << terminal.Screen();

    // During a get Ctrl-C stops the transfer, keeps its part, and the next
    // command runs.
    terminal.Type("get large.bin\r");
    ASSERT_TRUE(terminal.WaitFor("large.bin  ")) << terminal.Screen();
    terminal.Type("\x03");
    ASSERT_TRUE(terminal.WaitFor("interrupted")) << terminal.Screen();
    ASSERT_TRUE(terminal.WaitFor("corvane> ")) << terminal.Screen();
    EXPECT_FALSE(LocalFile("large.bin"));
    std::error_code error;
    auto held = std::filesystem::file_size(work + "/large.bin.part", error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_LT(held, kLargeFile);
    terminal.Type("who\r");
    EXPECT_TRUE(terminal.WaitFor("  typist\r\n")) << terminal.Screen();
    terminal.Type("quit\r");
    EXPECT_EQ(terminal.Status(), 0) << terminal.Screen();
}

TEST_F(CClientInteractive, CtrlCEndsAOneShotGetWith130AndKeepsThePart) {
    std::string content = Pattern(kLargeFile, 5);
    server.WriteFile("Files/large.bin", content);
    BreakTheRun();
    std::vector<std::string> words = Options("getter");
    words.insert(words.end(), {"get", "large.bin"});
    CTerminalClient terminal(words, {}, work);
    ASSERT_TRUE(terminal.WaitFor("large.bin  ")) << terminal.Screen();
    terminal.Type("\x03");
    EXPECT_TRUE(terminal.WaitFor("corvane-client: interrupted")) << terminal.Screen();
    EXPECT_EQ(terminal.Status(), 130) << terminal.Screen();
    EXPECT_FALSE(LocalFile("large.bin"));
    ASSERT_TRUE(std::filesystem::exists(work + "/large.bin.part"));
    // The part kept is one the next get resumes from.
    auto again = Client({"get", "large.bin"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(LocalFile("large.bin") == content);
}

// A bar that wrapped could not be drawn again from its line's start: on a
// narrow terminal the name gives way, keeping its end.
TEST_F(CClientInteractive, AProgressBarFitsTheTerminalsWidth) {
    const std::string name = "a rather long name for a small download.bin";
    const std::string content = Pattern(3000, 9);
    server.WriteFile("Files/" + name, content);
    BreakTheRun();
    CTerminalClient terminal(Options("typist"), {}, work);
    terminal.Resize(40, 24);
    ASSERT_TRUE(terminal.WaitFor("corvane> ")) << terminal.Screen();
    const size_t from = terminal.Screen().size();
    terminal.Type("get '" + name + "'\r");
    ASSERT_TRUE(terminal.WaitFor("B/s\x1b[K\r\n\rcorvane> ")) << terminal.Screen();
    EXPECT_TRUE(LocalFile(name) == content);
    // Every bar drawn: "\r", at most 39 columns, "\x1b[K".
    const std::string shown = terminal.Screen().substr(from);
    size_t bars = 0;
    for (size_t at = shown.find("\r..."); at != std::string::npos;
         at = shown.find("\r...", at + 1)) {
        size_t end = shown.find("\x1b[K", at);
        ASSERT_NE(end, std::string::npos) << shown;
        std::string bar = shown.substr(at + 1, end - at - 1);
        EXPECT_LE(bar.size(), 39u) << bar;
        EXPECT_NE(bar.find(".bin  "), std::string::npos) << bar;
        ++bars;
    }
    EXPECT_GE(bars, 1u) << testing::PrintToString(shown);
    EXPECT_EQ(shown.find(name + "  "), std::string::npos) << testing::PrintToString(shown);
    terminal.Type("quit\r");
    EXPECT_EQ(terminal.Status(), 0) << terminal.Screen();
}

// The server runs one download at a time: a second one waits in its queue,
// and the waiting client's bar stays on the screen as long as the test likes.
class CClientInteractiveQueue : public CClientFixture {
protected:
    void BeforeStart() override { server.prefs.maxDownloads = 1; }
};

TEST_F(CClientInteractiveQueue, AChatLineDuringAProgressBarGoesAboveTheBar) {
    const std::string content = Pattern(5000, 7);
    server.WriteFile("Files/wanted.bin", content);
    // The holder takes the one download there is and does not collect it.
    auto holder = Other("holder");
    ASSERT_TRUE(holder);
    CTestFields request;
    request.AddText(field_FileName, "wanted.bin");
    auto id = holder->SendTransaction(tran_DownloadFile, request);
    auto granted = id ? holder->WaitForReply(*id) : std::nullopt;
    ASSERT_TRUE(granted && granted->error == 0) << holder->Problem();
    auto bob = Other("bob");
    ASSERT_TRUE(bob);

    BreakTheRun();
    CTerminalClient terminal(Options("typist"), {}, work);
    ASSERT_TRUE(terminal.WaitFor("corvane> ")) << terminal.Screen();
    terminal.Type("get wanted.bin\r");
    const std::string bar = "\rwanted.bin  waiting in the server's queue, position 1\x1b[K";
    ASSERT_TRUE(terminal.WaitFor(bar)) << terminal.Screen();
    const size_t barEnd = terminal.Screen().size();

    CTestFields line;
    line.AddText(field_Data, "hi over the bar");
    bob->SendTransaction(tran_SendChat, line);
    ASSERT_TRUE(terminal.WaitFor("bob:  hi over the bar\r\n" + bar)) << terminal.Screen();
    // Between the bar and the line: the bar cleared, and nothing else (the
    // server pads the nickname with blanks).
    const std::string& screen = terminal.Screen();
    std::string between = screen.substr(barEnd, screen.find("bob:  hi over", barEnd) - barEnd);
    EXPECT_TRUE(between.starts_with("\r\x1b[K") &&
                between.find_first_not_of(' ', 4) == std::string::npos)
        << "between the bar and the chat line: " << testing::PrintToString(between);

    // The holder leaves: its leaving is shown above the bar too, the
    // download runs, its bar ends with its line, and the session goes on.
    holder.reset();
    ASSERT_TRUE(terminal.WaitFor("holder has left\r\n" + bar)) << terminal.Screen();
    ASSERT_TRUE(terminal.WaitFor("B/s\x1b[K\r\n\rcorvane> ")) << terminal.Screen();
    EXPECT_TRUE(LocalFile("wanted.bin") == content);
    terminal.Type("quit\r");
    EXPECT_EQ(terminal.Status(), 0) << terminal.Screen();
}

}  // namespace
