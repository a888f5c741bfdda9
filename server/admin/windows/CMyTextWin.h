// The log window "Corvane Server Log": 520 by 200, filled by one read-only
// scrolling text view in a 12-point font (2 units larger than the window on
// every side, so no border shows). The application's log keeps the text and
// its 16 KiB rule (CMyLogWindow.h); this window shows each line as it comes
// and starts afresh when the log does. Its close box hides it.
#pragma once

#include <string_view>

#include "framework/ui/CWindow.h"
#include "framework/ui/UViews.h"

class CMyTextWin : public CWindow {
public:
    static constexpr int kWidth = 520;
    static constexpr int kHeight = 200;

    CMyTextWin();

    // One Mac Roman line; newText clears what is shown first.
    void AppendLine(std::string_view line, bool newText) { text_->AppendLine(line, newText); }
    CTextView& TextView() { return *text_; }

private:
    CTextView* text_;  // owned by the window
};
