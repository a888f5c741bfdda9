// The operator view of a server with a display: the tool bar, the log and
// statistics windows, the options, broadcast, quit and quitting windows,
// sounds and alerts (CMyOperatorView.h).
//
// Windows talk to the server only through the application object, and only
// from the queue: every button posts its command as a message to this view
// (CMyWindowCommands.h), which acts on it when the message is dispatched.
// Modal dialogs run a nested Qt loop in which the queue keeps serving
// clients (UQtLoop.h).
//
// Needs UQtLoop::Begin first; the view is destroyed before UQtLoop::End.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "framework/ui/USound.h"
#include "server/admin/CMyOperatorView.h"
#include "server/admin/CMyOptionsRules.h"
#include "server/admin/windows/CMyWindowCommands.h"
#include "store/CMyBanFile.h"
#include "store/CMyPrefs.h"

class CMyApplication;
class CMyOptionsWin;
class CMyBroadcastWin;
class CMyQuitWin;
class CMyQuittingWin;
class CMyStatsWin;
class CMyTextWin;
class CMyToolsWin;
class CWindow;
class CDialog;

class CMyWindowsView final : public CMyOperatorView {
public:
    struct SConfig {
        bool openSound = true;  // false: no audio output is tried (tests)
        // Whether the Alt key is held at start-up (default: asks the window
        // system).
        std::function<bool()> altHeld;
        // Runs a modal dialog and returns its button number (default:
        // CDialog::RunModal); tests drive the dialogs through it.
        std::function<int(CDialog&)> runModal;
    };

    CMyWindowsView() : CMyWindowsView(SConfig{}) {}
    explicit CMyWindowsView(SConfig config);
    ~CMyWindowsView() override;

    void ShowLogLine(std::string_view line, bool newText) override;
    void ShowStatistics(const SMyStatistics& values) override;
    void ShowAlert(std::string_view title, std::string_view text) override;
    void PlaySound(int16_t id) override;
    bool IsSoundUnavailable() const override { return soundUnavailable_; }
    bool HasOptionsWindow() const override { return true; }
    void AskQuit(TMyQuitAnswer answer) override;
    void OpenWindows(CMyApplication& app) override;
    void KeepWindowPlaces(SMySettings& settings) const override;

    // Acts on a window or key command now (the message procedure calls it).
    void Command(uint32_t command);
    // Posts a command to the queue, as the windows' buttons do.
    static void PostCommand(void* view, uint32_t command);

    // The options dialog's Save: the form, read by the save rules over the
    // running settings, and the working copy of the ban list go to the
    // application (CMyApplication::ApplyOptions), which applies and saves
    // them.
    void SaveOptions(const SMyOptionsForm& form, std::vector<SBanEntry> bans);

    // The windows, for tests (null before OpenWindows where so noted).
    CMyToolsWin* ToolsWindow() const { return tools_.get(); }  // after OpenWindows
    CMyTextWin& LogWindow() const { return *log_; }
    CMyStatsWin& StatsWindow() const { return *stats_; }
    CMyQuittingWin* QuittingWindow() const { return quitting_.get(); }

private:
    static void CommandProc(void* context, void* object, uint32_t code, const void* data,
                            uint32_t size);
    void CreateShortcuts(CWindow& window);
    void Place(CWindow& window, const SMyWinBounds& bounds, int defaultLeft, int defaultTop);
    void RunOptions();
    void RunBroadcast();
    void Reload();
    void ShowQuitting();
    void HideFrontWindow();
    int RunModal(CDialog& dialog);

    SConfig config_;
    CMyApplication* app_ = nullptr;  // set by OpenWindows
    CSoundPlayer sound_;
    bool soundUnavailable_ = false;

    std::unique_ptr<CMyTextWin> log_;
    std::unique_ptr<CMyStatsWin> stats_;
    std::unique_ptr<CMyToolsWin> tools_;
    std::unique_ptr<CMyQuittingWin> quitting_;
};
