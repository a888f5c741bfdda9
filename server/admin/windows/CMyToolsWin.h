// The tool bar "Corvane Server": a small tool window holding six icon
// buttons, one under the other (24 high, 3 from the left and right edges,
// the first 3 from the top and each next one 27 lower), each sending its
// command. It is 126 units wide, or wider where a window manager needs that
// to show the whole title beside its buttons (CWindow::WidthForTitle); the
// buttons span the width. Always shown; its close box asks to quit, since
// nothing else could bring it back.
#pragma once

#include "framework/ui/CWindow.h"
#include "server/admin/windows/CMyWindowCommands.h"

class QToolButton;

class CMyToolsWin : public CWindow {
public:
    static constexpr int kWidth = 126;  // at least
    static constexpr int kHeight = 165;
    static constexpr int kButtons = 6;

    CMyToolsWin(TMyCommandSink sink, void* owner);

    // The buttons in order: Options, Broadcast, Reload, Log, Statistics, Quit.
    QToolButton* Button(int index) const { return buttons_[index]; }

private:
    QToolButton* buttons_[kButtons] = {};
};
