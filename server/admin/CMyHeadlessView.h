// The operator view of a server without windows: log lines go to standard
// output and alerts to standard error, as UTF-8 (converted from Mac Roman),
// one line each, written by the loop without blocking (CMyConsoleOutput.h:
// a stalled reader costs at most 1 MiB of buffered output, then lines are
// counted and dropped until it reads again).
//
// There is no statistics window and no sound; nobody can be asked before
// quitting, so a quit prompt is answered "quit now" at once.
//
// When standard error is the same stream as standard output (2>&1 into one
// pipe or file), alerts go through the output's buffer, so the two kinds of
// line keep their order and never tear each other apart.
#pragma once

#include <memory>

#include "server/admin/CMyConsoleOutput.h"
#include "server/admin/CMyOperatorView.h"

class CMyHeadlessView final : public CMyOperatorView {
public:
    // Standard output and standard error of the process; other descriptors
    // for tests.
    CMyHeadlessView() : CMyHeadlessView(1, 2) {}
    CMyHeadlessView(int outputFd, int errorFd);

    void ShowLogLine(std::string_view line, bool newText) override;
    void ShowStatistics(const SMyStatistics&) override {}
    // "title: text", written at once as far as the stream takes it.
    void ShowAlert(std::string_view title, std::string_view text) override;
    void PlaySound(int16_t) override {}
    void AskQuit(TMyQuitAnswer answer) override { answer(EMyQuitChoice::quitNow, {}); }

    CMyConsoleOutput& Output() { return *output_; }
    CMyConsoleOutput& Errors() { return errors_ ? *errors_ : *output_; }

private:
    std::unique_ptr<CMyConsoleOutput> output_;
    std::unique_ptr<CMyConsoleOutput> errors_;  // null: errors share output_
};
