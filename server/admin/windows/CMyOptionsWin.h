// The options dialog "Options": 390 by 326, centred. A tabbed view of five
// pages (General, Info, Banner, Ban, Trackers) above "Save" (button 1,
// default) and "Cancel" (button 2, cancel). The radio buttons "Local" and
// "Remote" are buttons 4 and 5, the ban list's "Add" and "Delete" 6 and 7;
// those keep the dialog up.
//
// The dialog only moves values between its controls and a form
// (CMyOptionsRules.h) and edits the ban list's working copy; the caller
// fills it from the settings, and after Save applies the form and the
// working copy (CMyWindowsView).
#pragma once

#include <QTableView>
#include <array>

#include "framework/ui/CDialog.h"
#include "server/admin/CMyBanEditor.h"
#include "server/admin/CMyOptionsRules.h"
#include "server/admin/windows/CMyPermBanList.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class QTabWidget;

class CMyOptionsWin : public CDialog {
public:
    static constexpr int kSave = 1;
    static constexpr int kCancel = 2;
    static constexpr int kLocal = 4;
    static constexpr int kRemote = 5;
    static constexpr int kAdd = 6;
    static constexpr int kDelete = 7;

    // The working copy starts as `bans`; soundAvailable false disables
    // "Play Sounds".
    CMyOptionsWin(std::vector<SBanEntry> bans, bool soundAvailable);

    void SetForm(const SMyOptionsForm& form);
    SMyOptionsForm GetForm() const;
    // The working copy, the ban fields written back into the selected entry.
    std::vector<SBanEntry> TakeBans();

    // The controls, for tests and for the caller's focus.
    QTabWidget* Tabs() const { return tabs_; }
    QLineEdit* NumberField(int row) const { return numbers_[size_t(row)]; }
    QCheckBox* OptionBox(uint32_t option) const;
    QLineEdit* NameField() const { return name_; }
    QPlainTextEdit* DescriptionField() const { return description_; }
    QRadioButton* LocalButton() const { return local_; }
    QRadioButton* RemoteButton() const { return remote_; }
    QLineEdit* ImageField() const { return image_; }
    QLineEdit* LinkField() const { return link_; }
    QLineEdit* URLField() const { return url_; }
    QTableView* BanList() const { return banList_; }
    QLineEdit* BanAddressField() const { return banAddress_; }
    QLineEdit* BanReasonField() const { return banReason_; }
    QCheckBox* RegisterBox() const { return register_; }
    QLineEdit* TrackerField(size_t row, int column) const;
    const CMyBanEditor& Bans() const { return editor_; }
    // A click in a row's check box (the list view sends it; tests too).
    void ClickBanCheck(size_t row, bool alt);

protected:
    bool ButtonHit(int number) override;

private:
    void BuildGeneral(QWidget* page, bool soundAvailable);
    void BuildInfo(QWidget* page);
    void BuildBanner(QWidget* page);
    void BuildBan(QWidget* page);
    void BuildTrackers(QWidget* page);
    void EnableBannerFields();
    // The editor's fields and selection to the controls, and back.
    void ShowBanFields();
    void TakeBanFields();
    void ShowBanSelection();
    void BanRowSelected();

    CMyBanEditor editor_;
    CMyPermBanList banModel_{editor_};
    bool updatingSelection_ = false;

    QTabWidget* tabs_ = nullptr;
    std::array<QLineEdit*, 3> numbers_{};
    std::array<QCheckBox*, 8> options_{};  // by option bit
    QLineEdit* name_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QRadioButton* local_ = nullptr;
    QRadioButton* remote_ = nullptr;
    QLineEdit* image_ = nullptr;
    QLineEdit* link_ = nullptr;
    QLineEdit* url_ = nullptr;
    QTableView* banList_ = nullptr;
    QLineEdit* banAddress_ = nullptr;
    QLineEdit* banReason_ = nullptr;
    QCheckBox* register_ = nullptr;
    std::array<std::array<QLineEdit*, 3>, SMySettings::kTrackerCount> trackers_{};
};
