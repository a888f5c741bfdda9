/*
 * Builds configured Qt widgets at given frames and converts their text between the server's Mac
 * Roman bytes and Qt's Unicode. The UViews functions hand the widgets to a Qt parent, which
 * deletes them with itself. CTextView shows rows of columns: AppendRow measures the cells, Widen
 * records new maxima in columnWidths_, SetTabStops turns those into tab positions when one has
 * changed, and only then is the row appended and the scroll position restored.
 */
#include "framework/ui/UViews.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStringList>
#include <QTabWidget>
#include <QTableView>
#include <QTextOption>
#include <QToolButton>

#include "framework/ui/UQtText.h"

namespace {

template <typename View>
View* Placed(View* view, SFrame frame) {
    view->setGeometry(frame.left, frame.top, frame.Width(), frame.Height());
    return view;
}

void SetPointSize(QWidget* view, int pointSize) {
    // Qt accepts only positive point sizes, so 0 or less means the inherited font stays.
    if (pointSize <= 0) return;
    QFont font = view->font();
    font.setPointSize(pointSize);
    view->setFont(font);
}

// A multi-line field of a dialog: Return (and Enter) go on to the dialog,
// which presses its default button; Shift+Return starts a new line.
class CMultiLineField : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        bool lineEnd = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        // Enter on the keypad carries KeypadModifier; masking it out makes that key count as
        // unmodified, like Return.
        Qt::KeyboardModifiers keys = event->modifiers() & ~Qt::KeypadModifier;
        if (lineEnd && keys == Qt::NoModifier) {
            // An ignored key event travels up the parent chain, which is how it reaches the
            // dialog.
            event->ignore();
            return;
        }
        if (lineEnd && keys == Qt::ShiftModifier) {
            insertPlainText("\n");
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }
};

QLineEdit* LineField(QWidget* parent, SFrame frame, size_t maxBytes) {
    auto* field = Placed(new QLineEdit(parent), frame);
    // Mac Roman takes one byte per character, so the limit is in characters.
    field->setMaxLength(int(maxBytes));
    return field;
}

}  // namespace

namespace UViews {

QLabel* Label(QWidget* parent, SFrame frame, std::string_view text, int pointSize) {
    auto* label = Placed(new QLabel(UQtText::FromMacRoman(text), parent), frame);
    // Wraps only in a frame taller than two lines: with a 16 pixel line height, 32 stays on one
    // line and 33 wraps.
    label->setWordWrap(frame.Height() > 2 * label->fontMetrics().height());
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    SetPointSize(label, pointSize);
    return label;
}

QLabel* Picture(QWidget* parent, SFrame frame, const QPixmap& pixmap) {
    auto* label = Placed(new QLabel(parent), frame);
    label->setPixmap(pixmap);
    return label;
}

QLineEdit* TextField(QWidget* parent, SFrame frame, size_t maxBytes) {
    return LineField(parent, frame, maxBytes);
}

QLineEdit* PasswordField(QWidget* parent, SFrame frame, size_t maxBytes) {
    QLineEdit* field = LineField(parent, frame, maxBytes);
    // Only the display is masked; GetText still returns what was typed.
    field->setEchoMode(QLineEdit::Password);
    return field;
}

QLineEdit* NumberField(QWidget* parent, SFrame frame) {
    return LineField(parent, frame, 63);
}

QPlainTextEdit* MultiLineField(QWidget* parent, SFrame frame) {
    return Placed(new CMultiLineField(parent), frame);
}

QCheckBox* CheckBox(QWidget* parent, SFrame frame, std::string_view text) {
    return Placed(new QCheckBox(UQtText::FromMacRoman(text), parent), frame);
}

QButtonGroup* RadioGroup(QWidget* parent) {
    // The group is no widget and does not own its buttons. It lets several independent sets of
    // radio buttons share one parent.
    auto* group = new QButtonGroup(parent);
    group->setExclusive(true);
    return group;
}

QRadioButton* RadioButton(QButtonGroup* group, QWidget* parent, SFrame frame,
                          std::string_view text) {
    auto* button = Placed(new QRadioButton(UQtText::FromMacRoman(text), parent), frame);
    // Without an explicit id Qt assigns negative ones, from -2 downwards.
    group->addButton(button);
    return button;
}

QPushButton* PushButton(QWidget* parent, SFrame frame, std::string_view text) {
    auto* button = Placed(new QPushButton(UQtText::FromMacRoman(text), parent), frame);
    // In a dialog, Qt makes push buttons auto-default, so Return could press whichever has the
    // focus. With this off, it presses only the button set as default.
    button->setAutoDefault(false);
    return button;
}

QToolButton* IconButton(QWidget* parent, SFrame frame, const QIcon& icon, std::string_view text) {
    auto* button = Placed(new QToolButton(parent), frame);
    button->setIcon(icon);
    // Leaves 3 pixels above and below the icon: a frame 26 high gives a 20 by 20 icon.
    button->setIconSize(QSize(frame.Height() - 6, frame.Height() - 6));
    button->setText(UQtText::FromMacRoman(text));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    return button;
}

QTabWidget* TabbedView(QWidget* parent, SFrame frame, int tabPointSize) {
    auto* tabs = Placed(new QTabWidget(parent), frame);
    if (tabPointSize > 0) {
        // Set on the tab bar alone, so the pages do not inherit this size.
        QFont font = tabs->tabBar()->font();
        font.setPointSize(tabPointSize);
        tabs->tabBar()->setFont(font);
    }
    return tabs;
}

QWidget* AddPage(QTabWidget* tabs, std::string_view title) {
    auto* page = new QWidget;
    // The page is created without a parent; addTab makes the tab widget its owner and controls its
    // geometry.
    tabs->addTab(page, UQtText::FromMacRoman(title));
    return page;
}

QTableView* ListView(QWidget* parent, SFrame frame, QAbstractItemModel* model, int pointSize) {
    auto* list = Placed(new QTableView(parent), frame);
    SetPointSize(list, pointSize);
    // The view does not take ownership of the model, so the caller must manage its lifetime.
    list->setModel(model);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setShowGrid(false);
    list->verticalHeader()->hide();
    // Must follow SetPointSize, as the row height comes from the font in use: 14 pixels of text
    // give rows of 18.
    list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 4);
    list->horizontalHeader()->setStretchLastSection(true);
    return list;
}

