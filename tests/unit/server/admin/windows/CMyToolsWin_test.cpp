// The tool bar with a window manager: the manager draws the title
// "Corvane Server" in its own title bar beside its buttons, so the window
// must be wide enough for both; its six buttons span that width.
#include "server/admin/windows/CMyToolsWin.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionTitleBar>
#include <QToolButton>

namespace {

void NoCommand(void*, uint32_t) {}

TEST(CMyToolsWin, IsWideEnoughForItsTitleBesideATitleBarsButtons) {
    CMyToolsWin tools(NoCommand, nullptr);
    EXPECT_GE(tools.width(), CMyToolsWin::kWidth);
    EXPECT_EQ(tools.height(), CMyToolsWin::kHeight);
    EXPECT_EQ(tools.minimumSize(), tools.maximumSize()) << "not resizable";

    // A title bar of the window's width, with a menu, minimise, maximise and
    // close button, as the style lays it out: its label holds the title in
    // the bold title font.
    QStyleOptionTitleBar bar;
    bar.initFrom(&tools);
    bar.titleBarFlags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint;
    bar.subControls = QStyle::SC_All;
    bar.rect = QRect(0, 0, tools.width(), tools.style()->pixelMetric(QStyle::PM_TitleBarHeight));
    QRect label =
        tools.style()->subControlRect(QStyle::CC_TitleBar, &bar, QStyle::SC_TitleBarLabel);
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setBold(true);
    EXPECT_GE(label.width(), QFontMetrics(font).horizontalAdvance("Corvane Server"))
        << "at " << tools.width() << " units";

    for (int i = 0; i < CMyToolsWin::kButtons; ++i) {
        QRect button = tools.Button(i)->geometry();
        EXPECT_EQ(button, QRect(3, 3 + 27 * i, tools.width() - 6, 24)) << i;
    }
}

}  // namespace
