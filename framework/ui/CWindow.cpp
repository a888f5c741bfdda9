/*
 * Implements a top-level window whose size limits double as its state: the constructor makes
 * minimum and maximum equal, SetResizable pulls them apart, and MoveContentTo looks at that
 * difference to decide whether to take over a size. Positions refer to the content area, so the
 * result of ContentBounds can be handed back to MoveContentTo. Closing hides the window and then
 * runs the owner's handler, if one is set.
 */
#include "framework/ui/CWindow.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionTitleBar>

namespace {

// A title bar wide enough to lay out all its buttons, whose label part then
// tells how much the buttons take; and room on both sides of the title.
constexpr int kWideTitleBar = 1000;
constexpr int kTitleMargin = 8;

}  // namespace

CWindow::CWindow(const QString& title, int width, int height, bool toolWindow)
    : QWidget(nullptr, toolWindow ? Qt::Tool : Qt::Window) {
    setWindowTitle(title);
    setFixedSize(width, height);
}

void CWindow::SetResizable(int minWidth, int minHeight) {
    setMinimumSize(minWidth, minHeight);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

SScreenBounds CWindow::ContentBounds() const {
    QRect r = geometry();  // the content area, frame excluded
    // Right and bottom are exclusive: left 100 and width 300 give 400, where QRect::right() would
    // give 399.
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

void CWindow::MoveContentTo(const SScreenBounds& bounds) {
    QSize size = this->size();
    if (IsResizable())
        size = QSize(bounds.right - bounds.left, bounds.bottom - bounds.top)
                   .expandedTo(minimumSize())
                   .boundedTo(maximumSize());
    setGeometry(bounds.left, bounds.top, size.width(), size.height());
}

void CWindow::MoveToDefault(int left, int top) {
    QRect area(0, 0, 1024, 768);
    if (QScreen* screen = QGuiApplication::primaryScreen()) area = screen->availableGeometry();
    setGeometry(area.left() + left, area.top() + top, width(), height());
}

int CWindow::WidthForTitle() const {
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setBold(true);
    int text = QFontMetrics(font).horizontalAdvance(windowTitle());
    QStyleOptionTitleBar bar;
    bar.initFrom(this);
    bar.titleBarFlags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint;
    bar.subControls = QStyle::SC_All;
    bar.rect = QRect(0, 0, kWideTitleBar, style()->pixelMetric(QStyle::PM_TitleBarHeight));
    QRect label = style()->subControlRect(QStyle::CC_TitleBar, &bar, QStyle::SC_TitleBarLabel);
    // With a label 900 wide the buttons take 1000 - 900 = 100, so a 150 pixel title needs 150 +
    // 100 + 8 = 258.
    return text + (kWideTitleBar - label.width()) + kTitleMargin;
}

void CWindow::closeEvent(QCloseEvent* event) {
    // Ignoring the event keeps Qt from closing the widget itself, so the hiding is done here.
    event->ignore();
    hide();
    if (onClose_) onClose_();
}
