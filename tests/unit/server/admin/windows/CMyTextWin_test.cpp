// The log window as an operator reads it, offscreen: at its first size the
// columns leave room for the messages, the window can be made larger and
// its view follows, and lines that arrive leave the view where the operator
// scrolled it (following the end only while it shows the end).
#include "server/admin/windows/CMyTextWin.h"

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <string>

#include "server/admin/CMyLogWindow.h"

namespace {

class CMyTextWinTest : public ::testing::Test {
protected:
    // A line made as the log makes it, shown in the window.
    void Log(std::string_view name, std::string_view message) {
        window_.AppendLine(log_.AppendLine(name, message), false);
    }
    CTextView& View() { return window_.TextView(); }
    // Where, in units from the view's left, the text of the last row reaches
    // to, and where its message starts (the message given must end the row).
    int LastRowEnd() {
        QTextBlock last = View().document()->lastBlock();
        QTextLine line = last.layout()->lineAt(0);
        return int(line.cursorToX(last.length() - 1)) + int(View().document()->documentMargin());
    }
    int LastMessageStart(const QString& message) {
        QTextBlock last = View().document()->lastBlock();
        QTextLine line = last.layout()->lineAt(0);
        return int(line.cursorToX(last.length() - 1 - message.size()));
    }

    CMyLogWindow log_;
    CMyTextWin window_;
};

TEST_F(CMyTextWinTest, AtTheFirstSizeTheColumnsLeaveRoomForTheMessage) {
    window_.show();
    EXPECT_EQ(window_.size(), QSize(520, 200));
    Log("Corvane Server", "Version 1.0");
    Log("127.0.0.1", "Corvane Server started");
    Log("Ann", "Login successful");
    int annAt = LastMessageStart("Login successful");
    EXPECT_LE(LastRowEnd(), View().viewport()->width())
        << "the whole of \"Login successful\" is in sight";
    Log("Bo", "Connection established");
    EXPECT_EQ(LastMessageStart("Connection established"), annAt) << "the columns line up";
    // A wider name widens its column for every row.
    Log("a-nickname-of-twenty", "Login successful");
    EXPECT_GT(LastMessageStart("Login successful"), annAt);
}

TEST_F(CMyTextWinTest, TheWindowIsResizableAndItsViewFollows) {
    window_.show();
    EXPECT_TRUE(window_.IsResizable());
    window_.resize(800, 320);
    EXPECT_EQ(window_.size(), QSize(800, 320));
    EXPECT_EQ(View().geometry(), QRect(-2, -2, 804, 324)) << "2 units beyond every side";
    window_.resize(10, 10);
    EXPECT_EQ(window_.size(), QSize(CMyTextWin::kMinWidth, CMyTextWin::kMinHeight));
}

TEST_F(CMyTextWinTest, ArrivingLinesLeaveTheViewWhereTheOperatorScrolledIt) {
    window_.show();
    for (int i = 0; i < 40; ++i)
        Log("Corvane Server", "line " + std::to_string(i) + " " + std::string(80, 'w'));
    QScrollBar* down = View().verticalScrollBar();
    QScrollBar* across = View().horizontalScrollBar();
    ASSERT_GT(down->maximum(), 10);
    ASSERT_GT(across->maximum(), 100);
    EXPECT_EQ(down->value(), down->maximum()) << "at the end, the end stays in sight";
    EXPECT_EQ(across->value(), 0);

    // Scrolled up and to the right: a new line moves neither.
    down->setValue(5);
    across->setValue(100);
    Log("Ann", "Login successful");
    EXPECT_EQ(down->value(), 5);
    EXPECT_EQ(across->value(), 100);

    // Back at the end (still to the right): the end is followed again, and
    // the view does not jump back to the left.
    down->setValue(down->maximum());
    int before = down->maximum();
    Log("Ann", "Logged out");
    EXPECT_GT(down->maximum(), before);
    EXPECT_EQ(down->value(), down->maximum());
    EXPECT_EQ(across->value(), 100);

    // Hidden and shown again, the view is where it was.
    window_.hide();
    Log("Bo", "Login successful");
    window_.show();
    EXPECT_EQ(down->value(), down->maximum());
    EXPECT_EQ(across->value(), 100);
}

}  // namespace
