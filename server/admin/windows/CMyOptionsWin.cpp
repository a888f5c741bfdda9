/*
 * Lays out five tabbed pages and moves values between their controls and two stores: a form of
 * plain values, and a ban editor that holds a working copy of the entries. SetForm and GetForm
 * copy the form in and out. Adding, deleting and ticking bans share one path: the two text fields
 * are read into the editor, the editor acts, and then the list, the selection and the fields are
 * shown again from it. A row selected by the user reaches the editor through a signal, which is
 * ignored while the code itself moves the selection.
 */
#include "server/admin/windows/CMyOptionsWin.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <bit>

#include "framework/UDateTime.h"
#include "framework/ui/UViews.h"

namespace {

constexpr int kFieldHeight = 22;
constexpr int kBoxHeight = 18;

struct SNumberRow {
    int top;
    const char* label;
};
// The order matters: the position here is the index in numbers_, and SetForm and GetForm take 0 as
// the downloads, 1 as the downloads per client and 2 as the port.
constexpr SNumberRow kNumberRows[3] = {{10, "Maximum simultaneous downloads:"},
                                       {38, "Max simultaneous downloads per client:"},
                                       {66, "Server port number:"}};

struct SOptionRow {
    int top;
    const char* label;
    uint32_t option;
};
// These rows can stand in any order, because each box is stored by its option bit and not by its
// position.
constexpr SOptionRow kOptionRows[] = {{102, "Play Sounds", optPlaySounds},
                                      {122, "Confirm Quit", optConfirmQuit},
                                      {150, "Log Downloads to file", optLogDownloads},
                                      {170, "Log Uploads to file", optLogUploads},
                                      {190, "Log Connects to file", optLogConnects},
                                      {210, "Log Account Changes to file", optLogAccountChanges}};

constexpr int kTrackerRows[SMySettings::kTrackerCount] = {80, 110, 140, 170, 200};

// Turns a flag into its bit position, so 0x4 gives 2. The flag needs a single bit among the lowest
// eight, as the result indexes the 8 slots of options_; a zero would give 32.
size_t BitIndex(uint32_t option) {
    return size_t(std::countr_zero(option));
}

}  // namespace

// editor_ is declared before banModel_ and so is built first, which the model needs because it
// keeps a reference to the editor.
CMyOptionsWin::CMyOptionsWin(std::vector<SBanEntry> bans, bool soundAvailable)
    : CDialog("Options", 390, 326), editor_(std::move(bans)) {
    tabs_ = UViews::TabbedView(this, {10, 380, 10, 280}, 10);
    BuildGeneral(UViews::AddPage(tabs_, "General"), soundAvailable);
    BuildInfo(UViews::AddPage(tabs_, "Info"));
    BuildBanner(UViews::AddPage(tabs_, "Banner"));
    BuildBan(UViews::AddPage(tabs_, "Ban"));
    BuildTrackers(UViews::AddPage(tabs_, "Trackers"));
    tabs_->setCurrentIndex(0);
    AddButton(kSave, "Save", {304, 380, 290, 316}, ERole::defaultButton);
    AddButton(kCancel, "Cancel", {220, 290, 293, 313}, ERole::cancelButton);
}

void CMyOptionsWin::BuildGeneral(QWidget* page, bool soundAvailable) {
    for (size_t i = 0; i < numbers_.size(); ++i) {
        int top = kNumberRows[i].top;
        UViews::Label(page, {10, 285, top + 3, top + kFieldHeight}, kNumberRows[i].label);
        numbers_[i] = UViews::NumberField(page, {290, 352, top, top + kFieldHeight});
    }
    for (const SOptionRow& row : kOptionRows)
        options_[BitIndex(row.option)] =
            UViews::CheckBox(page, {10, 300, row.top, row.top + kBoxHeight}, row.label);
    // A disabled box keeps its check mark, so GetForm still returns the option as SetForm set it.
    OptionBox(optPlaySounds)->setEnabled(soundAvailable);
}

void CMyOptionsWin::BuildInfo(QWidget* page) {
    UViews::Label(page, {10, 360, 20, 40}, "Information about this Server (for Trackers):");
    UViews::Label(page, {10, 105, 54, 76}, "Name:");
    // The limit comes from the setting's own capacity, and GetForm reads the field with the same
    // one.
    name_ = UViews::TextField(page, {110, 360, 50, 76}, SMySettings{}.serverName.Capacity());
    UViews::Label(page, {10, 105, 84, 106}, "Description:");
    // No limit is passed here; the description's capacity first comes in when GetForm reads the
    // field.
    description_ = UViews::MultiLineField(page, {110, 360, 80, 168});
}

