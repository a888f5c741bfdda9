// The views the administration windows are built from, each placed at a
// frame of its parent's content (SFrame, CWindow.h). Labels and initial
// texts are the server's Mac Roman bytes; what a field holds is read back as
// Mac Roman, cut to the field's maximum.
#pragma once

#include <QPlainTextEdit>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// A read-only scrolling text view in a monospaced font that receives rows
// of columns at its end. Columns are separated by tabs whose stops lie two
// blanks after the widest entry shown in each column (the last column runs
// free), so the columns take the room their content needs and move right
// only when a wider entry arrives. The view stays where the operator
// scrolled it: it follows the end only while it shows the end, and a new row
// never moves it sideways.
class CTextView : public QPlainTextEdit {
public:
    CTextView(QWidget* parent, SFrame frame, int pointSize);

    // Appends one row of Mac Roman columns; startAfresh clears the text (and
    // the columns' widths) first. Columns must hold no tab or line break.
    void AppendRow(std::span<const std::string_view> macRomanColumns, bool startAfresh);
    // The text as shown, rows separated by "\n", columns by "\t".
    QString Text() const { return toPlainText(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool Widen(size_t column, int width);
    void SetTabStops();

    std::vector<int> columnWidths_;  // the widest entry of each column but the last
};
