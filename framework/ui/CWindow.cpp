/*
 * Places a fixed-size window by its content area; reading and moving both use Qt's geometry
 * without the frame, so saved bounds restore exactly.
 */
#include "framework/ui/CWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

CWindow::CWindow(const QString& title, int width, int height, bool toolWindow)
    : QWidget(nullptr, toolWindow ? Qt::Tool : Qt::Window) {
    setWindowTitle(title);
    setFixedSize(width, height);
}

SScreenBounds CWindow::ContentBounds() const {
    QRect r = geometry();  // the content area, frame excluded
    // Right and bottom lie one past the last pixel: left 100 and width 300 give 400, where
    // QRect::right() would say 399.
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

void CWindow::MoveContentTo(const SScreenBounds& bounds) {
    setGeometry(bounds.left, bounds.top, width(), height());
}

void CWindow::MoveToDefault(int left, int top) {
    QRect area(0, 0, 1024, 768);
    if (QScreen* screen = QGuiApplication::primaryScreen()) area = screen->availableGeometry();
    setGeometry(area.left() + left, area.top() + top, width(), height());
}

void CWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
    if (onClose_) onClose_();
}
