/*
 * Builds the log window, whose whole content is one text view.
 */
#include "server/admin/windows/CMyTextWin.h"

CMyTextWin::CMyTextWin()
    : CWindow("Corvane Server Log", kWidth, kHeight),
      text_(new CTextView(this, {-2, kWidth + 2, -2, kHeight + 2}, 12)) {}