void SetText(QLineEdit* field, std::string_view text) {
    field->setText(UQtText::FromMacRoman(text));
}

void SetText(QPlainTextEdit* field, std::string_view text) {
    field->setPlainText(UQtText::FromMacRoman(text));
}

std::string GetText(const QLineEdit* field, size_t maxBytes) {
    return UQtText::ToMacRoman(field->text(), maxBytes);
}

// The widget has no length limit of its own, so maxBytes is applied here, when the text is read.
std::string GetText(const QPlainTextEdit* field, size_t maxBytes) {
    return UQtText::ToMacRoman(field->toPlainText(), maxBytes);
}

}  // namespace UViews

CTextView::CTextView(QWidget* parent, SFrame frame, int pointSize) : QPlainTextEdit(parent) {
    setGeometry(frame.left, frame.top, frame.Width(), frame.Height());
    setReadOnly(true);
    // Without wrapping each row stays on one line, which the tab-aligned columns rely on.
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setUndoRedoEnabled(false);
    QFont font("Monospace");
    // The hint lets Qt choose another typewriter-style font where no family called Monospace
    // exists.
    font.setStyleHint(QFont::TypeWriter);
    font.setPointSize(pointSize);
    setFont(font);
}

void CTextView::AppendRow(std::span<const std::string_view> macRomanColumns, bool startAfresh) {
    if (startAfresh) {
        clear();
        columnWidths_.clear();
    }
    QScrollBar* down = verticalScrollBar();
    QScrollBar* across = horizontalScrollBar();
    // Read before appending, because the new row raises the maximum. An empty view has value 0 and
    // maximum 0, so it counts as at its end and follows from the first row.
    bool atEnd = down->value() >= down->maximum();
    int top = down->value();
    int left = across->value();
    QStringList cells;
    bool wider = false;
    for (size_t i = 0; i < macRomanColumns.size(); ++i) {
        cells << UQtText::FromMacRoman(macRomanColumns[i]);
        // The last column is not measured, since no tab follows it. The |= calls Widen for every
        // other cell; a short-circuiting || would skip the cells after the first wider one.
        if (i + 1 < macRomanColumns.size())
            wider |= Widen(i, fontMetrics().horizontalAdvance(cells.back()));
    }
    // Done only on a change, because new tab stops make Qt lay out the whole text again.
    if (wider) SetTabStops();
    appendPlainText(cells.join('\t'));
    down->setValue(atEnd ? down->maximum() : top);
    across->setValue(left);
}

// Showing the view for the first time would bring its text cursor (at the
// start) into sight; the view stays where the rows left it instead.
void CTextView::showEvent(QShowEvent* event) {
    QScrollBar* down = verticalScrollBar();
    bool atEnd = down->value() >= down->maximum();
    int top = down->value();
    int left = horizontalScrollBar()->value();
    QPlainTextEdit::showEvent(event);
    // The maximum is read again here, as showing the view can change how many lines fit.
    down->setValue(atEnd ? down->maximum() : top);
    horizontalScrollBar()->setValue(left);
}

bool CTextView::Widen(size_t column, int width) {
    // A column seen for the first time passes this test even at width 0, so it still gets a tab
    // stop.
    if (column < columnWidths_.size() && width <= columnWidths_[column]) return false;
    if (column >= columnWidths_.size()) columnWidths_.resize(column + 1, 0);
    columnWidths_[column] = width;
    return true;
}

void CTextView::SetTabStops() {
    int gap = fontMetrics().horizontalAdvance("  ");
    QList<QTextOption::Tab> stops;
    int at = 0;
    for (int width : columnWidths_) {
        // Stops add up from the left edge: widths 50 and 30 with a gap of 16 give stops at 66 and
        // 112.
        at += width + gap;
        stops.append(QTextOption::Tab(at, QTextOption::LeftTab));
    }
    // Starts from the document's current option so that its other settings, such as wrapping, are
    // kept.
    QTextOption option = document()->defaultTextOption();
    option.setTabs(stops);
    document()->setDefaultTextOption(option);
}
