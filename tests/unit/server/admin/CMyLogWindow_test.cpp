/*
 * Drives the server's log text through its public calls only. AppendLine adds one padded line and
 * returns it, Text gives everything kept so far with '\r' between lines, and Columns cuts a line
 * back into date, name and message. The tests count on a fixed layout: a date of 21, a blank, a
 * name of 20, a blank, so the name starts at 22 and the message at 43. No log is shared between
 * tests.
 */
#include "server/admin/CMyLogWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

TEST(CMyLogWindow, FirstLineHasNoLeadingReturnAndColumnsArePadded) {
    CMyLogWindow log;
    log.AppendLine("127.0.0.1", "Connection established");
    log.AppendLine("", "Second");
    const std::string& text = log.Text();
    // An empty text would slip through the next check, because text[0] is then the terminating NUL
    // and not '\r'.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text[0], '\r');
    size_t second = text.find('\r');
    ASSERT_NE(second, std::string::npos);
    // Date column of 21, blank, name column of 20, blank, message.
    std::string first = text.substr(0, second);
    // The 21 characters are the name column and the blank after it: 9 for the address, 11 of
    // padding, 1 separator.
    EXPECT_EQ(first.substr(22, 21), "127.0.0.1            ");
    EXPECT_EQ(first.substr(43), "Connection established");
    // Adding 1 steps over the '\r'. An empty name still takes up its 20 blanks, so the message
    // column does not shift.
    EXPECT_EQ(text.substr(second + 1 + 22, 21), std::string(20, ' ') + " ");
}

// A line cut into its columns gives back the date, the name and the message
// as they were, without the blanks that padded them.
TEST(CMyLogWindow, ColumnsAreTheDateTheNameAndTheMessage) {
    // The fourth name is exactly 20 long and so has no padding, and its message begins with
    // blanks. Those blanks must survive, so the message has to be found by position and not by the
    // first non-blank.
    struct SCase {
        const char* name;
        const char* message;
    } cases[] = {{"127.0.0.1", "Connection established"},
                 {"Corvane Server", "Version 1.0"},
                 {"", "Reloaded news"},
                 {"a-nickname-of-twenty", "  indented"},
                 {"Ann", ""}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMyLogWindow log;
        std::string_view line = log.AppendLine(c.name, c.message);
        std::array<std::string_view, 3> columns = CMyLogWindow::Columns(line);
        // The test does not know the date text, so it checks that the column is the start of the
        // line and has no padding left.
        EXPECT_EQ(columns[0], line.substr(0, columns[0].size()));
        EXPECT_FALSE(columns[0].empty());
        EXPECT_NE(columns[0].back(), ' ');
        EXPECT_EQ(columns[1], c.name);
        EXPECT_EQ(columns[2], c.message);
    }
    // Five characters end inside the date column; the two columns beyond the end come back empty.
    std::array<std::string_view, 3> shortLine = CMyLogWindow::Columns("12:00");
    EXPECT_EQ(shortLine[0], "12:00");
    EXPECT_EQ(shortLine[1], "");
    EXPECT_EQ(shortLine[2], "");
}

TEST(CMyLogWindow, NameColumnIsCutTo20) {
    CMyLogWindow log;
    log.AppendLine("a-very-long-nickname-indeed", "x");
    EXPECT_EQ(log.Text().substr(22, 21), "a-very-long-nickname ");
}

TEST(CMyLogWindow, TextIsClearedOnceAbove16KiB) {
    CMyLogWindow log;
    // Uncleared, 200 lines of 43 + 200 characters and 199 returns would make 48,799, well past the
    // limit.
    std::string message(200, 'm');
    size_t largest = 0;
    for (int i = 0; i < 200; ++i) {
        log.AppendLine("name", message);
        largest = std::max(largest, log.Text().size());
    }
    // The text may overshoot the limit by one line. The second check shows that the limit was
    // really passed, so the first is not met merely by a short text.
    EXPECT_LE(largest, CMyLogWindow::kClearAbove + CMyLogWindow::kMaxLine);
    EXPECT_GT(largest, CMyLogWindow::kClearAbove);
}

// What a peer sent (a nickname, handshake bytes) can neither start a second
// line nor reach a terminal as an escape sequence: the log text holds one
// line per call, and the line returned is the one appended.
TEST(CMyLogWindow, ControlBytesInNameAndMessageAreShownAsQuestionMarks) {
    // The inputs are std::string so that one can hold a NUL; "x\0y" needs its length of 3 given,
    // or it would end at the x.
    struct {
        std::string name;
        std::string message;
        std::string shownName;
        std::string shownMessage;
    } cases[] = {
        {"nick\r", "Incompatible version (\x1B[2J2)", "nick?", "Incompatible version (?[2J2)"},
        {"a\nb", std::string("x\0y", 3), "a?b", "x?y"},
        {"tab\there", "del\x7F\x1F end", "tab?here", "del?? end"},
        {"\xD2quoted\xD3", "caf\x8E", "\xD2quoted\xD3", "caf\x8E"},  // Mac Roman stays
    };
    CMyLogWindow log;
    size_t lines = 0;
    for (const auto& c : cases) {
        std::string_view line = log.AppendLine(c.name, c.message);
        ++lines;
        // Stops here on a short line, since substr throws when its start lies past the end.
        ASSERT_GE(line.size(), 43u);
        EXPECT_EQ(std::string(line.substr(22, 20)),
                  c.shownName + std::string(20 - c.shownName.size(), ' '));
        EXPECT_EQ(std::string(line.substr(43)), c.shownMessage);
        EXPECT_EQ(log.Text().substr(log.Text().size() - line.size()), line);
    }
    // A return stands only between lines, so four calls leave three; one let through from a name
    // would raise the count.
    EXPECT_EQ(size_t(std::count(log.Text().begin(), log.Text().end(), '\r')), lines - 1);
    EXPECT_EQ(log.Text().find('\n'), std::string::npos);
}

TEST(CMyLogWindow, ReturnedLineHasNoLeadingReturn) {
    CMyLogWindow log;
    std::string_view first = log.AppendLine("", "one");
    EXPECT_EQ(first.size(), log.Text().size());
    std::string_view second = log.AppendLine("", "two");
    EXPECT_NE(second[0], '\r');
    // Both messages have three letters, so both lines have 43 + 3 = 46 characters and the text has
    // 2 * 46 + 1 = 93.
    EXPECT_EQ(log.Text().size(), 2 * second.size() + 1);
}