void CMyOptionsWin::BuildBanner(QWidget* page) {
    // Both radio buttons belong to one group. GetForm looks at local_ alone and takes an unchecked
    // "Local" to mean "Remote".
    QButtonGroup* group = UViews::RadioGroup(page);
    local_ = UViews::RadioButton(group, page, {30, 110, 36, 54}, "Local");
    UViews::Label(page, {50, 115, 64, 86}, "Image:");
    image_ = UViews::TextField(page, {120, 350, 60, 86}, SMySettings{}.bannerImageFile.Capacity());
    UViews::Label(page, {50, 115, 94, 116}, "Link:");
    link_ = UViews::TextField(page, {120, 350, 90, 116}, SMySettings{}.bannerLink.Capacity());
    remote_ = UViews::RadioButton(group, page, {30, 110, 140, 158}, "Remote");
    UViews::Label(page, {50, 115, 168, 190}, "URL:");
    url_ = UViews::TextField(page, {120, 350, 164, 190}, SMySettings{}.bannerURL.Capacity());
    AddNumbered(kLocal, local_);
    AddNumbered(kRemote, remote_);
}

void CMyOptionsWin::BuildBan(QWidget* page) {
    banList_ = UViews::ListView(page, {10, 355, 10, 180}, &banModel_, 9);
    for (int c = 0; c < CMyPermBanList::colCount; ++c)
        banList_->setColumnWidth(c, CMyPermBanList::kColumnWidths[c]);
    banList_->horizontalHeader()->hide();
    banAddress_ = UViews::TextField(page, {10, 130, 184, 210}, 15);
    banReason_ = UViews::TextField(page, {140, 355, 184, 210}, SBanEntry::kMaxReason);
    auto* add = UViews::PushButton(page, {10, 86, 215, 237}, "Add");
    auto* remove = UViews::PushButton(page, {100, 186, 215, 237}, "Delete");
    AddNumbered(kAdd, add);
    AddNumbered(kDelete, remove);
    // This has to follow the creation of the view with its model, since a Qt view gets a new
    // selection model whenever a model is set, and a connection to an earlier one would hear
    // nothing.
    connect(banList_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { BanRowSelected(); });
    // Clicks in the other columns only select the row, which the connection above deals with.
    connect(banList_, &QTableView::clicked, this, [this](const QModelIndex& index) {
        if (index.column() == CMyPermBanList::colEnabled)
            ClickBanCheck(size_t(index.row()),
                          QGuiApplication::keyboardModifiers() & Qt::AltModifier);
    });
}

void CMyOptionsWin::BuildTrackers(QWidget* page) {
    register_ = UViews::CheckBox(page, {10, 240, 20, 38}, "List with Corvane Trackers:");
    // The box is also entered under its option bit, so the loops in SetForm and GetForm cover it
    // along with the boxes of the General page.
    options_[BitIndex(optRegisterWithTrackers)] = register_;
    UViews::Label(page, {10, 140, 60, 78}, "Address");
    UViews::Label(page, {150, 250, 60, 78}, "Login");
    UViews::Label(page, {260, 360, 60, 78}, "Password");
    for (size_t i = 0; i < trackers_.size(); ++i) {
        int top = kTrackerRows[i];
        // The limits 255, 31 and 31 appear again in GetForm and have to be changed in both places.
        trackers_[i][0] = UViews::TextField(page, {10, 140, top, top + 26}, 255);
        trackers_[i][1] = UViews::TextField(page, {150, 250, top, top + 26}, 31);
        trackers_[i][2] = UViews::PasswordField(page, {260, 360, top, top + 26}, 31);
    }
}

// Gives null for an option bit that has no box.
QCheckBox* CMyOptionsWin::OptionBox(uint32_t option) const {
    return options_[BitIndex(option)];
}

// at() throws std::out_of_range for a bad row or column; a negative column turns into a huge
// size_t and is caught too.
QLineEdit* CMyOptionsWin::TrackerField(size_t row, int column) const {
    return trackers_.at(row).at(size_t(column));
}

void CMyOptionsWin::SetForm(const SMyOptionsForm& form) {
    UViews::SetText(numbers_[0], form.maxDownloads);
    UViews::SetText(numbers_[1], form.maxDownloadsPerClient);
    UViews::SetText(numbers_[2], form.serverPort);
    // Bits without a box have a null slot and are skipped.
    for (size_t bit = 0; bit < options_.size(); ++bit)
        if (options_[bit]) options_[bit]->setChecked(form.checkedOptions & (1u << bit));
    UViews::SetText(name_, form.serverName);
    UViews::SetText(description_, form.serverDescription);
    UViews::SetText(image_, form.bannerImageFile);
    UViews::SetText(link_, form.bannerLink);
    UViews::SetText(url_, form.bannerURL);
    (form.localBanner ? local_ : remote_)->setChecked(true);
    // Checking a radio button from code sends no clicked signal, so the fields must be enabled
    // here explicitly.
    EnableBannerFields();
    for (size_t i = 0; i < trackers_.size(); ++i) {
        UViews::SetText(trackers_[i][0], form.trackers[i].address);
        UViews::SetText(trackers_[i][1], form.trackers[i].login);
        UViews::SetText(trackers_[i][2], form.trackers[i].password);
    }
    // The form carries no bans; the list is shown again from the editor as it stands.
    banModel_.Reload();
    ShowBanSelection();
}

