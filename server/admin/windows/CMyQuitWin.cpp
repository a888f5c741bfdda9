/*
 * Builds the question asked before quitting and the small window shown while clients leave. The
 * first leaves its outcome to its caller, who reads the text through Message(); the second turns
 * each choice into a command for the sink and hands the owner pointer on untouched.
 */
#include "server/admin/windows/CMyQuitWin.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include "framework/ui/UIcons.h"
#include "framework/ui/UViews.h"

CMyQuitWin::CMyQuitWin() : CDialog("Quit", 350, 196) {
    UViews::Picture(this, {10, 52, 10, 52}, UIcons::Pixmap(1002));
    // D2 and D3 are the curly double quotes of Mac Roman.
    UViews::Label(this, {50, 337, 10, 76},
                  "There are people connected to this server.  If you quit, they will be "
                  "disconnected.  To disconnect them with a message, click \xD2Polite Quit\xD3.");
    message_ = UViews::MultiLineField(this, {10, 340, 80, 150});
    AddButton(int(1), "Polite Quit", {244, 340, 160, 186}, ERole::defaultButton);
    AddButton(int(2), "Quit Now", {141, 231, 163, 183});
    AddButton(int(3), "Cancel", {40, 130, 163, 183}, ERole::cancelButton);
    message_->setFocus();
}

std::string CMyQuitWin::Message() const {
    return UViews::GetText(message_, kMaxMessage);
}

CMyQuittingWin::CMyQuittingWin(TMyCommandSink sink, void* owner) : CWindow("Quitting", 250, 70) {
    UViews::Label(this, {10, 250, 10, 26}, "Waiting for clients to disconnect...");
    quitNow_ = UViews::PushButton(this, {130, 210, 40, 60}, "Quit Now");
    cancel_ = UViews::PushButton(this, {40, 120, 40, 60}, "Cancel");
    // The lambdas hold a plain copy of owner, so it must stay valid as long as this window can
    // send commands.
    connect(quitNow_, &QPushButton::clicked, this, [sink, owner] { sink(owner, cmd_QuitNow); });
    connect(cancel_, &QPushButton::clicked, this, [sink, owner] { sink(owner, cmd_CancelQuit); });
    SetCloseHandler([sink, owner] { sink(owner, cmd_CancelQuit); });
    // 125 and 35 are half of the 250 by 70 window. Without a primary screen the window is not
    // moved.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(125, 35));
}

void CMyQuittingWin::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Goes through the button, so Escape and a click share one path.
        cancel_->click();
        return;
    }
    CWindow::keyPressEvent(event);
}
