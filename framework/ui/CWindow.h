// A window of the administration: a fixed content size unless made
// resizable, placed by its content bounds in screen coordinates, and a close
// box that hides it (the window lives on and can be shown again) after
// telling its owner.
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

    // Lets the operator resize the window down to the minimum given; its
    // size stays what it is until then.
    void SetResizable(int minWidth, int minHeight);
    bool IsResizable() const { return minimumSize() != maximumSize(); }

    // The content area on the screen, and a move there: a resizable window
    // takes the bounds' size too (at least its minimum), any other keeps its
    // size.
    SScreenBounds ContentBounds() const;
    void MoveContentTo(const SScreenBounds& bounds);
    // Places the window with its content's top left at (left, top) of the
    // primary screen's available area.
    void MoveToDefault(int left, int top);

    // The content width at which a window manager shows the whole title:
    // the title in the platform's title font, bold as title bars draw it,
    // beside the buttons (window menu, minimise, maximise, close) of a title
    // bar as the style lays one out.
    int WidthForTitle() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> onClose_;
};
