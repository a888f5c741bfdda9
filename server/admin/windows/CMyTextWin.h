// The log window "Corvane Server Log": an ordinary resizable window, 520 by
// 200 at first, filled by one read-only scrolling text view in a 12-point
// font (2 units larger than the window on every side, so no border shows,
// and following the window's size). The application's log keeps the text
// and its 16 KiB rule (CMyLogWindow.h); this window shows each line as it
// comes, in three columns (date, name, message) sized to what they hold, and
// starts afresh when the log does. Its close box hides it.
#pragma once

#include <string_view>

#include "framework/ui/CWindow.h"
#include "framework/ui/UViews.h"

class CMyTextWin : public CWindow {
public:
    static constexpr int kWidth = 520;  // the first size
    static constexpr int kHeight = 200;
    static constexpr int kMinWidth = 200;
    static constexpr int kMinHeight = 80;

    CMyTextWin();

    // One Mac Roman line of the log; newText clears what is shown first.
    void AppendLine(std::string_view line, bool newText);
    CTextView& TextView() { return *text_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    CTextView* text_;  // owned by the window
};
