/*
 * Connects the administration windows to the running application. The log and statistics windows
 * are made in the constructor, so they take output before OpenWindows supplies the application and
 * makes the tool bar. Clicks and shortcuts go through PostCommand to the queue, come back through
 * CommandProc, and Command then calls the application or opens a dialog. Dialogs return their
 * result to the method that ran them, and settings and bans pass on to the application from there.
 */
#include "server/admin/windows/CMyWindowsView.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>

#include "framework/CFieldList.h"
#include "framework/UDateTime.h"
#include "framework/URez.h"
#include "framework/ui/CDialog.h"
#include "framework/ui/UQtLoop.h"
#include "protocol/TransactionIDs.h"
#include "server/admin/windows/CMyBroadcastWin.h"
#include "server/admin/windows/CMyOptionsWin.h"
#include "server/admin/windows/CMyQuitWin.h"
#include "server/admin/windows/CMyStatsWin.h"
#include "server/admin/windows/CMyTextWin.h"
#include "server/admin/windows/CMyToolsWin.h"
#include "server/core/CMyApplication.h"
#include "store/CMyBanList.h"

namespace {

// Default places (content top left in the screen's available area) for
// windows without saved bounds: the tool bar, then the log beside it (a gap
// to the right of the tool bar, whose width follows its title) and the
// statistics under the log.
constexpr int kToolsLeft = 10, kToolsTop = 30;
constexpr int kGapBesideTools = 24;
constexpr int kLogTop = 30;
constexpr int kStatsTop = 270;
// Saved bounds are used when at least this much of the window's top lies on
// some screen, so its title bar can be grabbed.
constexpr int kMinVisibleWidth = 40, kMinVisibleHeight = 20;

// Tests the top 20 units of the bounds against the available area of the screens. A strip with 40
// by 10 units on one screen passes; 30 units on each of two screens do not add up and fail.
bool IsOnAScreen(const SMyWinBounds& b) {
    QRect top(b.left, b.top, b.right - b.left, kMinVisibleHeight);
    for (QScreen* screen : QGuiApplication::screens()) {
        QRect seen = screen->availableGeometry().intersected(top);
        if (seen.width() >= kMinVisibleWidth && seen.height() >= kMinVisibleHeight / 2) return true;
    }
    return false;
}

// Narrows the coordinates to the 16 bits in which the settings keep them.
SMyWinBounds BoundsOf(const CWindow& window) {
    SScreenBounds b = window.ContentBounds();
    return {int16_t(b.left), int16_t(b.top), int16_t(b.right), int16_t(b.bottom)};
}

}  // namespace

CMyWindowsView::CMyWindowsView(SConfig config) : config_(std::move(config)) {
    if (!config_.altHeld)
        config_.altHeld = [] {
            // Queries the keys' state at this moment, since at start-up no key event may have
            // reached the application from which Qt could know it.
            return bool(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier);
        };
    // With openSound false the player is not opened and counts as unavailable, which silences
    // PlaySound and switches sound off in the options dialog.
    soundUnavailable_ = config_.openSound ? !sound_.Open() : true;
    // The log window exists from the first log line on; it is shown once
    // the saved places are known.
    log_ = std::make_unique<CMyTextWin>();
    stats_ = std::make_unique<CMyStatsWin>(UDateTime::FormatNow());
    log_->SetCloseHandler([this] { PostCommand(this, cmd_CloseWindow); });
    stats_->SetCloseHandler([this] { PostCommand(this, cmd_CloseWindow); });
}

CMyWindowsView::~CMyWindowsView() {
    // Queued commands carry a bare pointer to this view, so they must be withdrawn before it goes,
    // or CommandProc would run on a destroyed object.
    UApplication::CancelMessages(CommandProc, this);
}

// ------------------------------------------------------ the operator view

void CMyWindowsView::ShowLogLine(std::string_view line, bool newText) {
    log_->AppendLine(line, newText);
}

void CMyWindowsView::ShowStatistics(const SMyStatistics& values) {
    stats_->Show(values);
}

void CMyWindowsView::ShowAlert(std::string_view title, std::string_view text) {
    UQtLoop::ShowAlert(title, text);
}

