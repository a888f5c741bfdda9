/*
 * Splits log lines into columns for one text view that fills the window. No layout manages the
 * view, so each resize must set its geometry again.
 */
#include "server/admin/windows/CMyTextWin.h"

#include <QResizeEvent>
#include <array>

#include "server/admin/CMyLogWindow.h"

namespace {

constexpr int kOverlap = 2;  // the view's overlap on every side
constexpr int kPointSize = 12;

}  // namespace

CMyTextWin::CMyTextWin()
    : CWindow("Corvane Server Log", kWidth, kHeight),
      text_(new CTextView(this, {-kOverlap, kWidth + kOverlap, -kOverlap, kHeight + kOverlap},
                          kPointSize)) {
    SetResizable(kMinWidth, kMinHeight);
}

void CMyTextWin::AppendLine(std::string_view line, bool newText) {
    std::array<std::string_view, 3> columns = CMyLogWindow::Columns(line);
    text_->AppendRow(columns, newText);
}

void CMyTextWin::resizeEvent(QResizeEvent* event) {
    CWindow::resizeEvent(event);
    // A 520 by 200 window gives a 524 by 204 view, starting at -2.
    text_->setGeometry(-kOverlap, -kOverlap, width() + 2 * kOverlap, height() + 2 * kOverlap);
}
