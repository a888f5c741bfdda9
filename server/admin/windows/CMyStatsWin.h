// The statistics window "Statistics": 234 by 216, nine rows of a label on the
// left and a value on the right in a 9-point font, the last row "Since:" the
// date and time the window was made. Every value starts as "0"; a refresh
// redraws only the numbers that differ from what is shown. Its close box
// hides it.
#pragma once

#include <array>
#include <string_view>

#include "framework/ui/CWindow.h"
#include "server/admin/CMyOperatorView.h"

class QLabel;

class CMyStatsWin : public CWindow {
public:
    static constexpr int kWidth = 234;
    static constexpr int kHeight = 216;
    static constexpr size_t kValues = 8;

    // since: the date and time text (Mac Roman).
    explicit CMyStatsWin(std::string_view since);

    void Show(const SMyStatistics& values);
    // What is shown (for tests): the eight values' texts, and how many
    // values have been redrawn since the window was made.
    QString ValueText(size_t row) const;
    QString SinceText() const;
    int RedrawCount() const { return redraws_; }

private:
    std::array<QLabel*, kValues> values_{};
    std::array<uint32_t, kValues> shown_{};
    QLabel* since_ = nullptr;
    int redraws_ = 0;
};
