// The tool bar "Corvane Server": a small tool window 126 units wide holding
// six icon buttons, one under the other (120 by 24, 3 from the left, the
// first 3 from the top and each next one 27 lower), each sending its
// command. Always shown; its close box asks to quit, since nothing else
// could bring it back.
#pragma once

#include "framework/ui/CWindow.h"
#include "server/admin/windows/CMyWindowCommands.h"

class QToolButton;

class CMyToolsWin : public CWindow {
public:
    static constexpr int kWidth = 126;
    static constexpr int kHeight = 165;
    static constexpr int kButtons = 6;

    CMyToolsWin(TMyCommandSink sink, void* owner);

    // The buttons in order: Options, Broadcast, Reload, Log, Statistics, Quit.
    QToolButton* Button(int index) const { return buttons_[index]; }

private:
    QToolButton* buttons_[kButtons] = {};
};
