// What the operator sees and hears of the server: the one way core code and
// handlers reach the person who runs it.
//
// The application object holds exactly one view and calls it from the loop
// thread only. Headless, CMyHeadlessView writes log lines to standard output
// and alerts to standard error; with a display the administration windows
// implement the same calls (the log window shows the lines, the statistics
// window the numbers, the quit window asks), so neither the core nor any
// handler ever includes a window header.
//
// Texts are Mac Roman bytes. Log lines arrive finished: dated, in columns,
// with every control byte a peer could have put into them shown as '?'.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

// The eight numbers of the statistics window, in the order it shows them.
struct SMyStatistics {
    uint32_t currentConnections = 0;
    uint32_t downloadsInProgress = 0;
    uint32_t uploadsInProgress = 0;
    uint32_t waitingDownloads = 0;
    uint32_t connectionPeak = 0;
    uint32_t connectionCounter = 0;
    uint32_t downloadCounter = 0;
    uint32_t uploadCounter = 0;

    bool operator==(const SMyStatistics&) const = default;
};

// The operator's answer to the quit prompt (the quit window's buttons 1 to 3).
enum class EMyQuitChoice : uint8_t {
    politeQuit = 1,  // tell every client the message, then quit once all have gone
    quitNow = 2,
    cancel = 3,  // the server keeps running
};
// Receives the answer and, for a polite quit, the message typed (at most 255
// bytes; may be empty).
using TMyQuitAnswer = std::function<void(EMyQuitChoice choice, std::string_view message)>;

class CMyApplication;
struct SMySettings;

class CMyOperatorView {
public:
    virtual ~CMyOperatorView() = default;

    // One line of the log window, without its leading carriage return.
    // newText is true when the line starts the text afresh: the first line,
    // or the first after the text was cleared for growing too long.
    virtual void ShowLogLine(std::string_view line, bool newText) = 0;

    // The statistics after a refresh (the connection peak already raised).
    // Called often (every accepted and removed client): a view redraws only
    // what changed.
    virtual void ShowStatistics(const SMyStatistics& values) = 0;

    // An alert for the operator: a short title and one line of text. The
    // application also logs it; the view only shows it.
    virtual void ShowAlert(std::string_view title, std::string_view text) = 0;

    // Plays sound 128 (connected), 129 (left) or 130 (error). Only called
    // while optPlaySounds is set and sound is available.
    virtual void PlaySound(int16_t id) = 0;
    // True when the view has sound output that could not be started: the
    // operator is told once at start-up and no sound is played. A view
    // without any sound output (headless) has nothing to report.
    virtual bool IsSoundUnavailable() const { return false; }
    // True when the operator can change the settings in an options window;
    // otherwise a report that asks for a change names corvane-admin.
    virtual bool HasOptionsWindow() const { return false; }

    // Asks whether to quit while clients are connected (beeping first, as the
    // quit window does). The answer goes to `answer` exactly once, at once or
    // from a later turn of the loop, unless the view is destroyed first; the
    // application is not asked again while a prompt is open.
    virtual void AskQuit(TMyQuitAnswer answer) = 0;

    // Start-up, once the settings, the bans and the agreement are loaded and
    // before the listeners are made: windows are placed at their saved bounds
    // and shown as windowFlags says, and with the Alt key held the options
    // open (so the port can be changed). The application outlives the view's
    // use of it. Headless: nothing.
    virtual void OpenWindows(CMyApplication&) {}
    // Before the preferences are saved: the windows' content bounds and which
    // of them are shown. Headless: the settings keep what was loaded.
    virtual void KeepWindowPlaces(SMySettings&) const {}
};
