// A window of the administration: fixed content size, placed by its content
// bounds in screen coordinates, and a close box that hides it (the window
// lives on and can be shown again) after telling its owner.
#pragma once

#include <QWidget>
#include <functional>

// A rectangle as the windows' layouts are written: left to right, then top
// to bottom, in the units of the content area (one unit is one pixel).
struct SFrame {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

// Screen bounds of a window's content area: left, top, right, bottom.
struct SScreenBounds {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    bool IsEmpty() const { return right <= left || bottom <= top; }
};

class CWindow : public QWidget {
public:
    // A window whose content is width by height; a tool window stays in front
    // of the others and has a small title bar.
    CWindow(const QString& title, int width, int height, bool toolWindow = false);

    // Called when the close box is clicked, after the window has hidden.
    void SetCloseHandler(std::function<void()> handler) { onClose_ = std::move(handler); }

    // The content area on the screen, and a move there (its size stays).
    SScreenBounds ContentBounds() const;
    void MoveContentTo(const SScreenBounds& bounds);
    // Places the window with its content's top left at (left, top) of the
    // primary screen's available area.
    void MoveToDefault(int left, int top);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> onClose_;
};
