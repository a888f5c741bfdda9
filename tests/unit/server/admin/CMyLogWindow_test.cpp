#include "server/admin/CMyLogWindow.h"

#include <gtest/gtest.h>

#include <string>

TEST(CMyLogWindow, FirstLineHasNoLeadingReturnAndColumnsArePadded) {
    CMyLogWindow log(false);
    log.AppendLine("127.0.0.1", "Connection established");
    log.AppendLine("", "Second");
    const std::string& text = log.Text();
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text[0], '\r');
    size_t second = text.find('\r');
    ASSERT_NE(second, std::string::npos);
    // Date column of 21, blank, name column of 20, blank, message.
    std::string first = text.substr(0, second);
    EXPECT_EQ(first.substr(22, 21), "127.0.0.1            ");
    EXPECT_EQ(first.substr(43), "Connection established");
    EXPECT_EQ(text.substr(second + 1 + 22, 21), std::string(20, ' ') + " ");
}

TEST(CMyLogWindow, NameColumnIsCutTo20) {
    CMyLogWindow log(false);
    log.AppendLine("a-very-long-nickname-indeed", "x");
    EXPECT_EQ(log.Text().substr(22, 21), "a-very-long-nickname ");
}

TEST(CMyLogWindow, TextIsClearedOnceAbove16KiB) {
    CMyLogWindow log(false);
    std::string message(200, 'm');
    size_t largest = 0;
    for (int i = 0; i < 200; ++i) {
        log.AppendLine("name", message);
        largest = std::max(largest, log.Text().size());
    }
    EXPECT_LE(largest, CMyLogWindow::kClearAbove + CMyLogWindow::kMaxLine);
    EXPECT_GT(largest, CMyLogWindow::kClearAbove);
}
