// A modal dialog that reports the number of the button that was hit.
//
// Buttons carry the numbers their dialog gives them. Return answers the
// default button and Escape (or the close box) the cancel button. A hit first
// goes to ButtonHit: a dialog that handles the number itself (a radio button,
// an "Add") returns false and stays up; otherwise the dialog closes and
// RunModal returns the number.
//
// RunModal runs a nested Qt loop; the queue's notifier keeps firing there,
// so clients are served while the dialog is up (UQtLoop.h). When the queue is
// told to quit meanwhile, the dialog ends as if cancelled.
#pragma once

#include <QDialog>
#include <map>

#include "framework/ui/CWindow.h"

class QAbstractButton;
class QPushButton;

class CDialog : public QDialog {
public:
    enum class ERole { plain, defaultButton, cancelButton };

    // A dialog of width by height, centred on the screen.
    CDialog(const QString& title, int width, int height);

    // A push button with a number; macRomanLabel is the server's text.
    QPushButton* AddButton(int number, const char* macRomanLabel, SFrame frame,
                           ERole role = ERole::plain);
    // Any other clickable control reports a number too (radio buttons, icons).
    void AddNumbered(int number, QAbstractButton* control);

    // Shows the dialog and returns the number of the button that closed it:
    // the cancel button's number when it was cancelled (0 without one).
    int RunModal();
    // Hits the numbered button as a click would (for tests and shortcuts).
    void Hit(int number);
    int CancelNumber() const { return cancelNumber_; }

protected:
    // Return false to keep the dialog up after that hit.
    virtual bool ButtonHit(int number);
    void reject() override;

private:
    int cancelNumber_ = 0;
};
