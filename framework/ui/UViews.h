// The views the administration windows are built from, each placed at a
// frame of its parent's content (SFrame, CWindow.h). Labels and initial
// texts are the server's Mac Roman bytes; what a field holds is read back as
// Mac Roman, cut to the field's maximum.
#pragma once

#include <QPlainTextEdit>
#include <cstddef>
#include <string>
#include <string_view>

#include "framework/ui/CWindow.h"

class QAbstractItemModel;
class QButtonGroup;
class QCheckBox;
class QIcon;
class QLabel;
class QLineEdit;
class QPixmap;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableView;
class QToolButton;

namespace UViews {

// A label; pointSize 0 keeps the window's font.
QLabel* Label(QWidget* parent, SFrame frame, std::string_view text, int pointSize = 0);
// A picture (an icon of the resource file).
QLabel* Picture(QWidget* parent, SFrame frame, const QPixmap& pixmap);

// Single-line fields holding at most maxBytes of Mac Roman text; the password
// field shows its text masked. A number field takes any text: its owner
// reads it as a number the way the server's rules say.
QLineEdit* TextField(QWidget* parent, SFrame frame, size_t maxBytes);
QLineEdit* PasswordField(QWidget* parent, SFrame frame, size_t maxBytes);
QLineEdit* NumberField(QWidget* parent, SFrame frame);
// A multi-line field. Return presses the default button of the dialog it is
// in, as in every other field; Shift+Return inserts a line break.
QPlainTextEdit* MultiLineField(QWidget* parent, SFrame frame);

QCheckBox* CheckBox(QWidget* parent, SFrame frame, std::string_view text);
// Radio buttons of one group; the group is owned by the parent.
QButtonGroup* RadioGroup(QWidget* parent);
QRadioButton* RadioButton(QButtonGroup* group, QWidget* parent, SFrame frame,
                          std::string_view text);

QPushButton* PushButton(QWidget* parent, SFrame frame, std::string_view text);
// A flat button showing an icon with its label beside it.
QToolButton* IconButton(QWidget* parent, SFrame frame, const QIcon& icon, std::string_view text);

// A tabbed view, and its pages in order (each page is a plain container).
QTabWidget* TabbedView(QWidget* parent, SFrame frame, int tabPointSize = 0);
QWidget* AddPage(QTabWidget* tabs, std::string_view title);

// A scrolling list of rows with one selected row, showing the model's rows.
QTableView* ListView(QWidget* parent, SFrame frame, QAbstractItemModel* model, int pointSize = 0);

// Texts in and out of fields, as Mac Roman.
void SetText(QLineEdit* field, std::string_view text);
void SetText(QPlainTextEdit* field, std::string_view text);
std::string GetText(const QLineEdit* field, size_t maxBytes);
std::string GetText(const QPlainTextEdit* field, size_t maxBytes);

}  // namespace UViews

// A read-only scrolling text view that receives lines at its end and keeps
// the end in sight.
class CTextView : public QPlainTextEdit {
public:
    CTextView(QWidget* parent, SFrame frame, int pointSize);

    // Appends one Mac Roman line; startAfresh clears the text first.
    void AppendLine(std::string_view macRoman, bool startAfresh);
    // The text as shown, lines separated by "\n".
    QString Text() const { return toPlainText(); }
};