void CMyWindowsView::PlaySound(int16_t id) {
    if (soundUnavailable_) return;
    // An id without a sound resource plays nothing and raises no error.
    if (std::optional<std::string_view> wav = URez::Find("snd ", id)) sound_.Play(*wav);
}

// Runs the quit dialog to its end and hands the choice to the callback before returning. Button
// numbers other than 1 and 2 count as cancel.
void CMyWindowsView::AskQuit(TMyQuitAnswer answer) {
    QApplication::beep();
    CMyQuitWin dialog;
    int button = RunModal(dialog);
    std::string message = dialog.Message();
    auto choice = button == 1   ? EMyQuitChoice::politeQuit
                  : button == 2 ? EMyQuitChoice::quitNow
                                : EMyQuitChoice::cancel;
    // Qt stacks override cursors, so this one needs the matching restore after the answer; both
    // tests must stay the same.
    if (choice == EMyQuitChoice::politeQuit) QApplication::setOverrideCursor(Qt::WaitCursor);
    answer(choice, message);
    if (choice == EMyQuitChoice::politeQuit) QApplication::restoreOverrideCursor();
    // The application's state decides, not the button, so the quitting window appears only if a
    // polite quit is still under way after the answer.
    if (app_ && app_->IsQuittingPolitely()) ShowQuitting();
}

// Sets app_ first, as Command ignores everything without it. The windows are placed before they
// are shown, so they appear where they belong. The tool bar is shown whatever the saved flags say;
// the log and statistics windows follow their own flags.
void CMyWindowsView::OpenWindows(CMyApplication& app) {
    app_ = &app;
    const SMySettings& s = app.GetSettings();
    tools_ = std::make_unique<CMyToolsWin>(PostCommand, this);
    Place(*tools_, s.toolsWinBounds, kToolsLeft, kToolsTop);
    // The tool bar must exist by now, as its real width counts: at its least width of 126 this is
    // 10 + 126 + 24 = 160.
    int besideTools = kToolsLeft + tools_->width() + kGapBesideTools;
    Place(*log_, s.logWinBounds, besideTools, kLogTop);
    Place(*stats_, s.statsWinBounds, besideTools, kStatsTop);
    tools_->show();
    if (s.windowFlags & winFlag_Log) log_->show();
    if (s.windowFlags & winFlag_Stats) stats_->show();
    for (CWindow* window : {static_cast<CWindow*>(tools_.get()), static_cast<CWindow*>(log_.get()),
                            static_cast<CWindow*>(stats_.get())})
        CreateShortcuts(*window);
    // Before the listeners: the port can still be changed.
    if (config_.altHeld()) {
        // An error from the options dialog is posted as a report, so it does not break off the
        // opening of the windows.
        try {
            RunOptions();
        } catch (const SError& error) {
            UApplication::PostMessage(msg_ErrorReport, &error, sizeof error, 10, nullptr, nullptr,
                                      nullptr);
        }
    }
}

// Rebuilds the flags from zero, so a window hidden since the last save loses its bit. Bounds are
// kept for hidden windows too. The tool bar may not exist yet and then gets default bounds.
void CMyWindowsView::KeepWindowPlaces(SMySettings& settings) const {
    settings.windowFlags = 0;
    settings.toolsWinBounds = tools_ ? BoundsOf(*tools_) : SMyWinBounds{};
    settings.logWinBounds = BoundsOf(*log_);
    settings.statsWinBounds = BoundsOf(*stats_);
    if (tools_ && tools_->isVisible()) settings.windowFlags |= winFlag_Tools;
    if (log_->isVisible()) settings.windowFlags |= winFlag_Log;
    if (stats_->isVisible()) settings.windowFlags |= winFlag_Stats;
}

// Falls back to the default place when no bounds were saved or when they lie out of reach, for
// instance on a screen that has since been removed.
void CMyWindowsView::Place(CWindow& window, const SMyWinBounds& bounds, int defaultLeft,
                           int defaultTop) {
    if (!bounds.IsEmpty() && IsOnAScreen(bounds))
        window.MoveContentTo({bounds.left, bounds.top, bounds.right, bounds.bottom});
    else
        window.MoveToDefault(defaultLeft, defaultTop);
}

