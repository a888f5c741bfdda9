/*
 * Builds a column of icon buttons from a table and sends a button's command to the owner's sink
 * when it is clicked.
 */
#include "server/admin/windows/CMyToolsWin.h"

#include <QToolButton>
#include <algorithm>

#include "framework/ui/UIcons.h"
#include "framework/ui/UViews.h"

namespace {

struct SToolButton {
    const char* label;
    int16_t icon;
    uint32_t command;
};
constexpr SToolButton kToolButtons[CMyToolsWin::kButtons] = {
    {"Options", 301, cmd_Options},      {"Broadcast", 302, cmd_Broadcast},
    {"Reload", 304, cmd_ReloadNews},    {"Log", 300, cmd_ShowLog},
    {"Statistics", 300, cmd_ShowStats}, {"Quit", 303, cmd_Quit}};

}  // namespace

CMyToolsWin::CMyToolsWin(TMyCommandSink sink, void* owner)
    : CWindow("Corvane Server", kWidth, kHeight, true) {
    int width = std::max(kWidth, WidthForTitle());
    setFixedSize(width, kHeight);
    for (int i = 0; i < kButtons; ++i) {
        // The tops run 3, 30, 57 up to 138; the last button ends at 162, 3 above the window's
        // lower edge.
        int top = 3 + 27 * i;
        const SToolButton& b = kToolButtons[i];
        buttons_[i] =
            UViews::IconButton(this, {3, width - 3, top, top + 24}, UIcons::Icon(b.icon), b.label);
        uint32_t command = b.command;
        connect(buttons_[i], &QToolButton::clicked, this,
                [sink, owner, command] { sink(owner, command); });
    }
    SetCloseHandler([this, sink, owner] {
        // Closing has hidden the window, so it is shown again before asking to quit, which may
        // still be cancelled.
        show();
        sink(owner, cmd_Quit);
    });
}
