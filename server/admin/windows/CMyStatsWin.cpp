/*
 * Lays out a fixed grid of text labels once and afterwards rewrites only numbers that changed. The
 * constructor places the rows from kRows and keeps the value labels in values_. Show compares
 * incoming counters with shown_, the numbers last written, so a label's text and its entry in
 * shown_ must change together.
 */
#include "server/admin/windows/CMyStatsWin.h"

#include <QLabel>

#include "framework/ui/UViews.h"

namespace {

struct SRow {
    int top;
    const char* label;
};
// Row i here labels entry i of the array in Show, so a row that is added or moved must change in
// both places.
constexpr SRow kRows[CMyStatsWin::kValues] = {
    {10, "Currently Connected:"}, {30, "Downloads in progress:"}, {50, "Uploads in progress:"},
    {70, "Waiting downloads:"},   {100, "Connection Peak:"},      {120, "Connection Counter:"},
    {140, "Download Counter:"},   {160, "Upload Counter:"}};
constexpr int kRowHeight = 16;
constexpr int kPointSize = 9;

}  // namespace

CMyStatsWin::CMyStatsWin(std::string_view since) : CWindow("Statistics", kWidth, kHeight) {
    for (size_t i = 0; i < kValues; ++i) {
        int top = kRows[i].top;
        UViews::Label(this, {10, 168, top, top + kRowHeight}, kRows[i].label, kPointSize);
        // The text "0" agrees with the zeros shown_ starts with; with other text, a first value of
        // 0 would be skipped as unchanged.
        values_[i] = UViews::Label(this, {168, 224, top, top + kRowHeight}, "0", kPointSize);
        values_[i]->setAlignment(Qt::AlignRight | Qt::AlignTop);
    }
    UViews::Label(this, {10, 70, 190, 190 + kRowHeight}, "Since:", kPointSize);
    since_ = UViews::Label(this, {70, 224, 190, 190 + kRowHeight}, since, kPointSize);
    since_->setAlignment(Qt::AlignRight | Qt::AlignTop);
}

void CMyStatsWin::Show(const SMyStatistics& values) {
    const uint32_t now[kValues] = {values.currentConnections, values.downloadsInProgress,
                                   values.uploadsInProgress,  values.waitingDownloads,
                                   values.connectionPeak,     values.connectionCounter,
                                   values.downloadCounter,    values.uploadCounter};
    for (size_t i = 0; i < kValues; ++i) {
        if (now[i] == shown_[i]) continue;
        shown_[i] = now[i];
        values_[i]->setText(QString::number(now[i]));
        ++redraws_;
    }
}

QString CMyStatsWin::ValueText(size_t row) const {
    // Throws std::out_of_range for a row of 8 or more.
    return values_.at(row)->text();
}

QString CMyStatsWin::SinceText() const {
    return since_->text();
}
