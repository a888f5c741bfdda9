// An operator view for in-process tests: it keeps everything the server
// shows or plays, and holds a quit prompt open until the test answers it.
// With an echo view (the headless one, when CV_SHOW_LOG is set) every call is
// also passed on, so a test's log can still be watched.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/admin/CMyOperatorView.h"

class CRecordingView final : public CMyOperatorView {
public:
    explicit CRecordingView(std::unique_ptr<CMyOperatorView> echo = nullptr)
        : echo_(std::move(echo)) {}

    void ShowLogLine(std::string_view line, bool newText) override {
        lines.emplace_back(line);
        if (echo_) echo_->ShowLogLine(line, newText);
    }
    void ShowStatistics(const SMyStatistics& values) override {
        statistics.push_back(values);
        if (echo_) echo_->ShowStatistics(values);
    }
    void ShowAlert(std::string_view title, std::string_view text) override {
        alerts.emplace_back(title, text);
        if (echo_) echo_->ShowAlert(title, text);
    }
    void PlaySound(int16_t id) override { sounds.push_back(id); }
    bool IsSoundUnavailable() const override { return soundUnavailable; }
    bool HasOptionsWindow() const override { return optionsWindow; }
    void AskQuit(TMyQuitAnswer answer) override {
        ++quitPrompts;
        quitAnswer_ = std::move(answer);
    }

    // Answers the open quit prompt; false when none is open.
    bool AnswerQuit(EMyQuitChoice choice, std::string_view message = {}) {
        if (!quitAnswer_) return false;
        TMyQuitAnswer answer = std::move(quitAnswer_);
        quitAnswer_ = nullptr;
        answer(choice, message);
        return true;
    }
    bool IsQuitPromptOpen() const { return bool(quitAnswer_); }

    std::vector<std::string> lines;  // Mac Roman, without leading "\r"
    std::vector<SMyStatistics> statistics;
    std::vector<std::pair<std::string, std::string>> alerts;  // title, text
    std::vector<int16_t> sounds;
    int quitPrompts = 0;
    bool soundUnavailable = false;  // what the view reports (set before the server is made)
    bool optionsWindow = true;      // as the windows; false: as headless (set before, too)

private:
    std::unique_ptr<CMyOperatorView> echo_;
    TMyQuitAnswer quitAnswer_;
};
