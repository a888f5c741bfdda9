/*
 * Checks that the application queue is still served while Qt owns the event loop, both in the
 * plain application loop and inside a modal dialog. Messages are posted and a descriptor is made
 * ready by hand, then timers watch the counters and leave the loop. Further tests cover a queue
 * quit that ends a dialog, the limit on open alerts and a window's close handler.
 */
#include "framework/ui/UQtLoop.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <cstdint>

#include "framework/ui/CWindow.h"

namespace {

struct SCounter {
    int count = 0;
    static void Proc(void* context, void*, uint32_t, const void*, uint32_t) {
        ++static_cast<SCounter*>(context)->count;
    }
};

// A descriptor of the queue's epoll set that a test makes ready by hand.
struct SReadyFd {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int seen = 0;
    SReadyFd() {
        // The watch holds a pointer to this object, so the object must stay where it is until the
        // destructor ends the watch.
        UApplication::Watch(
            fd, 0x001 /* EPOLLIN */,
            [](void* c, uint32_t) {
                auto* self = static_cast<SReadyFd*>(c);
                uint64_t n;
                // Reading an eventfd returns its whole count and sets it back to zero, so one Ring
                // gives one `seen` and the descriptor stops being ready.
                if (read(self->fd, &n, sizeof n) == sizeof n) ++self->seen;
            },
            this);
    }
    ~SReadyFd() {
        UApplication::Unwatch(fd);
        close(fd);
    }
    void Ring() {
        uint64_t one = 1;
        EXPECT_EQ(write(fd, &one, sizeof one), ssize_t(sizeof one));
    }
};

TEST(UQtLoop, APostedMessageIsServedFromQtsLoop) {
    SCounter counter;
    UQtLoop::Post(7, SCounter::Proc, &counter);
    // Ends the loop after 200 ms if the message never comes; the 1 ms poll below normally leaves
    // earlier.
    QTimer::singleShot(200, [] { QCoreApplication::exit(0); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (counter.count) QCoreApplication::exit(0);
    });
    poll.start(1);
    QCoreApplication::exec();
    EXPECT_EQ(counter.count, 1);
}

TEST(UQtLoop, DescriptorsAreServedWhileAModalDialogRuns) {
    SReadyFd ready;
    SCounter counter;
    QDialog dialog;
    QTimer::singleShot(0, &dialog, [&] {
        ready.Ring();  // nothing but the notifier can see this
        UQtLoop::Post(8, SCounter::Proc, &counter);
    });
    QTimer poll;
    int tries = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // 300 tries at 10 ms bound the wait to about three seconds, after which the checks below
        // fail instead of hanging.
        if ((ready.seen && counter.count) || ++tries > 300) dialog.accept();
    });
    poll.start(10);
    dialog.exec();
    EXPECT_EQ(ready.seen, 1);
    EXPECT_EQ(counter.count, 1);
}

TEST(UQtLoop, QuittingTheQueueEndsAModalDialog) {
    QDialog dialog;
    QTimer::singleShot(0, &dialog, [] {
        UApplication::StopRunning();
        UQtLoop::RequestPump();
    });
    // Its result, 99, differs from Rejected, so a dialog ended by this timer fails the test.
    QTimer::singleShot(3000, &dialog, [&] { dialog.done(99); });  // a safety net only
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    // The quit flag belongs to the whole application and would carry over into later tests.
    UApplication::ResetQuitFlag();
}

TEST(UQtLoop, AlertsAreBoundedAndCloseBoxesHide) {
    for (int i = 0; i < UQtLoop::kMaxAlerts + 3; ++i) UQtLoop::ShowAlert("Title", "Text \xA5");
    EXPECT_EQ(UQtLoop::OpenAlertCount(), UQtLoop::kMaxAlerts);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QMessageBox")) w->close();
    // No event loop is running here, so deferred deletions have to be delivered by hand before the
    // count is read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(UQtLoop::OpenAlertCount(), 0);

    CWindow window("Window", 100, 50);
    bool told = false;
    window.SetCloseHandler([&] { told = true; });
    window.show();
    window.close();
    EXPECT_TRUE(told);
    EXPECT_FALSE(window.isVisible());
}

}  // namespace
