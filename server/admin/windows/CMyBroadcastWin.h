// The broadcast dialog "Broadcast": 370 by 216, centred. Icon 1001, a label,
// a multi-line text field with the focus, "Send" (button 1, default) and
// "Cancel" (button 2, cancel). Send with an empty text beeps and keeps the
// dialog up; the caller sends the text of a dialog that ended with Send.
#pragma once

#include <string>

#include "framework/ui/CDialog.h"

class QPlainTextEdit;

class CMyBroadcastWin : public CDialog {
public:
    static constexpr int kSend = 1;
    static constexpr int kCancel = 2;
    // A broadcast is one field of a transaction.
    static constexpr size_t kMaxText = 65535;

    CMyBroadcastWin();

    std::string Text() const;  // Mac Roman
    QPlainTextEdit* TextField() const { return text_; }

protected:
    bool ButtonHit(int number) override;

private:
    QPlainTextEdit* text_;
};
