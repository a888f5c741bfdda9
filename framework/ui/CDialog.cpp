/*
 * Leads button clicks, and Escape or the close box when there is a cancel button, into Hit, which
 * asks ButtonHit and then closes the dialog with the number as Qt's result code. A cancel hit
 * leaves as Qt's Rejected, which is 0, and RunModal turns that back into the cancel number. So 0
 * has to stay free as a button number.
 */
#include "framework/ui/CDialog.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

#include "framework/ui/UQtText.h"

CDialog::CDialog(const QString& title, int width, int height) : QDialog(nullptr) {
    setWindowTitle(title);
    setFixedSize(width, height);
    setModal(true);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width / 2, height / 2));
    }
}

QPushButton* CDialog::AddButton(int number, const char* macRomanLabel, SFrame frame, ERole role) {
    auto* button = new QPushButton(UQtText::FromMacRoman(macRomanLabel), this);
    button->setGeometry(frame.left, frame.top, frame.Width(), frame.Height());
    // Otherwise a button with the focus would take Return away from the default one.
    button->setAutoDefault(false);
    if (role == ERole::defaultButton) button->setDefault(true);
    if (role == ERole::cancelButton) cancelNumber_ = number;
    AddNumbered(number, button);
    return button;
}

void CDialog::AddNumbered(int number, QAbstractButton* control) {
    connect(control, &QAbstractButton::clicked, this, [this, number] { Hit(number); });
}

int CDialog::RunModal() {
    int result = exec();
    return result == QDialog::Rejected ? cancelNumber_ : result;
}

void CDialog::Hit(int number) {
    if (!ButtonHit(number)) return;
    // Calls the base class's reject: the override below would come straight back to Hit and
    // recurse.
    if (number == cancelNumber_)
        QDialog::reject();
    else
        done(number);
}

bool CDialog::ButtonHit(int) {
    return true;
}

void CDialog::reject() {
    // Escape and the close box are the cancel button; without one they do
    // nothing, so the operator has to choose.
    if (cancelNumber_) Hit(cancelNumber_);
}
