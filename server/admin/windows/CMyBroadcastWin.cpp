/*
 * Lays out the broadcast dialog and lets Send end it only when there is text. ButtonHit tests the
 * result of Text(), the same call that hands the message to the caller, so both go by the same
 * conversion and limit.
 */
#include "server/admin/windows/CMyBroadcastWin.h"

#include <QApplication>
#include <QPlainTextEdit>

#include "framework/ui/UIcons.h"
#include "framework/ui/UViews.h"

CMyBroadcastWin::CMyBroadcastWin() : CDialog("Broadcast", 370, 216) {
    UViews::Picture(this, {10, 52, 10, 52}, UIcons::Pixmap(1001));
    // D4 and D5 are the curly single quotes of Mac Roman.
    UViews::Label(this, {50, 345, 10, 44},
                  "Enter a message to display to all connected users and click the \xD4Send\xD5 "
                  "button.");
    text_ = UViews::MultiLineField(this, {10, 360, 50, 170});
    AddButton(kSend, "Send", {294, 360, 180, 206}, ERole::defaultButton);
    AddButton(kCancel, "Cancel", {220, 280, 183, 203}, ERole::cancelButton);
    text_->setFocus();
}

std::string CMyBroadcastWin::Text() const {
    return UViews::GetText(text_, kMaxText);
}

bool CMyBroadcastWin::ButtonHit(int number) {
    if (number == kSend && Text().empty()) {
        QApplication::beep();
        return false;
    }
    // Cancel gets here without the text being looked at.
    return true;
}
