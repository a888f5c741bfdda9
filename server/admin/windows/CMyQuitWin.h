// The two windows of quitting.
//
// CMyQuitWin "Quit": 350 by 196, centred, modal, asked when a quit is
// requested while clients are connected. Icon 1002, the explanation, a text
// field for the message (with the focus), "Polite Quit" (button 1, default),
// "Quit Now" (button 2) and "Cancel" (button 3, cancel).
//
// CMyQuittingWin "Quitting": 250 by 70, centred, not modal, shown while a
// polite quit waits for the clients to leave: "Quit Now" sends cmd_QuitNow,
// "Cancel" (and Escape, and the close box) cmd_CancelQuit.
#pragma once

#include <string>

#include "framework/ui/CDialog.h"
#include "framework/ui/CWindow.h"
#include "server/admin/windows/CMyWindowCommands.h"

class QPlainTextEdit;
class QPushButton;

class CMyQuitWin : public CDialog {
public:
    static constexpr size_t kMaxMessage = 255;

    CMyQuitWin();

    std::string Message() const;  // Mac Roman, at most 255 bytes
    QPlainTextEdit* MessageField() const { return message_; }

private:
    QPlainTextEdit* message_;
};

class CMyQuittingWin : public CWindow {
public:
    CMyQuittingWin(TMyCommandSink sink, void* owner);

    QPushButton* QuitNowButton() const { return quitNow_; }
    QPushButton* CancelButton() const { return cancel_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPushButton* quitNow_;
    QPushButton* cancel_;
};