SMyOptionsForm CMyOptionsWin::GetForm() const {
    SMyOptionsForm form;
    // The numbers leave as text; nothing is parsed or range-checked here.
    form.maxDownloads = UViews::GetText(numbers_[0], 63);
    form.maxDownloadsPerClient = UViews::GetText(numbers_[1], 63);
    form.serverPort = UViews::GetText(numbers_[2], 63);
    // Rebuilds the mask from the boxes: checks at bits 0 and 2 add 1 + 4 = 5. A bit without a box
    // adds nothing.
    for (size_t bit = 0; bit < options_.size(); ++bit)
        if (options_[bit] && options_[bit]->isChecked()) form.checkedOptions |= 1u << bit;
    form.localBanner = local_->isChecked();
    form.serverName = UViews::GetText(name_, SMySettings{}.serverName.Capacity());
    form.serverDescription =
        UViews::GetText(description_, SMySettings{}.serverDescription.Capacity());
    form.bannerImageFile = UViews::GetText(image_, SMySettings{}.bannerImageFile.Capacity());
    form.bannerLink = UViews::GetText(link_, SMySettings{}.bannerLink.Capacity());
    form.bannerURL = UViews::GetText(url_, SMySettings{}.bannerURL.Capacity());
    for (size_t i = 0; i < trackers_.size(); ++i)
        form.trackers[i] = {UViews::GetText(trackers_[i][0], 255),
                            UViews::GetText(trackers_[i][1], 31),
                            UViews::GetText(trackers_[i][2], 31)};
    return form;
}

std::vector<SBanEntry> CMyOptionsWin::TakeBans() {
    // What was typed since the last selection change exists only in the controls, so it must reach
    // the editor before WriteBack.
    TakeBanFields();
    editor_.WriteBack();
    return editor_.Entries();
}

bool CMyOptionsWin::ButtonHit(int number) {
    switch (number) {
        case kLocal:
        case kRemote:
            EnableBannerFields();
            return false;
        case kAdd:
            // Without this, the ShowBanSelection below would overwrite what the user has just
            // typed with the editor's older field values.
            TakeBanFields();
            editor_.Add(UDateTime::FormatNow());
            banModel_.Reload();
            ShowBanSelection();
            return false;
        case kDelete:
            TakeBanFields();
            editor_.Delete();
            // The reset makes the view drop its selection, so the selection is restored after it,
            // never before.
            banModel_.Reload();
            ShowBanSelection();
            return false;
        // Save and Cancel end the dialog without any check of the values.
        default:
            return true;
    }
}

void CMyOptionsWin::ClickBanCheck(size_t row, bool alt) {
    TakeBanFields();
    editor_.ClickCheck(row, alt);
    banModel_.Reload();
    ShowBanSelection();
}

void CMyOptionsWin::EnableBannerFields() {
    bool local = local_->isChecked();
    image_->setEnabled(local);
    link_->setEnabled(local);
    url_->setEnabled(!local);
}

void CMyOptionsWin::ShowBanFields() {
    UViews::SetText(banAddress_, editor_.addressField);
    UViews::SetText(banReason_, editor_.reasonField);
}

void CMyOptionsWin::TakeBanFields() {
    editor_.addressField = UViews::GetText(banAddress_, 15);
    editor_.reasonField = UViews::GetText(banReason_, SBanEntry::kMaxReason);
}

// The list's selection as the editor has it (after a reset the view has none).
void CMyOptionsWin::ShowBanSelection() {
    // selectRow sends currentRowChanged at once. Without the flag, BanRowSelected would read the
    // fields while they still show the old entry and put that text back into the editor.
    updatingSelection_ = true;
    if (std::optional<size_t> row = editor_.Selected())
        banList_->selectRow(int(*row));
    else
        banList_->clearSelection();
    updatingSelection_ = false;
    ShowBanFields();
}

void CMyOptionsWin::BanRowSelected() {
    if (updatingSelection_) return;
    TakeBanFields();
    // Select replaces the selection, so the row being left is noted first; it is the one redrawn
    // below, provided it still exists.
    std::optional<size_t> before = editor_.Selected();
    QModelIndex current = banList_->selectionModel()->currentIndex();
    editor_.Select(current.isValid() ? std::optional<size_t>(size_t(current.row())) : std::nullopt);
    if (before && *before < editor_.Entries().size()) banModel_.RowChanged(*before);
    ShowBanFields();
}