// A QShortcut works by default only while its parent's window is active, so each window needs its
// own pair. The parent also deletes them.
void CMyWindowsView::CreateShortcuts(CWindow& window) {
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), &window);
    QObject::connect(quit, &QShortcut::activated, [this] { PostCommand(this, cmd_Quit); });
    auto* hide = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), &window);
    QObject::connect(hide, &QShortcut::activated, [this] { PostCommand(this, key_HideFront); });
}

// ------------------------------------------------------------- commands

void CMyWindowsView::PostCommand(void* view, uint32_t command) {
    UQtLoop::Post(command, CommandProc, view);
}

// The context is the view given to PostCommand; the code is the command itself.
void CMyWindowsView::CommandProc(void* context, void*, uint32_t code, const void*, uint32_t) {
    static_cast<CMyWindowsView*>(context)->Command(code);
}

void CMyWindowsView::Command(uint32_t command) {
    // The log and statistics windows can post before OpenWindows has run; such commands are
    // dropped.
    if (!app_) return;
    switch (command) {
        case cmd_Broadcast:
            RunBroadcast();
            break;
        case cmd_ReloadNews:
            Reload();
            break;
        case cmd_ShowLog:
            log_->show();
            log_->raise();
            break;
        case cmd_ShowStats:
            stats_->show();
            stats_->raise();
            break;
        case cmd_Quit:
            app_->RequestQuit();
            break;
        case cmd_Options:
            RunOptions();
            break;
        case cmd_QuitNow:
            app_->Quit();
            break;
        case cmd_CancelQuit:
            // The quitting window is made on first need, so it may not exist when this command is
            // handled.
            if (quitting_) quitting_->hide();
            app_->CancelQuit();
            break;
        case key_HideFront:
            HideFrontWindow();
            break;
        case cmd_CloseWindow:  // the window has hidden itself already
        default:
            break;
    }
}

// Both ways block until the dialog is closed and return its button number, which callers compare
// with the dialog's own constants.
int CMyWindowsView::RunModal(CDialog& dialog) {
    return config_.runModal ? config_.runModal(dialog) : dialog.RunModal();
}

void CMyWindowsView::RunBroadcast() {
    CMyBroadcastWin dialog;
    if (RunModal(dialog) != CMyBroadcastWin::kSend) return;
    CFieldList fields;
    UFieldData::AddText(fields, field_Data, dialog.Text());
    app_->SendToAll(tran_ServerMessage, fields);
}

// As SIGHUP: the flat news, the agreement and the banner, then "Reloaded news".
void CMyWindowsView::Reload() {
    app_->Reload();
}

void CMyWindowsView::RunOptions() {
    // The dialog edits its own list of entries, so leaving it without Save changes neither the
    // bans nor the settings.
    CMyOptionsWin dialog(app_->PermanentBans().LoadBanEntries(), !soundUnavailable_);
    SMyOptionsForm form = CMyOptionsRules::FormFrom(app_->GetSettings());
    // "Play Sounds" shows the sound switch: off without sound output, whatever
    // Prefs holds (a save then clears the bit too).
    if (soundUnavailable_) form.checkedOptions &= ~optPlaySounds;
    dialog.SetForm(form);
    if (RunModal(dialog) != CMyOptionsWin::kSave) return;
    SaveOptions(dialog.GetForm(), dialog.TakeBans());
}

void CMyWindowsView::SaveOptions(const SMyOptionsForm& form, std::vector<SBanEntry> bans) {
    // Copied after the dialog has closed, so the form is laid over the settings as they are now,
    // not as they were when it opened.
    SMySettings settings = app_->GetSettings();
    CMyOptionsRules::SaveForm(form, settings);
    app_->ApplyOptions(settings, bans);  // a failed save is alerted there
}

void CMyWindowsView::ShowQuitting() {
    // Made once and then reused, as cancelling only hides it.
    if (!quitting_) quitting_ = std::make_unique<CMyQuittingWin>(PostCommand, this);
    quitting_->show();
    quitting_->raise();
}

void CMyWindowsView::HideFrontWindow() {
    // The active window may be null, a dialog or the tool bar. None of these matches, as log_ and
    // stats_ exist from the constructor on, so nothing is hidden then.
    QWidget* front = QApplication::activeWindow();
    if (front == log_.get() || front == stats_.get()) front->hide();
}
